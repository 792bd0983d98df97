// The moving clip that the live measurements stream: a textured room with camera noise and a
// ball that crosses it, each frame stamped with its number (tests/links/framestamp.h), so that a
// frame that comes back through a lossy chain can be matched with the one that went in.
#pragma once

#include <cstdint>
#include <opencv2/core.hpp>
#include <vector>

class MovingClip {
  public:
    static constexpr int kWidth = 640;
    static constexpr int kHeight = 480;

    MovingClip();
    // Makes frame `slot` of the clip in *frame: the same pixels every time for the same slot.
    void frame(uint32_t slot, cv::Mat* frame) const;

  private:
    std::vector<cv::Mat> backgrounds_;  // the room under noise that repeats once a second
};
