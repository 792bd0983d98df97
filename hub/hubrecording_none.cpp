// Recording in a build without it (Windows): --data is passed over in one line.
#include <cstdio>

#include "hub/hubrecording.h"

struct HubRecording::State {};

std::unique_ptr<HubRecording> HubRecording::start(const HubOptions& options, bool* failed) {
    *failed = false;
    if (!options.datafolder.empty()) {
        printf(
            "This build of OrrelinHub records nothing: --data %s is passed over, the cameras "
            "are served without their events kept.\n",
            options.datafolder.c_str());
    }
    return nullptr;
}

HubRecording::HubRecording(std::unique_ptr<State> state) : state_(std::move(state)) {}

HubRecording::~HubRecording() = default;

// Never called: start() gives no recording to call them on.
EventStore* HubRecording::store() {
    return nullptr;
}

uint64_t HubRecording::lastid() const {
    return 0;
}

std::unique_ptr<MotionEventSink> HubRecording::eventsink() {
    return nullptr;
}

void HubRecording::watch(size_t, Upstream*) {}
