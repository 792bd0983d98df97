// The moving clip of the live measurements.
#include "tests/links/movingclip.h"

#include <cmath>
#include <opencv2/imgproc.hpp>

#include "bench/scenes.h"
#include "tests/links/framestamp.h"

namespace {

constexpr int kNoisyBackgrounds = 25;  // camera noise repeats once a second
constexpr int kBallStepPixels = 4;     // per frame

}  // namespace

MovingClip::MovingClip() {
    const cv::Mat still = stillpicture(kWidth, kHeight, 7);
    for (int seed = 0; seed < kNoisyBackgrounds; ++seed) {
        backgrounds_.push_back(withnoise(still, seed));
    }
}

void MovingClip::frame(uint32_t slot, cv::Mat* frame) const {
    backgrounds_[slot % backgrounds_.size()].copyTo(*frame);
    const int radius = kHeight / 16;
    const int span = kWidth - 2 * radius;
    const int travelled = static_cast<int>(slot % (2 * span / kBallStepPixels)) * kBallStepPixels;
    const int x = radius + (travelled < span ? travelled : 2 * span - travelled);  // back and forth
    const int y = kHeight / 2 + static_cast<int>(kHeight / 4 * std::sin(slot * 0.05));
    cv::circle(*frame, cv::Point(x, y), radius, cv::Scalar(40, 40, 200), cv::FILLED, cv::LINE_AA);
    paintstamp(*frame, slot);
}
