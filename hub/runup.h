// The run-up of a camera's clips: the messages received over the last seconds, kept as they came
// (a still scene costs a few kB a second), and the picture they start from, so that a clip can
// begin before the event that asked for it without any encoder running until then.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <opencv2/core.hpp>

#include "common/framereceiver.h"
#include "hub/frame.h"

// Brings `receiver`'s picture up to `frame`'s message, as the upstream did when it came: a
// keyframe decoded, a delta's records applied. False after the reader's one line when the message
// does not apply (never for a message the upstream published).
bool applymessage(const Frame& frame, FrameReceiver& receiver);

// How long the deltas after a keyframe wait out of a recorder's window for the next keyframe,
// before the keyframe is decoded to fold them: longer than the period a server sends keyframes
// at, so that a camera with nothing happening decodes none.
constexpr int64_t kKeyframeWaitMs = 10000;

// The messages received within `windowms` of the newest, and the picture before the oldest of
// them. Messages that fall out of the window are folded into that picture, but for a JPEG that
// would be decoded for it: a keyframe is kept as it is, and the deltas after it stay out of the
// window until the next keyframe is out of it too and all before that one goes, or for `holdms`
// at most, when the keyframe is decoded to fold them. Past `maxbytes` of messages the oldest are
// folded early, the run-up shortened, and each one counted. Not thread-safe: one recorder's
// thread owns it.
class RunupBuffer {
  public:
    RunupBuffer(int64_t windowms, int64_t maxbytes, int64_t holdms);

    // Appends `frame`, received at `ms` (milliseconds since the Unix epoch), and folds what that
    // leaves out of the window or past the bytes' bound. A delta that does not apply to the
    // picture folded into is passed over after its line.
    void add(FramePtr frame, int64_t ms);

    // Rebuilds the run-up into `receiver`: the picture before the oldest message, then every
    // message applied in turn, `picture` called with the picture after each one received at or
    // after `fromms` and its time. `receiver` then holds the picture of the newest message.
    // False when there is nothing to rebuild (no message yet).
    bool replay(int64_t fromms, FrameReceiver& receiver,
                const std::function<void(const cv::Mat& picture, int64_t ms)>& picture) const;

    // The time of the oldest message kept; 0 when there is none.
    int64_t firstms() const { return messages_.empty() ? 0 : messages_.front().ms; }
    // The messages kept, and the bytes they hold (heldbytes()).
    size_t messages() const { return messages_.size(); }
    int64_t bytes() const { return bytes_; }
    // The messages folded before they left the window, for want of room.
    uint64_t shortened() const { return shortened_; }

  private:
    struct Message {
        FramePtr frame;
        int64_t ms;
    };
    // Folds the oldest message into the picture before the window.
    void foldoldest();
    // Lets every message before the first keyframe received before `beforems` go, and the
    // picture before them: the keyframe then stands first. False when there is no such keyframe.
    bool dropbeforekeyframe(int64_t beforems);

    const int64_t windowms_;
    const int64_t maxbytes_;
    const int64_t holdms_;
    std::deque<Message> messages_;
    int64_t bytes_ = 0;
    uint64_t shortened_ = 0;
    // The picture before the oldest message: a keyframe not yet decoded, or a picture rebuilt
    // (base_.image). Neither while the oldest message is a keyframe.
    FramePtr basekeyframe_;
    FrameReceiver base_;
};
