// What a WebSocket viewer is sent: on joining, what rebuilds the current picture exactly; later,
// every message as it came while it keeps up, and a fresh keyframe once it falls behind.
#include "hub/backlog.h"

namespace {

int64_t messagebytes(const FramePtr& frame) {
    return static_cast<int64_t>(frame->message.size());
}

}  // namespace

void JoinBacklog::add(const FramePtr& frame) {
    if (frame->keyframe) {
        keyframe_ = frame;
        deltas_.clear();
        deltabytes_ = 0;
        outweighed_ = false;
        return;
    }
    if (!keyframe_ || outweighed_) {
        return;
    }
    deltabytes_ += heldbytes(*frame);
    if (deltabytes_ > heldbytes(*keyframe_)) {
        outweighed_ = true;
        deltas_.clear();
        return;
    }
    deltas_.push_back(frame);
}

std::vector<Outgoing> JoinBacklog::plan(const FramePtr& current) const {
    if (!current) {
        return {};
    }
    if (!keyframe_ || outweighed_) {
        return {Outgoing{current, true}};
    }
    std::vector<Outgoing> messages{Outgoing{keyframe_, false}};
    for (const FramePtr& delta : deltas_) {
        messages.push_back(Outgoing{delta, false});
    }
    return messages;
}

int64_t JoinBacklog::keyframebytes() const {
    return keyframe_ ? messagebytes(keyframe_) : 0;
}

ViewerQueue::ViewerQueue(std::vector<Outgoing> start)
    : queue_(start.begin(), start.end()), startleft_(start.size()) {}

void ViewerQueue::push(const FramePtr& frame, int64_t keyframebytes) {
    if (frame->keyframe) {
        replace(Outgoing{frame, false});
        return;
    }
    // The deltas queued after the start; a keyframe made here weighs nothing in this bound.
    int64_t bytes = messagebytes(frame);
    for (size_t i = startleft_; i < queue_.size(); ++i) {
        bytes += queue_[i].askeyframe ? 0 : messagebytes(queue_[i].frame);
    }
    const bool toomany = queue_.size() - startleft_ + 1 > static_cast<size_t>(kMaxQueuedMessages);
    const bool tooheavy = keyframebytes > 0 && bytes > keyframebytes;
    if (toomany || tooheavy) {
        replace(Outgoing{frame, true});
        return;
    }
    queue_.push_back(Outgoing{frame, false});
}

Outgoing ViewerQueue::pop() {
    Outgoing next = queue_.front();
    queue_.pop_front();
    if (startleft_ > 0) {
        --startleft_;
    }
    return next;
}

void ViewerQueue::replace(Outgoing next) {
    skipped_ += queue_.size();
    queue_.clear();
    queue_.push_back(std::move(next));
    startleft_ = 0;
}
