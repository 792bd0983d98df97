// The RTSP output in a build without GStreamer: --rtsp-port and --rtsp-publish refused.
#include <cstdio>

#include "hub/rtsp.h"

struct RtspOutput::State {};

bool RtspOutput::available() {
    printf(
        "This build of OrrelinHub has no RTSP: --rtsp-port and --rtsp-publish cannot be used.\n");
    return false;
}

std::unique_ptr<RtspOutput> RtspOutput::start(const RtspSettings&) {
    return nullptr;
}

RtspOutput::~RtspOutput() = default;

// Never called: start() gives no output to call them on.
void RtspOutput::pushpicture(size_t, const cv::Mat&) {}

int RtspOutput::clients() const {
    return 0;
}

int RtspOutput::clients(size_t) const {
    return 0;
}
