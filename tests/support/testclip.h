// The test clips that the live measurements stream: a textured room, with camera noise or
// without, and in the moving one a ball that crosses it, each frame stamped with its number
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
    kMoving,  // the noisy room and the ball
};

class TestClip {
  public:
    static constexpr int kWidth = 640;
    static constexpr int kHeight = 480;

    explicit TestClip(ClipScene scene = ClipScene::kMoving);
    // Makes frame `slot` of the clip in *frame: the same pixels every time for the same slot.
    void frame(uint32_t slot, cv::Mat* frame) const;

  private:
    ClipScene scene_;
    std::vector<cv::Mat> backgrounds_;  // the room, under noise unless the clip is still
};

// The scene named "still", "noisy" or "moving" into *scene; false for another name.
bool parseclipscene(const std::string& name, ClipScene* scene);
