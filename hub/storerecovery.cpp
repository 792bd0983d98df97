// The event store mended on opening, after whatever ended the hub before: a killed hub leaves
// an event under way, a clip or a segment not closed, a picture half written.
#include <sqlite3.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <set>

#include "hub/cameras.h"
#include "hub/eventstore.h"
#include "hub/storefiles.h"
#include "hub/storerows.h"

namespace {

// What mending did, for its one line.
struct Mended {
    int closed = 0;        // events and segments under way, ended at their files' last write
    int rowsremoved = 0;   // rows whose files were gone
    int filesremoved = 0;  // files no row knew
};

// Removes every file in NAME/events and NAME/segments of `folder` that is not in `known`.
// Nothing else in the folder is touched: it may hold the users file, for one.
void removeunknownfiles(const std::string& folder, const std::set<std::string>& known,
                        Mended* mended) {
    namespace fs = std::filesystem;
    std::error_code error;
    for (const fs::directory_entry& camera : fs::directory_iterator(folder, error)) {
        if (!camera.is_directory(error) || !validcameraname(camera.path().filename().string())) {
            continue;
        }
        for (const char* kind : {"events", "segments"}) {
            for (const fs::directory_entry& file :
                 fs::directory_iterator(camera.path() / kind, error)) {
                if (file.is_regular_file(error) && known.count(file.path().string()) == 0) {
                    removefile(file.path().string());
                    mended->filesremoved += 1;
                }
            }
        }
    }
}

}  // namespace

bool EventStore::mend() {
    std::lock_guard<std::mutex> lock(mutex_);
    SqliteStatement last(db_.get(),
                         "SELECT MAX(COALESCE((SELECT MAX(id) FROM events), 0), "
                         "COALESCE((SELECT value FROM numbers WHERE name = 'lastid'), 0))");
    if (!last.step()) {
        return false;
    }
    lastid_ = static_cast<uint64_t>(last.integer(0));

    Mended mended;
    std::set<std::string> known;  // the files the rows kept name
    std::vector<StoredEvent> events;
    SqliteStatement selectevents(db_.get(), kEventColumns);
    while (selectevents.step()) {
        events.push_back(readevent(selectevents));
    }
    std::vector<StoredSegment> segments;
    SqliteStatement selectsegments(db_.get(), kSegmentColumns);
    while (selectsegments.step()) {
        segments.push_back(readsegment(selectsegments));
    }
    if (!selectevents.ok() || !selectsegments.ok() || sqliteexec(db_.get(), "BEGIN") != SQLITE_OK) {
        return false;
    }
    for (const StoredEvent& event : events) {
        const std::string picture = picturefile(event);
        const std::string clip = clipfile(event);
        const int64_t picturebytes = event.picture ? filebytes(picture) : 0;
        const int64_t clipbytes = event.clip ? filebytes(clip) : 0;
        if (picturebytes < 0 || clipbytes < 0) {
            removeeventlocked(event.id);
            mended.rowsremoved += 1;
            continue;
        }
        int64_t endms = event.endms;
        if (endms == 0) {  // under way when the hub ended: closed at its clip's last write
            endms = std::max(event.startms, event.clip ? filemodifiedms(clip) : 0);
            mended.closed += 1;
        }
        SqliteStatement(db_.get(),
                        "UPDATE events SET endms = ?, picturebytes = ?, clipbytes = ? WHERE id = ?")
            .bind(endms)
            .bind(picturebytes)
            .bind(clipbytes)
            .bind(static_cast<int64_t>(event.id))
            .run();
        known.insert(picture);
        known.insert(clip);
    }
    for (const StoredSegment& segment : segments) {
        const std::string file = segmentfile(segment);
        const int64_t bytes = filebytes(file);
        if (bytes < 0) {
            removesegmentlocked(segment.id);
            mended.rowsremoved += 1;
            continue;
        }
        if (!segment.done) {
            SqliteStatement(db_.get(),
                            "UPDATE segments SET endms = MAX(startms, ?), bytes = ?, done = 1 "
                            "WHERE id = ?")
                .bind(filemodifiedms(file))
                .bind(bytes)
                .bind(static_cast<int64_t>(segment.id))
                .run();
            mended.closed += 1;
        }
        known.insert(file);
    }
    if (sqliteexec(db_.get(), "COMMIT") != SQLITE_OK) {
        return false;
    }
    removeunknownfiles(folder_, known, &mended);
    if (mended.closed + mended.rowsremoved + mended.filesremoved > 0) {
        printf(
            "Mended the event store %s: %d closed at their last write, %d rows whose files "
            "were gone removed, %d files no row knew removed.\n",
            folder_.c_str(), mended.closed, mended.rowsremoved, mended.filesremoved);
    }
    return true;
}
