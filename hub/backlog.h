// What a WebSocket viewer is sent: on joining, what rebuilds the current picture exactly; later,
// every message as it came while it keeps up, and a fresh keyframe once it falls behind.
#pragma once

#include <cstdint>
#include <deque>
#include <vector>

#include "hub/frame.h"

// One message to send: a frame's own message, or a keyframe made of the JPEG of the picture
// that frame left behind (the same message when the frame is a keyframe).
struct Outgoing {
    FramePtr frame;
    bool askeyframe = false;
};

// The server's last keyframe and the deltas since, kept while what they hold in memory
// (heldbytes(), the frames' own weight included, so that thousands of one-pixel deltas count for
// what they cost) is no more than what that keyframe holds. The backlog thus holds at most twice
// its keyframe. Lives on the event loop, fed every message.
class JoinBacklog {
  public:
    void add(const FramePtr& frame);

    // What a viewer joining now is sent first to rebuild the picture after `current` (the last
    // frame added): the last keyframe as it came and the deltas since, or, when there is no
    // keyframe yet or those deltas outweigh it, a keyframe of the current picture. Empty when
    // `current` is null.
    std::vector<Outgoing> plan(const FramePtr& current) const;

    // Bytes of the last keyframe's message; 0 before the first.
    int64_t keyframebytes() const;

  private:
    FramePtr keyframe_;             // the last keyframe, null before the first
    std::vector<FramePtr> deltas_;  // the deltas since, while they weigh no more than it
    int64_t deltabytes_ = 0;        // what they hold
    bool outweighed_ = false;       // the deltas since the keyframe came to hold more
};

// The most live messages a viewer may be behind: about half a second of the server's 25 a
// second. Beyond it, or beyond the bytes of one keyframe, what it has not been sent yet is
// dropped for a keyframe of the newest picture.
constexpr int kMaxQueuedMessages = 12;

// The messages one WebSocket viewer is still to be sent; the newest picture wins.
class ViewerQueue {
  public:
    // Starts with what rebuilds the picture (JoinBacklog::plan), which no bound applies to.
    explicit ViewerQueue(std::vector<Outgoing> start);

    // Queues the next message from upstream. A keyframe replaces everything still queued; a
    // delta that would leave the viewer more than kMaxQueuedMessages or `keyframebytes` (the
    // last keyframe's size; 0: none yet, no byte bound) behind replaces it by a keyframe of its
    // own picture. Replaced messages are counted as skipped.
    void push(const FramePtr& frame, int64_t keyframebytes);

    bool empty() const { return queue_.empty(); }
    // The next message to send; the queue must not be empty.
    Outgoing pop();
    // Messages dropped so far, added up by push().
    uint64_t skipped() const { return skipped_; }

  private:
    // Drops everything queued for `next` alone.
    void replace(Outgoing next);

    std::deque<Outgoing> queue_;
    size_t startleft_ = 0;  // messages of the start still at the front, outside the bound
    uint64_t skipped_ = 0;
};
