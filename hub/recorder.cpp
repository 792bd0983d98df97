// A camera's recorder on a thread of its own: messages and events queued by the upstream's
// thread, the run-up kept, and a file written while a clip or a segment is under way.
#include "hub/recorder.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <limits>
#include <mutex>
#include <optional>
#include <thread>

#include "hub/clipwriter.h"
#include "hub/events.h"
#include "hub/runup.h"

namespace {

// How much longer than the run-up the messages are kept: an event's start is told a few frames
// after the time it started at.
constexpr int64_t kDetectionMarginMs = 2000;
// How long a clip whose end has passed waits for a message before it is finished without one
// (the stream has stopped).
constexpr int64_t kEndWithoutMessagesMs = 1000;
// How often the store is asked again for a segment's file once it had none.
constexpr int64_t kSegmentRetryMs = 1000;
constexpr int64_t kNever = std::numeric_limits<int64_t>::max();

int64_t milliseconds(double seconds) {
    return static_cast<int64_t>(seconds * 1000);
}

// One thing the upstream's thread hands over: a message, or an event.
struct Handed {
    FramePtr frame;  // null for an event
    int64_t ms = 0;
    MotionEvent event;
};

// The file being written and the picture it is written from.
struct Recording {
    uint64_t id = 0;  // the event's; 0 for a segment
    std::string path;
    std::unique_ptr<ClipWriter> writer;  // opened at the first picture, its size known
    FrameReceiver picture;
    int64_t startms = 0;      // its first picture's
    int64_t lastms = 0;       // its last picture's
    int64_t stopms = kNever;  // its last picture may be no later
    int64_t toldbytes = 0;    // what the store was last told
};

}  // namespace

struct CameraRecorder::State {
    const std::string camera;
    const RecordSettings settings;
    RecordingStore& store;

    std::mutex mutex;  // guards the queue and `stopping`
    std::condition_variable wake;
    std::deque<Handed> queue;
    int64_t queuedbytes = 0;
    bool resync = false;  // a message was dropped: deltas wait for a keyframe
    bool stopping = false;

    std::atomic<uint64_t> dropped{0};
    std::atomic<uint64_t> shortened{0};
    std::atomic<uint64_t> files{0};
    std::atomic<bool> writing{false};

    // The thread's own.
    RunupBuffer runup;
    std::optional<Recording> recording;
    int64_t newestms = 0;
    int64_t nextsegmentms = 0;  // when a segment may be asked for again
    std::thread thread;

    State(std::string name, RecordSettings recordsettings, RecordingStore* recordingstore)
        : camera(std::move(name)),
          settings(recordsettings),
          store(*recordingstore),
          runup(settings.mode == RecordMode::kEvents
                    ? milliseconds(settings.runupseconds) + kDetectionMarginMs
                    : 0,
                settings.runupbytes, kKeyframeWaitMs) {}

    void run();
    void onmessage(const FramePtr& frame, int64_t ms);
    void onevent(const MotionEvent& event);
    // Starts the file `path` (of event `id`, or a segment when 0) from the run-up's pictures
    // received at or after `fromms`.
    void begin(uint64_t id, const std::string& path, int64_t fromms);
    // Encodes the recording's picture received at `ms`, and tells the store of a fragment.
    void write(const cv::Mat& picture, int64_t ms);
    // Ends the recording's file and tells the store.
    void finish();
    // Stops the recording after telling the store that writing failed.
    void fail(const std::string& why);
    void tell(bool done);
};

void CameraRecorder::State::run() {
    std::unique_lock<std::mutex> lock(mutex);
    for (;;) {
        wake.wait_for(lock, std::chrono::milliseconds(kEndWithoutMessagesMs / 2),
                      [this] { return stopping || !queue.empty(); });
        if (stopping && queue.empty()) {
            break;  // what was queued is written first
        }
        if (queue.empty()) {
            // No message for a while: a clip past its end is not kept waiting for one.
            lock.unlock();
            if (recording && recording->stopms != kNever &&
                epochmilliseconds() > recording->stopms + kEndWithoutMessagesMs) {
                finish();
            }
            lock.lock();
            continue;
        }
        Handed handed = std::move(queue.front());
        queue.pop_front();
        if (handed.frame) {
            queuedbytes -= heldbytes(*handed.frame);
        }
        lock.unlock();
        if (handed.frame) {
            onmessage(handed.frame, handed.ms);
        } else {
            onevent(handed.event);
        }
        lock.lock();
    }
    lock.unlock();
    if (recording) {
        finish();
    }
}

void CameraRecorder::State::onmessage(const FramePtr& frame, int64_t ms) {
    runup.add(frame, ms);
    shortened = runup.shortened();
    newestms = ms;
    if (recording && (ms > recording->stopms ||
                      (recording->id == 0 &&
                       ms - recording->startms >= milliseconds(settings.segmentseconds)))) {
        finish();
    }
    if (settings.mode == RecordMode::kContinuous && !recording && ms >= nextsegmentms) {
        const std::string path = store.segmentpath(camera, ms);
        if (path.empty()) {
            nextsegmentms = ms + kSegmentRetryMs;
        } else {
            begin(0, path, ms);  // the run-up's newest picture: this message's
        }
        return;
    }
    if (recording && applymessage(*frame, recording->picture)) {
        write(recording->picture.image, ms);
    }
}

void CameraRecorder::State::onevent(const MotionEvent& event) {
    if (settings.mode != RecordMode::kEvents) {
        return;
    }
    if (event.phase == MotionEvent::Phase::kEnd) {
        if (recording && recording->id == event.id) {
            recording->stopms = event.endms + milliseconds(settings.afterseconds);
            if (newestms > recording->stopms) {
                finish();
            }
        }
        return;
    }
    if (recording) {
        finish();  // a new event while the last one's clip runs on past its end
    }
    const std::string path = store.clippath(camera, event.id);
    if (!path.empty()) {
        begin(event.id, path, event.startms - milliseconds(settings.runupseconds));
    }
}

void CameraRecorder::State::begin(uint64_t id, const std::string& path, int64_t fromms) {
    recording.emplace();
    recording->id = id;
    recording->path = path;
    writing = true;
    // Rebuilt apart from the recording, which a failed write ends part-way through.
    FrameReceiver rebuilt;
    runup.replay(fromms, rebuilt, [this](const cv::Mat& picture, int64_t ms) {
        if (recording) {
            write(picture, ms);
        }
    });
    if (recording) {
        recording->picture = std::move(rebuilt);
    }
}

void CameraRecorder::State::write(const cv::Mat& picture, int64_t ms) {
    Recording& current = *recording;
    if (!current.writer) {
        std::string error;
        current.writer = ClipWriter::open(current.path, picture.cols, picture.rows, &error);
        if (!current.writer) {
            fail(error);
            return;
        }
        current.startms = ms;
    }
    if (!current.writer->write(picture, ms)) {
        fail(current.writer->error());
        return;
    }
    current.lastms = ms;
    if (current.writer->bytes() != current.toldbytes) {
        tell(false);  // a fragment reached the file
    }
}

void CameraRecorder::State::finish() {
    if (recording->writer && !recording->writer->finish()) {
        fail(recording->writer->error());
        return;
    }
    if (recording->writer) {
        tell(true);
        files += 1;
    }
    recording.reset();
    writing = false;
}

void CameraRecorder::State::fail(const std::string& why) {
    store.writefailed(recording->path, why);
    recording.reset();
    writing = false;
}

void CameraRecorder::State::tell(bool done) {
    Recording& current = *recording;
    current.toldbytes = current.writer->bytes();
    const int64_t lastms =
        done ? current.lastms : std::max(current.startms, current.writer->lastms());
    if (current.id != 0) {
        store.clipwritten(current.id, current.toldbytes, lastms, done);
    } else {
        store.segmentwritten(current.path, current.toldbytes, lastms, done);
    }
}

bool CameraRecorder::available() {
    return ClipWriter::available();
}

CameraRecorder::CameraRecorder(std::string camera, RecordSettings settings, RecordingStore* store)
    : state_(std::make_unique<State>(std::move(camera), settings, store)) {
    if (settings.mode != RecordMode::kOff) {
        state_->thread = std::thread([this] { state_->run(); });
    }
}

CameraRecorder::~CameraRecorder() {
    {
        std::lock_guard<std::mutex> lock(state_->mutex);
        state_->stopping = true;
    }
    state_->wake.notify_all();
    if (state_->thread.joinable()) {
        state_->thread.join();
    }
}

void CameraRecorder::onmessage(FramePtr frame, int64_t ms) {
    State& state = *state_;
    if (state.settings.mode == RecordMode::kOff) {
        return;
    }
    {
        std::lock_guard<std::mutex> lock(state.mutex);
        const int64_t bytes = heldbytes(*frame);
        // The queue may hold half the run-up's bytes (seconds of a busy stream), and an empty
        // one any message, however large. After a message lost, deltas would rebuild a wrong
        // picture: they wait for a keyframe.
        if ((state.resync && !frame->keyframe) ||
            (state.queuedbytes > 0 && state.queuedbytes + bytes > state.settings.runupbytes / 2)) {
            state.resync = true;
            state.dropped += 1;
            return;
        }
        state.resync = false;
        state.queuedbytes += bytes;
        state.queue.push_back({std::move(frame), ms, {}});
    }
    // Between files the thread takes the queue as it wakes by itself, twice a second: the run-up
    // costs no wake-up a message.
    if (state.writing) {
        state.wake.notify_one();
    }
}

void CameraRecorder::onevent(const MotionEvent& event) {
    State& state = *state_;
    if (state.settings.mode != RecordMode::kEvents) {
        return;
    }
    {
        std::lock_guard<std::mutex> lock(state.mutex);
        Handed handed;
        handed.event = event;
        handed.event.peakjpeg.reset();  // the recorder has no use for the picture
        state.queue.push_back(std::move(handed));
    }
    state.wake.notify_one();
}

RecorderFigures CameraRecorder::figures() const {
    return {state_->dropped.load(), state_->shortened.load(), state_->files.load(),
            state_->writing.load()};
}
