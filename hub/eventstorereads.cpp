// The event store read for playback: listings, lookups, its files' names and its figures.
#include <sqlite3.h>

#include "hub/eventstore.h"
#include "hub/storefiles.h"
#include "hub/storerows.h"

namespace {

// " WHERE camera IN (?, ...) AND startms >= ? AND startms < ? ORDER BY ... LIMIT ?" of `query`,
// whose values listed() binds.
std::string querytail(const StoreQuery& query) {
    // Only the number of cameras shapes the text: two cameras give "camera IN (?, ?)" and five
    // placeholders in all. The names themselves are bound later, so they never become part of the
    // SQL. With no cameras the list is "()", which SQLite takes as an empty set, so the listing is
    // empty.
    std::string tail = " WHERE camera IN (";
    for (size_t i = 0; i < query.cameras.size(); ++i) {
        tail += i > 0 ? ", ?" : "?";
    }
    // The range is half open, so a row that began exactly at beforems is left out. The id settles
    // the order of rows that share a startms.
    return tail + ") AND startms >= ? AND startms < ? ORDER BY startms DESC, id DESC LIMIT ?";
}

// The rows of `columns` (kEventColumns, kSegmentColumns) that `query` wants, read by `read`.
template <typename Stored>
std::vector<Stored> listed(sqlite3* db, const char* columns, const StoreQuery& query,
                           Stored (*read)(const SqliteStatement&)) {
    SqliteStatement select(db, (columns + querytail(query)).c_str());
    // Values are bound in the order of the placeholders in querytail(): cameras, afterms,
    // beforems, limit. A change there must be matched here. SQLite reads a negative limit as no
    // limit.
    for (const std::string& camera : query.cameras) {
        select.bind(camera);
    }
    select.bind(query.afterms).bind(query.beforems).bind(static_cast<int64_t>(query.limit));
    std::vector<Stored> found;
    while (select.step()) {
        found.push_back(read(select));
    }
    return found;
}

// The row of `columns` whose id is `id`, read by `read`; none when there is no such row.
template <typename Stored>
std::optional<Stored> lookedup(sqlite3* db, const char* columns, uint64_t id,
                               Stored (*read)(const SqliteStatement&)) {
    SqliteStatement select(db, (std::string(columns) + " WHERE id = ?").c_str());
    // SQLite's integers are signed 64-bit, hence the cast from the unsigned id.
    if (select.bind(static_cast<int64_t>(id)).step()) {
        return read(select);
    }
    return std::nullopt;
}

}  // namespace

std::string EventStore::eventfile(const std::string& camera, uint64_t id,
                                  const char* extension) const {
    // For camera "porch", id 12 and "jpg" this gives porch/events/12.jpg under the data folder.
    // Nothing here checks that the file exists.
    return folder_ + "/" + camera + "/events/" + std::to_string(id) + "." + extension;
}

std::string EventStore::segmentfile(const StoredSegment& segment) const {
    // The file is named after the segment's start, not its id, so camera and startms must be those
    // of the row.
    return folder_ + "/" + segment.camera + "/segments/" + std::to_string(segment.startms) + ".mp4";
}

std::string EventStore::picturefile(const StoredEvent& event) const {
    // The stored flag decides, without a look at the disk.
    return event.picture ? eventfile(event.camera, event.id, "jpg") : std::string();
}

std::string EventStore::clipfile(const StoredEvent& event) const {
    return event.clip ? eventfile(event.camera, event.id, "mp4") : std::string();
}

std::vector<StoredEvent> EventStore::events(const StoreQuery& query) const {
    // The mutex is not recursive, so code that already holds it must not call this. The rows are
    // returned as copies and stay usable after the lock is released, though retention may remove
    // their files meanwhile.
    std::lock_guard<std::mutex> lock(mutex_);
    return listed(db_.get(), kEventColumns, query, readevent);
}

std::optional<StoredEvent> EventStore::event(uint64_t id) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return lookedup(db_.get(), kEventColumns, id, readevent);
}

std::vector<StoredSegment> EventStore::segments(const StoreQuery& query) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return listed(db_.get(), kSegmentColumns, query, readsegment);
}

std::optional<StoredSegment> EventStore::segment(uint64_t id) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return lookedup(db_.get(), kSegmentColumns, id, readsegment);
}

StoreFigures EventStore::figures() const {
    std::lock_guard<std::mutex> lock(mutex_);
    StoreFigures figures;
    // TOTAL gives 0.0 for an empty table where SUM would give NULL. Its result is floating point,
    // so it is read with decimal() and then cast.
    SqliteStatement events(db_.get(),
                           "SELECT COUNT(*), TOTAL(picturebytes + clipbytes) FROM events");
    if (events.step()) {
        figures.events = static_cast<uint64_t>(events.integer(0));
        figures.recordedbytes += static_cast<int64_t>(events.decimal(1));
    }
    SqliteStatement segments(db_.get(), "SELECT COUNT(*), TOTAL(bytes) FROM segments");
    if (segments.step()) {
        figures.segments = static_cast<uint64_t>(segments.integer(0));
        // Added to the events' sum, so that recordedbytes covers both tables.
        figures.recordedbytes += static_cast<int64_t>(segments.decimal(1));
    }
    figures.freebytes = freebyteson(folder_);
    figures.writefailures = writefailures_;
    figures.full = full_;
    figures.removed = removed_;
    return figures;
}
