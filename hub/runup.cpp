// The run-up of a camera's clips: messages kept, the picture before them folded.
#include "hub/runup.h"

#include <cstdio>
#include <cstring>

#include "common/result.h"
#include "common/wire.h"

bool applymessage(const Frame& frame, FrameReceiver& receiver) {
    size_t read = 0;
    const ReadExactly reader = [&](uint8_t* destination, int count) {
        if (count < 0 || read + static_cast<size_t>(count) > frame.message.size()) {
            std::printf("Bad frame message: a kept message of %zu bytes ends early.\n",
                        frame.message.size());
            return kFailure;
        }
        std::memcpy(destination, frame.message.data() + read, static_cast<size_t>(count));
        read += static_cast<size_t>(count);
        return kSuccess;
    };
    return receiveframe(reader, receiver) == kSuccess;
}

RunupBuffer::RunupBuffer(int64_t windowms, int64_t maxbytes, int64_t holdms)
    : windowms_(windowms), maxbytes_(maxbytes), holdms_(holdms) {}

void RunupBuffer::add(FramePtr frame, int64_t ms) {
    bytes_ += heldbytes(*frame);
    messages_.push_back({std::move(frame), ms});
    const int64_t windowstart = ms - windowms_;
    while (messages_.size() > 1 && messages_.front().ms < windowstart) {
        if (basekeyframe_ && !messages_.front().frame->keyframe) {
            // Folding this delta would decode the keyframe before it, once every keyframe period
            // while nothing happens. A keyframe out of the window lets all before it go instead;
            // until one comes, the messages wait out of the window for a while.
            if (dropbeforekeyframe(windowstart)) {
                continue;
            }
            if (messages_.front().ms >= windowstart - holdms_) {
                break;
            }
        }
        foldoldest();
    }
    // The newest message stays, however large: it is the picture a clip would start from.
    while (messages_.size() > 1 && bytes_ > maxbytes_) {
        foldoldest();
        ++shortened_;
    }
}

void RunupBuffer::foldoldest() {
    const FramePtr oldest = std::move(messages_.front().frame);
    messages_.pop_front();
    bytes_ -= heldbytes(*oldest);
    if (messages_.front().frame->keyframe) {
        // The window starts from a keyframe of its own: nothing before it is needed.
        basekeyframe_.reset();
        base_ = FrameReceiver{};
        return;
    }
    if (oldest->keyframe) {
        basekeyframe_ = oldest;  // decoded only if a delta is folded onto it
        return;
    }
    if (basekeyframe_) {
        applymessage(*basekeyframe_, base_);
        basekeyframe_.reset();
    }
    applymessage(*oldest, base_);
}

bool RunupBuffer::dropbeforekeyframe(int64_t beforems) {
    size_t keyframe = 1;
    while (keyframe < messages_.size() && messages_[keyframe].ms < beforems &&
           !messages_[keyframe].frame->keyframe) {
        ++keyframe;
    }
    if (keyframe == messages_.size() || messages_[keyframe].ms >= beforems) {
        return false;
    }
    for (size_t i = 0; i < keyframe; ++i) {
        bytes_ -= heldbytes(*messages_.front().frame);
        messages_.pop_front();
    }
    basekeyframe_.reset();
    base_ = FrameReceiver{};
    return true;
}

bool RunupBuffer::replay(
    int64_t fromms, FrameReceiver& receiver,
    const std::function<void(const cv::Mat& picture, int64_t ms)>& picture) const {
    if (messages_.empty()) {
        return false;
    }
    receiver = FrameReceiver{};
    if (basekeyframe_) {
        applymessage(*basekeyframe_, receiver);
    } else if (!base_.image.empty()) {
        receiver.image = base_.image.clone();
        receiver.recvbuf = base_.recvbuf;
    }
    for (const Message& message : messages_) {
        if (applymessage(*message.frame, receiver) && message.ms >= fromms &&
            !receiver.image.empty()) {
            picture(receiver.image, message.ms);
        }
    }
    return true;
}
