// The hub's recording: the event store, the recorders and the retention's thread, wired to the
// upstreams and to the events.
#include "hub/hubrecording.h"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "hub/events.h"
#include "hub/recorder.h"

namespace {

// How often the retention's bounds are kept, besides after each file that is done.
constexpr std::chrono::seconds kEnforceInterval{60};

// "for 7 days, whatever their size" and the like, as the start's line says the bounds.
std::string retentiontext(const RetentionSettings& retention) {
    char age[48] = "whatever their age";
    if (retention.keepdays > 0) {
        snprintf(age, sizeof age, "for %g days", retention.keepdays);
    }
    char size[48] = "whatever their size";
    if (retention.keepbytes > 0) {
        snprintf(size, sizeof size, "up to %lld MiB",
                 static_cast<long long>(retention.keepbytes >> 20));
    }
    return std::string(age) + ", " + size;
}

// "door (events), yard (continuous)": what the recorders of `recorders` record.
std::string recordedtext(const std::vector<CameraSettings>& cameras, bool recorders) {
    std::string text;
    for (const CameraSettings& camera : cameras) {
        if (recorders && camera.record.mode != RecordMode::kOff) {
            text += (text.empty() ? "" : ", ") + camera.name +
                    (camera.record.mode == RecordMode::kEvents ? " (events)" : " (continuous)");
        }
    }
    return text.empty() ? "nothing" : text;
}

}  // namespace

struct HubRecording::State {
    std::unique_ptr<EventStore> store;
    // Each camera's recorder, null where it records nothing; they end before the store.
    std::vector<std::unique_ptr<CameraRecorder>> recorders;
    std::vector<std::string> cameras;  // their names, in the same order

    std::mutex mutex;  // guards stopping
    std::condition_variable wake;
    bool stopping = false;
    std::thread retention;  // enforces the bounds every kEnforceInterval

    void keepbounds() {
        std::unique_lock<std::mutex> lock(mutex);
        while (!stopping) {
            lock.unlock();
            store->enforce(epochmilliseconds());
            lock.lock();
            wake.wait_for(lock, kEnforceInterval, [this] { return stopping; });
        }
    }
};

namespace {

// Tells each event to the store, so that its row is there before its recorder asks for a file,
// then to the recorder of its camera.
class RecordingSink : public MotionEventSink {
  public:
    explicit RecordingSink(HubRecording::State* state) : state_(*state) {}
    void onevent(const MotionEvent& event) override {
        state_.store->onevent(event);
        for (size_t i = 0; i < state_.cameras.size(); ++i) {
            if (state_.cameras[i] == event.camera && state_.recorders[i]) {
                state_.recorders[i]->onevent(event);
            }
        }
    }

  private:
    HubRecording::State& state_;
};

}  // namespace

std::unique_ptr<HubRecording> HubRecording::start(const HubOptions& options, bool* failed) {
    *failed = false;
    if (options.datafolder.empty()) {
        return nullptr;
    }
    auto state = std::make_unique<State>();
    state->store = EventStore::open(options.datafolder, options.retention);
    if (!state->store) {
        *failed = true;
        return nullptr;
    }
    bool records = false;
    for (const CameraSettings& camera : options.cameras) {
        records = records || camera.record.mode != RecordMode::kOff;
    }
    // Without GStreamer's elements, after one line that says so, the events are kept unrecorded.
    records = records && CameraRecorder::available();
    for (const CameraSettings& camera : options.cameras) {
        state->cameras.push_back(camera.name);
        state->recorders.push_back(
            records && camera.record.mode != RecordMode::kOff
                ? std::make_unique<CameraRecorder>(camera.name, camera.record, state->store.get())
                : nullptr);
    }
    printf("Keeping the events in %s %s; recording %s.\n", options.datafolder.c_str(),
           retentiontext(options.retention).c_str(),
           recordedtext(options.cameras, records).c_str());
    State& running = *state;
    state->retention = std::thread([&running] { running.keepbounds(); });
    return std::unique_ptr<HubRecording>(new HubRecording(std::move(state)));
}

HubRecording::HubRecording(std::unique_ptr<State> state) : state_(std::move(state)) {}

HubRecording::~HubRecording() {
    {
        std::lock_guard<std::mutex> lock(state_->mutex);
        state_->stopping = true;
    }
    state_->wake.notify_all();
    state_->retention.join();
}

EventStore* HubRecording::store() {
    return state_->store.get();
}

uint64_t HubRecording::lastid() const {
    return state_->store->lastid();
}

std::unique_ptr<MotionEventSink> HubRecording::eventsink() {
    return std::make_unique<RecordingSink>(state_.get());
}

void HubRecording::watch(size_t index, Upstream* upstream) {
    CameraRecorder* recorder = state_->recorders[index].get();
    if (recorder) {
        upstream->onmessage(
            [recorder](const FramePtr& frame, int64_t ms) { recorder->onmessage(frame, ms); });
    }
}
