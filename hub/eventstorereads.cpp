// The event store read for playback: listings, lookups, its files' names and its figures.
#include <sqlite3.h>

#include "hub/eventstore.h"
#include "hub/storefiles.h"
#include "hub/storerows.h"

namespace {

// " WHERE camera IN (?, ...) AND startms >= ? AND startms < ? ORDER BY ... LIMIT ?" of `query`,
// whose values bindquery() binds.
std::string querytail(const StoreQuery& query) {
    std::string tail = " WHERE camera IN (";
    for (size_t i = 0; i < query.cameras.size(); ++i) {
        tail += i > 0 ? ", ?" : "?";
    }
    return tail + ") AND startms >= ? AND startms < ? ORDER BY startms DESC, id DESC LIMIT ?";
}

void bindquery(const StoreQuery& query, SqliteStatement* statement) {
    for (const std::string& camera : query.cameras) {
        statement->bind(camera);
    }
    statement->bind(query.afterms).bind(query.beforems).bind(static_cast<int64_t>(query.limit));
}

}  // namespace

std::string EventStore::eventfile(const std::string& camera, uint64_t id,
                                  const char* extension) const {
    return folder_ + "/" + camera + "/events/" + std::to_string(id) + "." + extension;
}

std::string EventStore::segmentfile(const StoredSegment& segment) const {
    return folder_ + "/" + segment.camera + "/segments/" + std::to_string(segment.startms) + ".mp4";
}

std::string EventStore::picturefile(const StoredEvent& event) const {
    return event.picture ? eventfile(event.camera, event.id, "jpg") : std::string();
}

std::string EventStore::clipfile(const StoredEvent& event) const {
    return event.clip ? eventfile(event.camera, event.id, "mp4") : std::string();
}

std::vector<StoredEvent> EventStore::events(const StoreQuery& query) const {
    std::lock_guard<std::mutex> lock(mutex_);
    SqliteStatement select(db_.get(), (kEventColumns + querytail(query)).c_str());
    bindquery(query, &select);
    std::vector<StoredEvent> found;
    while (select.step()) {
        found.push_back(readevent(select));
    }
    return found;
}

std::optional<StoredEvent> EventStore::event(uint64_t id) const {
    std::lock_guard<std::mutex> lock(mutex_);
    SqliteStatement select(db_.get(), (std::string(kEventColumns) + " WHERE id = ?").c_str());
    if (select.bind(static_cast<int64_t>(id)).step()) {
        return readevent(select);
    }
    return std::nullopt;
}

std::vector<StoredSegment> EventStore::segments(const StoreQuery& query) const {
    std::lock_guard<std::mutex> lock(mutex_);
    SqliteStatement select(db_.get(), (kSegmentColumns + querytail(query)).c_str());
    bindquery(query, &select);
    std::vector<StoredSegment> found;
    while (select.step()) {
        found.push_back(readsegment(select));
    }
    return found;
}

std::optional<StoredSegment> EventStore::segment(uint64_t id) const {
    std::lock_guard<std::mutex> lock(mutex_);
    SqliteStatement select(db_.get(), (std::string(kSegmentColumns) + " WHERE id = ?").c_str());
    if (select.bind(static_cast<int64_t>(id)).step()) {
        return readsegment(select);
    }
    return std::nullopt;
}

StoreFigures EventStore::figures() const {
    std::lock_guard<std::mutex> lock(mutex_);
    StoreFigures figures;
    SqliteStatement events(db_.get(),
                           "SELECT COUNT(*), TOTAL(picturebytes + clipbytes) FROM events");
    if (events.step()) {
        figures.events = static_cast<uint64_t>(events.integer(0));
        figures.recordedbytes += static_cast<int64_t>(events.decimal(1));
    }
    SqliteStatement segments(db_.get(), "SELECT COUNT(*), TOTAL(bytes) FROM segments");
    if (segments.step()) {
        figures.segments = static_cast<uint64_t>(segments.integer(0));
        figures.recordedbytes += static_cast<int64_t>(segments.decimal(1));
    }
    figures.freebytes = freebyteson(folder_);
    figures.writefailures = writefailures_;
    figures.full = full_;
    figures.removed = removed_;
    return figures;
}
