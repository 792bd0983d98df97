// A camera's recorder where GStreamer is absent (the Windows build): it records nothing.
#include <cstdio>

#include "hub/recorder.h"

struct CameraRecorder::State {};

bool CameraRecorder::available() {
    std::printf("Recording is absent in this build: the hub serves on without it.\n");
    return false;
}

CameraRecorder::CameraRecorder(std::string, RecordSettings, RecordingStore*) {}

CameraRecorder::~CameraRecorder() = default;

void CameraRecorder::onmessage(FramePtr, int64_t) {}

void CameraRecorder::onevent(const MotionEvent&) {}

RecorderFigures CameraRecorder::figures() const {
    return {};
}
