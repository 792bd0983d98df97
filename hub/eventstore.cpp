// The hub's memory of its events and segments: rows in SQLite (WAL) beside their files, opened
// and written as the events and the recorders tell; a full disk stops recording until there is
// room.
#include "hub/eventstore.h"

#include <sqlite3.h>

#include <cstdio>
#include <filesystem>

#include "hub/events.h"
#include "hub/storefiles.h"

namespace {

// Free space that counts as room again after a full disk: a few clips' worth, so that recording
// does not start and stop again on every file.
constexpr int64_t kRoomBytes = 8 << 20;

// Run at every open, so each statement has to leave existing tables as they are. endms 0 marks an
// event whose end is not stored. UNIQUE(camera, startms) makes a camera's second segment with the
// same start fail in segmentpath(), and AUTOINCREMENT keeps a removed segment's id from being
// given again, so a late update cannot hit another segment's row. In WAL mode synchronous=NORMAL
// may lose the last commits at a power cut but keeps the database consistent.
const char* const kSchema =
    "PRAGMA journal_mode=WAL;"
    "PRAGMA synchronous=NORMAL;"
    "CREATE TABLE IF NOT EXISTS events(id INTEGER PRIMARY KEY, camera TEXT NOT NULL,"
    " startms INTEGER NOT NULL, endms INTEGER NOT NULL DEFAULT 0, peakshare REAL NOT NULL,"
    " boxx REAL NOT NULL, boxy REAL NOT NULL, boxwidth REAL NOT NULL, boxheight REAL NOT NULL,"
    " picture INTEGER NOT NULL DEFAULT 0, picturebytes INTEGER NOT NULL DEFAULT 0,"
    " clip INTEGER NOT NULL DEFAULT 0, clipbytes INTEGER NOT NULL DEFAULT 0);"
    "CREATE INDEX IF NOT EXISTS eventsbystart ON events(startms);"
    "CREATE TABLE IF NOT EXISTS segments(id INTEGER PRIMARY KEY AUTOINCREMENT,"
    " camera TEXT NOT NULL, startms INTEGER NOT NULL, endms INTEGER NOT NULL,"
    " bytes INTEGER NOT NULL DEFAULT 0, done INTEGER NOT NULL DEFAULT 0, UNIQUE(camera, startms));"
    "CREATE INDEX IF NOT EXISTS segmentsbystart ON segments(startms);"
    // The largest event id ever stored, which outlives the removal of its row.
    "CREATE TABLE IF NOT EXISTS numbers(name TEXT PRIMARY KEY, value INTEGER NOT NULL);";

// Binds the event's peak: its share, then its box's x, y, width and height.
SqliteStatement& bindpeak(const MotionEvent& event, SqliteStatement* statement) {
    // Takes the next five placeholders of the statement, so its SQL has to name peakshare, boxx,
    // boxy, boxwidth and boxheight together in this order. Returns the statement for the binds
    // that follow.
    return statement->bind(event.peakshare)
        .bind(event.peakbox.x)
        .bind(event.peakbox.y)
        .bind(event.peakbox.width)
        .bind(event.peakbox.height);
}

}  // namespace

std::unique_ptr<EventStore> EventStore::open(const std::string& given,
                                             RetentionSettings retention) {
    // One spelling of the folder, so that the files' names made and those found compare.
    std::string folder = std::filesystem::path(given).lexically_normal().string();
    // A given "data//hub/" is normalised to "data/hub/" and loses its last slash here; "/" alone
    // stays.
    while (folder.size() > 1 && folder.back() == '/') {
        folder.pop_back();
    }
    const std::string made = makefolders(folder);
    if (!made.empty()) {
        printf("Cannot make the data folder %s: %s.\n", folder.c_str(), made.c_str());
        return nullptr;
    }
    const std::string index = folder + "/index.sqlite3";
    sqlite3* opened = nullptr;
    const int status = sqlite3_open_v2(index.c_str(), &opened,
                                       SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    // Owned before the status is looked at, as sqlite3_open_v2() can leave a handle to close, and
    // to ask for the message, even when it fails.
    SqliteDatabase db(opened);
    if (status != SQLITE_OK) {
        printf("Cannot open the event index %s: sqlite3_open_v2: %s.\n", index.c_str(),
               opened ? sqlite3_errmsg(opened) : sqlite3_errstr(status));
        return nullptr;
    }
    sqlite3_busy_timeout(db.get(), 2000);
    if (sqliteexec(db.get(), kSchema) != SQLITE_OK) {
        printf("Cannot use the event index %s.\n", index.c_str());
        return nullptr;
    }
    std::unique_ptr<EventStore> store(new EventStore(folder, retention, std::move(db)));
    if (!store->mend()) {
        printf("Cannot mend the event index %s.\n", index.c_str());
        return nullptr;
    }
    return store;
}

EventStore::EventStore(std::string folder, RetentionSettings retention, SqliteDatabase db)
    : folder_(std::move(folder)), retention_(retention), db_(std::move(db)) {}

uint64_t EventStore::lastid() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return lastid_;
}

// Asks for room first, so that no folder is made while recording is stopped. The caller holds
// mutex_; a folder that cannot be made stops recording just as a failed write does.
bool EventStore::maywritelocked(const std::string& camera, const char* kind,
                                const std::string& path) {
    if (!roomlocked()) {
        return false;
    }
    const std::string why = makefolders(folder_ + "/" + camera + "/" + kind);
    if (!why.empty()) {
        stoprecordinglocked(path, why);
        return false;
    }
    return true;
}

// Returns the picture's size, or -1 when none was written. The file's name comes from the camera
// and id alone, so the picture told with an event's end replaces the one from its start.
int64_t EventStore::writepicture(const MotionEvent& event) {
    const std::string path = eventfile(event.camera, event.id, "jpg");
    if (!event.peakjpeg || event.peakjpeg->empty() ||
        !maywritelocked(event.camera, "events", path)) {
        return -1;
    }
    const std::string why = writewholefile(path, *event.peakjpeg);
    if (!why.empty()) {
        stoprecordinglocked(path, why);
        return -1;
    }
    return static_cast<int64_t>(event.peakjpeg->size());
}

bool EventStore::addeventlocked(const MotionEvent& event, int64_t picturebytes) {
    lastid_ = std::max(lastid_, event.id);
    // One transaction, so that the row and the largest id are stored together or not at all;
    // otherwise an id could be given twice once its row is removed.
    sqliteexec(db_.get(), "BEGIN");
    // A row already there is left as it is and still counts as success, which the event's end
    // relies on.
    SqliteStatement add(db_.get(),
                        "INSERT OR IGNORE INTO events(id, camera, startms, peakshare, boxx, boxy, "
                        "boxwidth, boxheight, picture, picturebytes) "
                        "VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
    add.bind(static_cast<int64_t>(event.id)).bind(event.camera).bind(event.startms);
    bindpeak(event, &add)
        .bind(static_cast<int64_t>(picturebytes >= 0 ? 1 : 0))
        .bind(std::max<int64_t>(picturebytes, 0))
        .run();
    SqliteStatement number(db_.get(),
                           "INSERT OR REPLACE INTO numbers(name, value) VALUES('lastid', ?)");
    number.bind(static_cast<int64_t>(lastid_)).run();
    const int committed = sqliteexec(db_.get(), "COMMIT");
    if (add.ok() && number.ok() && committed == SQLITE_OK) {
        return true;
    }
    // SQLite may roll back by itself after some failures, a full disk among them; a ROLLBACK would
    // then be an error, so it is sent just when the transaction is still open.
    if (sqlite3_get_autocommit(db_.get()) == 0) {
        sqliteexec(db_.get(), "ROLLBACK");
    }
    if (add.failure() == SQLITE_FULL || number.failure() == SQLITE_FULL ||
        committed == SQLITE_FULL) {
        stoprecordinglocked(folder_ + "/index.sqlite3", sqlite3_errstr(SQLITE_FULL));
    }
    return false;
}

void EventStore::onevent(const MotionEvent& event) {
    std::lock_guard<std::mutex> lock(mutex_);
    const int64_t picturebytes = writepicture(event);
    // The row, unless it is there already; an end whose start found the disk full adds it too.
    if (!addeventlocked(event, picturebytes)) {
        if (picturebytes >= 0) {
            removefile(eventfile(event.camera, event.id, "jpg"));  // no row would name it
        }
        return;
    }
    if (event.phase == MotionEvent::Phase::kStart) {
        return;
    }
    // The end: its peak may have grown since the start, and its picture with it.
    const int64_t picture = picturebytes >= 0 ? 1 : 0;
    // Without a new picture, picturebytes is -1 and picture 0: CASE keeps the stored size and MAX
    // the stored flag. With one of 5,000 bytes they become 5,000 and 1.
    SqliteStatement end(db_.get(),
                        "UPDATE events SET endms = ?, peakshare = ?, boxx = ?, boxy = ?, "
                        "boxwidth = ?, boxheight = ?, "
                        "picturebytes = CASE WHEN ? THEN ? ELSE picturebytes END, "
                        "picture = MAX(picture, ?) WHERE id = ?");
    end.bind(std::max(event.endms, event.startms));
    bindpeak(event, &end)
        .bind(picture)
        .bind(picturebytes)
        .bind(picture)
        .bind(static_cast<int64_t>(event.id))
        .run();
    if (end.failure() == SQLITE_FULL) {
        stoprecordinglocked(folder_ + "/index.sqlite3", sqlite3_errstr(SQLITE_FULL));
    }
}

std::string EventStore::clippath(const std::string& camera, uint64_t id) {
    std::lock_guard<std::mutex> lock(mutex_);
    const std::string path = eventfile(camera, id, "mp4");
    if (!maywritelocked(camera, "events", path)) {
        return {};
    }
    // Marked before the path is given out, since clipwritten() updates only rows with clip = 1. A
    // row that matches counts as changed even if its clip was 1 already.
    SqliteStatement mark(db_.get(), "UPDATE events SET clip = 1 WHERE id = ? AND camera = ?");
    if (!mark.bind(static_cast<int64_t>(id)).bind(camera).run() ||
        sqlite3_changes(db_.get()) == 0) {
        return {};  // no such event: a file without a row would be removed at the next start
    }
    clips_[id] = path;
    return path;
}

// Takes reports on a clip still growing as well as the last one, with done. The size is stored
// each time; the entry clippath() made in clips_ is kept until done, as it holds the path to
// remove should the row have gone.
void EventStore::clipwritten(uint64_t id, int64_t bytes, int64_t /*lastms*/, bool done) {
    std::lock_guard<std::mutex> lock(mutex_);
    SqliteStatement(db_.get(), "UPDATE events SET clipbytes = ? WHERE id = ? AND clip = 1")
        .bind(bytes)
        .bind(static_cast<int64_t>(id))
        .run();
    const bool known = sqlite3_changes(db_.get()) > 0;
    if (!done) {
        return;
    }
    const auto writing = clips_.find(id);
    if (writing != clips_.end()) {
        if (!known) {
            removefile(writing->second);  // its event was removed while it was being written
        }
        clips_.erase(writing);
    }
    enforcelocked(epochmilliseconds());
}

std::string EventStore::segmentpath(const std::string& camera, int64_t startms) {
    std::lock_guard<std::mutex> lock(mutex_);
    StoredSegment segment;
    segment.camera = camera;
    segment.startms = startms;
    const std::string path = segmentfile(segment);
    if (!maywritelocked(camera, "segments", path)) {
        return {};
    }
    // The row comes before the file, with endms equal to startms, no bytes and done 0 until
    // segmentwritten() fills them in. A camera's second segment with the same start is refused
    // here, and the caller gets an empty path.
    SqliteStatement add(db_.get(), "INSERT INTO segments(camera, startms, endms) VALUES(?, ?, ?)");
    if (!add.bind(camera).bind(startms).bind(startms).run()) {
        return {};
    }
    segmentpaths_[path] = static_cast<uint64_t>(sqlite3_last_insert_rowid(db_.get()));
    return path;
}

void EventStore::segmentwritten(const std::string& path, int64_t bytes, int64_t lastms, bool done) {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto writing = segmentpaths_.find(path);
    if (writing == segmentpaths_.end()) {
        return;
    }
    // MAX keeps the end at the start while no picture is in the file yet: startms 5000 with lastms
    // 0 gives 5000.
    SqliteStatement(db_.get(),
                    "UPDATE segments SET bytes = ?, endms = MAX(startms, ?), done = ? WHERE id = ?")
        .bind(bytes)
        .bind(lastms)
        .bind(static_cast<int64_t>(done ? 1 : 0))
        .bind(static_cast<int64_t>(writing->second))
        .run();
    const bool known = sqlite3_changes(db_.get()) > 0;
    if (!done) {
        return;
    }
    if (!known) {
        removefile(path);  // removed while it was being written
    }
    segmentpaths_.erase(writing);
    enforcelocked(epochmilliseconds());
}

void EventStore::writefailed(const std::string& path, const std::string& why) {
    std::lock_guard<std::mutex> lock(mutex_);
    stoprecordinglocked(path, why);
}

// Counts each failure but prints at the first alone, until roomlocked() clears full_. The cause
// makes no difference: a failure of another kind sets full_ too, and it is cleared as soon as
// there is enough free space.
void EventStore::stoprecordinglocked(const std::string& path, const std::string& why) {
    writefailures_ += 1;
    if (!full_) {
        full_ = true;
        // `why` may be a message of its own, with its own full stop.
        const bool stop = !why.empty() && why.back() == '.';
        printf(
            "Recording stopped: writing %s failed: %.*s; it goes on once the data folder has "
            "room.\n",
            path.c_str(), static_cast<int>(why.size() - (stop ? 1 : 0)), why.c_str());
    }
}

// Looks at the disk just while full_ is set, so the usual case costs no system call. Recording
// goes on from the first request that finds at least kRoomBytes, 8,388,608 bytes, free.
bool EventStore::roomlocked() {
    if (!full_) {
        return true;
    }
    const int64_t free = freebyteson(folder_);
    if (free < kRoomBytes) {
        return false;
    }
    full_ = false;
    printf("Recording goes on: the data folder %s has room again (%lld MB free).\n",
           folder_.c_str(), static_cast<long long>(free >> 20));
    return true;
}
