// The test clips that the live measurements stream: a textured room, with camera noise, sensor
// snow or neither, and in the moving one a ball that crosses it (in the scripted one now and
// then), each frame stamped with its number
// (tests/support/framestamp.h), so that a frame that comes back through a lossy chain can be
// matched with the one that went in.
#pragma once

#include <cstdint>
#include <opencv2/core.hpp>
#include <string>
#include <vector>

enum class ClipScene {
    kStill,   // the room alone, the same pixels in every frame but the stamp
    kNoisy,   // the room under camera noise that repeats once a second
    kSnowy,   // the room under sensor snow (about 1 pixel in 100 changing), repeating once a second
    kMoving,  // the noisy room and the ball
    kScripted,  // the noisy room, and the ball in the first `shown` slots of every `period`
};

class TestClip {
  public:
    static constexpr int kWidth = 640;
    static constexpr int kHeight = 480;

    // `shown` and `period` (slots) say when the scripted clip's ball is there: from each slot
    // that is a multiple of `period`, for `shown` slots.
    explicit TestClip(ClipScene scene = ClipScene::kMoving, uint32_t shown = 25,
                      uint32_t period = 200);
    // Makes frame `slot` of the clip in *frame: the same pixels every time for the same slot.
    void frame(uint32_t slot, cv::Mat* frame) const;

  private:
    ClipScene scene_;
    uint32_t shown_;
    uint32_t period_;
    std::vector<cv::Mat> backgrounds_;  // the room, under noise unless the clip is still
};

// The scene named "still", "noisy", "snowy", "moving" or "scripted" into *scene; false for another
// name.
bool parseclipscene(const std::string& name, ClipScene* scene);
