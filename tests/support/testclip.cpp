// The test clips of the live measurements.
#include "tests/support/testclip.h"

#include <cmath>
#include <opencv2/imgproc.hpp>
#include <string>

#include "tests/support/framestamp.h"
#include "tests/support/scenes.h"

namespace {

constexpr int kNoisyBackgrounds = 25;  // camera noise repeats once a second
constexpr int kBallStepPixels = 4;     // per frame

}  // namespace

// A period of 0 becomes 1, because frame() takes the slot modulo it.
TestClip::TestClip(ClipScene scene, uint32_t shown, uint32_t period)
    : scene_(scene), shown_(shown), period_(period > 0 ? period : 1) {
    const cv::Mat still = stillpicture(kWidth, kHeight, 7);
    if (scene == ClipScene::kStill) {
        backgrounds_.push_back(still);
        return;
    }
    // The noise is made once here, so frame() only copies; slots 0 and 25 share a background.
    for (int seed = 0; seed < kNoisyBackgrounds; ++seed) {
        backgrounds_.push_back(scene == ClipScene::kSnowy ? withsensorsnow(still, seed)
                                                          : withnoise(still, seed));
    }
}

void TestClip::frame(uint32_t slot, cv::Mat* frame) const {
    // A deep copy, so that the ball and stamp never mark the stored background.
    backgrounds_[slot % backgrounds_.size()].copyTo(*frame);
    if (scene_ == ClipScene::kMoving ||
        (scene_ == ClipScene::kScripted && slot % period_ < shown_)) {
        const int radius = kHeight / 16;
        const int span = kWidth - 2 * radius;
        // A round trip takes exactly 2 * 580 / 4 = 290 slots, so the ball wraps without a jump.
        // Slot 200 has travelled 800, past the span, giving x = 30 + 1160 - 800 = 390.
        const int travelled =
            static_cast<int>(slot % (2 * span / kBallStepPixels)) * kBallStepPixels;
        const int x = radius + (travelled < span ? travelled : 2 * span - travelled);  // to and fro
        // Swings at most 120 pixels about 240, so the whole ball stays in the frame.
        const int y = kHeight / 2 + static_cast<int>(kHeight / 4 * std::sin(slot * 0.05));
        cv::circle(*frame, cv::Point(x, y), radius, cv::Scalar(40, 40, 200), cv::FILLED,
                   cv::LINE_AA);
    }
    // Stamped last, so that the ball cannot cover the number.
    paintstamp(*frame, slot);
}

bool parseclipscene(const std::string& name, ClipScene* scene) {
    if (name == "still") {
        *scene = ClipScene::kStill;
    } else if (name == "noisy") {
        *scene = ClipScene::kNoisy;
    } else if (name == "snowy") {
        *scene = ClipScene::kSnowy;
    } else if (name == "moving") {
        *scene = ClipScene::kMoving;
    } else if (name == "scripted") {
        *scene = ClipScene::kScripted;
    } else {
        // *scene keeps its old value here.
        return false;
    }
    return true;
}
