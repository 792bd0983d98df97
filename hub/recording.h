// What a camera records and where its files go: the settings of its recorder, and the store's
// side of a recording as the recorder sees it.
#pragma once

#include <cstdint>
#include <string>

// What a camera's recorder writes.
enum class RecordMode {
    kOff,         // nothing
    kEvents,      // a clip of each motion event, from its run-up to a little after its end
    kContinuous,  // segments of a few minutes, one after another
};

struct RecordSettings {
    RecordMode mode = RecordMode::kOff;  // kEvents by default once a data folder is given
    double runupseconds = 5;             // how long before an event's start its clip begins
    double afterseconds = 3;             // how long after its end the clip goes on
    int64_t runupbytes = 32 << 20;       // the most the run-up's messages may hold in memory
    double segmentseconds = 300;         // the length of a continuous segment
};

// Where the recorder writes and whom it tells of what it wrote. Called from the recorder's own
// thread; every call returns at once.
class RecordingStore {
  public:
    virtual ~RecordingStore() = default;

    // The file the clip of event `id` of `camera` is written to; empty when nothing may be
    // written now (the disk is full), and the event then goes without a clip.
    virtual std::string clippath(const std::string& camera, uint64_t id) = 0;
    // The clip of event `id` holds `bytes` so far, up to its picture of `lastms` (milliseconds
    // since the Unix epoch); `done` once its file is closed for good.
    virtual void clipwritten(uint64_t id, int64_t bytes, int64_t lastms, bool done) = 0;

    // The file a continuous segment of `camera` that begins at `startms` is written to; empty
    // when nothing may be written now.
    virtual std::string segmentpath(const std::string& camera, int64_t startms) = 0;
    // The segment at `path` holds `bytes` so far, up to its picture of `lastms`; `done` once its
    // file is closed for good.
    virtual void segmentwritten(const std::string& path, int64_t bytes, int64_t lastms,
                                bool done) = 0;

    // Writing `path` failed (a full disk, a file that cannot be made): `why` is the call that
    // failed and its error. The recorder stops writing that file; the store says so in one line,
    // counts it, and answers clippath() and segmentpath() with nothing until there is room.
    virtual void writefailed(const std::string& path, const std::string& why) = 0;
};
