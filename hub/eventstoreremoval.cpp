// The event store's removals: an event or a segment on request, and the oldest past the
// retention's bounds.
#include <sqlite3.h>

#include "hub/eventstore.h"
#include "hub/retention.h"
#include "hub/storefiles.h"
#include "hub/storerows.h"

bool EventStore::removeevent(uint64_t id) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Removals on request do not raise removed_, which only enforcelocked() counts.
    return removeeventlocked(id);
}

bool EventStore::removesegment(uint64_t id) {
    std::lock_guard<std::mutex> lock(mutex_);
    return removesegmentlocked(id);
}

bool EventStore::removeeventlocked(uint64_t id) {
    // The camera is part of the files' paths and is lost with the row, so it is read before the
    // delete.
    SqliteStatement select(db_.get(), "SELECT camera FROM events WHERE id = ?");
    if (!select.bind(static_cast<int64_t>(id)).step()) {
        return false;
    }
    const std::string camera = select.text(0);
    SqliteStatement remove(db_.get(), "DELETE FROM events WHERE id = ?");
    // The row goes first. A crash after this leaves files without a row, which the next open()
    // clears away. When the delete fails, the files stay with their row.
    if (!remove.bind(static_cast<int64_t>(id)).run()) {
        return false;
    }
    // Both names are tried, whether or not the row had a picture or a clip.
    removefile(eventfile(camera, id, "jpg"));
    removefile(eventfile(camera, id, "mp4"));
    return true;
}

bool EventStore::removesegmentlocked(uint64_t id) {
    // segmentfile() needs the camera and the start, so the row is read before it is deleted.
    SqliteStatement select(db_.get(), (std::string(kSegmentColumns) + " WHERE id = ?").c_str());
    if (!select.bind(static_cast<int64_t>(id)).step()) {
        return false;
    }
    const StoredSegment segment = readsegment(select);
    SqliteStatement remove(db_.get(), "DELETE FROM segments WHERE id = ?");
    if (!remove.bind(static_cast<int64_t>(id)).run()) {
        return false;
    }
    removefile(segmentfile(segment));
    return true;
}

void EventStore::enforce(int64_t nowms) {
    std::lock_guard<std::mutex> lock(mutex_);
    enforcelocked(nowms);
}

void EventStore::enforcelocked(int64_t nowms) {
    // All rows are gathered before anything is deleted, so no delete changes a table while it is
    // being read.
    std::vector<RetainedItem> items;
    SqliteStatement events(db_.get(),
                           "SELECT id, startms, endms, picturebytes + clipbytes FROM events");
    while (events.step()) {
        const uint64_t id = static_cast<uint64_t>(events.integer(0));
        const int64_t endms = events.integer(2);
        // The last value is true while the event is still in use: it has not ended, or it has
        // ended but its clip is still in clips_, being written.
        items.push_back({RetainedItem::Kind::kEvent, id, events.integer(1), endms,
                         events.integer(3), endms == 0 || clips_.count(id) > 0});
    }
    SqliteStatement segments(db_.get(), "SELECT id, startms, endms, bytes, done FROM segments");
    while (segments.step()) {
        items.push_back({RetainedItem::Kind::kSegment, static_cast<uint64_t>(segments.integer(0)),
                         segments.integer(1), segments.integer(2), segments.integer(3),
                         segments.integer(4) == 0});
    }
    // Events and segments are numbered in separate tables, so event 7 and segment 7 can both
    // exist; the kind picks the right one.
    for (const RetainedItem& item : pastretention(std::move(items), retention_, nowms)) {
        const bool removed = item.kind == RetainedItem::Kind::kEvent ? removeeventlocked(item.id)
                                                                     : removesegmentlocked(item.id);
        // An item whose row could not be deleted is not counted.
        removed_ += removed ? 1 : 0;
    }
    // Called for its effect, after the removals, since the space they freed may let a full store
    // record again.
    roomlocked();
}
