// A camera's recorder: the run-up of its stream kept as messages, a clip of each of its events
// from that run-up to a little after the event's end, or continuous segments one after another,
// written on a thread of its own. Linux only (the Windows hub records nothing:
// hubrecording_none.cpp).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "hub/frame.h"
#include "hub/motionevent.h"
#include "hub/recording.h"

// What a camera's recorder counts, for the statistics.
struct RecorderFigures {
    uint64_t dropped = 0;    // messages dropped while the encoder was behind, and after them
                             // until the next keyframe
    uint64_t shortened = 0;  // messages let go of early, the run-up past its bound of bytes
    uint64_t files = 0;      // clips and segments finished
    bool writing = false;    // a file is being written now
};

class CameraRecorder {
  public:
    // True when this build records (GStreamer has its elements); false after one line saying
    // why it does not, and the hub serves on without recording.
    static bool available();

    // Records camera `camera` as `settings` say (nothing for RecordMode::kOff) into the files
    // `store` names, and tells it of them; `store` outlives it.
    CameraRecorder(std::string camera, RecordSettings settings, RecordingStore* store);
    // Finishes the file being written with the messages queued (its last fragment and index),
    // and ends the thread.
    ~CameraRecorder();
    CameraRecorder(const CameraRecorder&) = delete;
    CameraRecorder& operator=(const CameraRecorder&) = delete;

    // Takes the camera's message `frame`, received at `ms` since the Unix epoch. Called on its
    // upstream's thread after every message; never waits: the message is queued for the
    // recorder's thread, or dropped and counted when that thread is too far behind (its queue
    // holding half the run-up's bytes), and the deltas after it with it until a keyframe.
    void onmessage(FramePtr frame, int64_t ms);
    // Takes an event of this camera: its start begins a clip (in RecordMode::kEvents), its end
    // sets where the clip ends. Returns at once.
    void onevent(const MotionEvent& event);

    RecorderFigures figures() const;

    struct State;

  private:
    std::unique_ptr<State> state_;
};
