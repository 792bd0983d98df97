// The hub's memory of what happened: its motion events and recorded segments, indexed in SQLite
// in the data folder beside their files, kept within the retention's bounds.
//
// The data folder holds index.sqlite3 (WAL) and, for each camera NAME:
//   NAME/events/ID.jpg   the peak picture of event ID
//   NAME/events/ID.mp4   its clip (fragmented MP4, H.264)
//   NAME/segments/STARTMS.mp4   a continuous segment
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "hub/motionevent.h"
#include "hub/recording.h"
#include "hub/sqlite.h"

// How much the store keeps: the oldest events and segments go first once either bound is passed.
struct RetentionSettings {
    double keepdays = 0;    // 0: no bound by age
    int64_t keepbytes = 0;  // 0: no bound by size; the files' bytes, the index's not counted
};

// One event as stored.
struct StoredEvent {
    uint64_t id = 0;
    std::string camera;
    int64_t startms = 0;
    int64_t endms = 0;  // 0 while under way
    double peakshare = 0;
    PictureBox peakbox;
    bool picture = false;  // its peak picture is stored
    bool clip = false;     // it has a clip
    int64_t bytes = 0;     // its files' bytes
};

// One continuous segment as stored.
struct StoredSegment {
    uint64_t id = 0;
    std::string camera;
    int64_t startms = 0;
    int64_t endms = 0;  // its last picture; the start while nothing is written yet
    int64_t bytes = 0;
    bool done = false;  // its file is closed
};

// Which events or segments a listing wants: those of `cameras` that began in [afterms, beforems),
// newest first, at most `limit`.
struct StoreQuery {
    std::vector<std::string> cameras;
    int64_t afterms = 0;
    int64_t beforems = INT64_MAX;
    int limit = 50;
};

// What /stats.json and /metrics tell of the store.
struct StoreFigures {
    uint64_t events = 0;         // events stored
    uint64_t segments = 0;       // segments stored
    int64_t recordedbytes = 0;   // the files' bytes
    int64_t freebytes = 0;       // free on the data folder's filesystem
    uint64_t writefailures = 0;  // files whose writing failed (a full disk)
    bool full = false;           // recording stopped until there is room
    uint64_t removed = 0;        // events and segments removed by retention
};

// Thread-safe: the recorders' threads, the upstreams' (as a sink of events) and the viewers'
// loop all call it.
class EventStore : public MotionEventSink, public RecordingStore {
  public:
    // Opens, or makes, the store in `folder`, and mends what a crash left: an event still under
    // way is ended at its clip's last write; a file that no row knows is removed, and so is a
    // row whose files are gone. Null after one line that says why it cannot.
    static std::unique_ptr<EventStore> open(const std::string& folder, RetentionSettings retention);

    // The largest event id stored: the hub's next events are numbered after it.
    uint64_t lastid() const;

    // MotionEventSink: a start adds the event's row, an end closes it; the peak picture is
    // written beside it.
    void onevent(const MotionEvent& event) override;

    // RecordingStore: the recorders' files.
    std::string clippath(const std::string& camera, uint64_t id) override;
    void clipwritten(uint64_t id, int64_t bytes, int64_t lastms, bool done) override;
    std::string segmentpath(const std::string& camera, int64_t startms) override;
    void segmentwritten(const std::string& path, int64_t bytes, int64_t lastms, bool done) override;
    void writefailed(const std::string& path, const std::string& why) override;

    // Listings and lookups for playback.
    std::vector<StoredEvent> events(const StoreQuery& query) const;
    std::optional<StoredEvent> event(uint64_t id) const;
    std::vector<StoredSegment> segments(const StoreQuery& query) const;
    std::optional<StoredSegment> segment(uint64_t id) const;
    // The files of an event or a segment: empty when it has none.
    std::string picturefile(const StoredEvent& event) const;
    std::string clipfile(const StoredEvent& event) const;
    std::string segmentfile(const StoredSegment& segment) const;
    // Removes an event, or a segment, its row and its files. False when there is none.
    bool removeevent(uint64_t id);
    bool removesegment(uint64_t id);

    // Removes the oldest events and segments past the retention's bounds at `nowms`, rows first,
    // then their files; and notices that a full disk has room again. The hub calls it about
    // every minute and after each file is done.
    void enforce(int64_t nowms);

    StoreFigures figures() const;

  private:
    EventStore(std::string folder, RetentionSettings retention, SqliteDatabase db);
    // Mends what a crash left, as open() says; false after one line when the index cannot be
    // read.
    bool mend();
    // An event's files, from its camera and id.
    std::string eventfile(const std::string& camera, uint64_t id, const char* extension) const;
    // Whether a file at `path`, in `camera`'s folder `kind` ("events", "segments"), may be
    // written now: there is room, and the folder is there (made when missing).
    bool maywritelocked(const std::string& camera, const char* kind, const std::string& path);
    // Adds the row of `event` (its start, with a picture of `picturebytes`, -1 for none) unless
    // it is there: whether it is there now.
    bool addeventlocked(const MotionEvent& event, int64_t picturebytes);
    // Writes the peak picture of `event` beside its row: its bytes, or -1 when it has none or it
    // could not be written.
    int64_t writepicture(const MotionEvent& event);
    // Removes the row and then the files of an event or a segment; false when there is none.
    bool removeeventlocked(uint64_t id);
    bool removesegmentlocked(uint64_t id);
    void enforcelocked(int64_t nowms);
    // Stops recording after writing `path` failed for `why`: counted, and said once.
    void stoprecordinglocked(const std::string& path, const std::string& why);
    // True unless the disk is full; notices, and says once, that a full one has room again.
    bool roomlocked();

    const std::string folder_;
    const RetentionSettings retention_;
    mutable std::mutex mutex_;  // guards everything below
    SqliteDatabase db_;
    uint64_t lastid_ = 0;
    bool full_ = false;
    uint64_t writefailures_ = 0;
    uint64_t removed_ = 0;
    std::map<uint64_t, std::string> clips_;         // clips being written: their paths
    std::map<std::string, uint64_t> segmentpaths_;  // segments being written: their ids
};
