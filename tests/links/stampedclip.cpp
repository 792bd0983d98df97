// A live moving clip for the link measurement: raw 640 x 480 blue-green-red frames on standard
// output, one at the start of every 40 ms slot of the monotonic clock, each stamped with its slot
// (tests/links/framestamp.h). A textured room with camera noise and a ball that crosses it. Ends
// when the reader goes away.
//
//   stampedclip > FIFO    read by: fdsrc ! rawvideoparse width=640 height=480 format=bgr ! ...
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <opencv2/imgproc.hpp>
#include <vector>

#include "bench/scenes.h"
#include "tests/links/framestamp.h"

namespace {

constexpr int kWidth = 640;
constexpr int kHeight = 480;
constexpr int kNoisyBackgrounds = 25;  // camera noise repeats once a second
constexpr int kBallStepPixels = 4;     // per slot

// Sleeps until the monotonic clock reads `ms` milliseconds.
void sleepuntil(double ms) {
    timespec at{};
    at.tv_sec = static_cast<time_t>(ms / 1000);
    at.tv_nsec = static_cast<long>((ms - at.tv_sec * 1000.0) * 1e6);
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr) == EINTR) {
    }
}

// Writes all of `picture`'s rows; false once the reader has gone.
bool writeframe(const cv::Mat& picture) {
    for (int y = 0; y < picture.rows; ++y) {
        const char* row = picture.ptr<char>(y);
        for (size_t done = 0, length = picture.cols * picture.elemSize(); done < length;) {
            const ssize_t wrote = write(STDOUT_FILENO, row + done, length - done);
            if (wrote < 0 && errno == EINTR) {
                continue;
            }
            if (wrote <= 0) {
                return false;
            }
            done += static_cast<size_t>(wrote);
        }
    }
    return true;
}

// The frame of `slot`: a noisy background with the ball where the slot puts it, and the stamp.
void compose(const std::vector<cv::Mat>& backgrounds, uint32_t slot, cv::Mat& frame) {
    backgrounds[slot % backgrounds.size()].copyTo(frame);
    const int radius = kHeight / 16;
    const int span = kWidth - 2 * radius;
    const int travelled = static_cast<int>(slot % (2 * span / kBallStepPixels)) * kBallStepPixels;
    const int x = radius + (travelled < span ? travelled : 2 * span - travelled);  // back and forth
    const int y = kHeight / 2 + static_cast<int>(kHeight / 4 * std::sin(slot * 0.05));
    cv::circle(frame, cv::Point(x, y), radius, cv::Scalar(40, 40, 200), cv::FILLED, cv::LINE_AA);
    paintstamp(frame, slot);
}

}  // namespace

int main() {
    signal(SIGPIPE, SIG_IGN);  // a reader that leaves ends the clip through write()'s error
    const cv::Mat still = stillpicture(kWidth, kHeight, 7);
    std::vector<cv::Mat> backgrounds;
    for (int seed = 0; seed < kNoisyBackgrounds; ++seed) {
        backgrounds.push_back(withnoise(still, seed));
    }
    cv::Mat frame;
    for (uint32_t slot = currentslot() + 1;; slot = std::max(slot + 1, currentslot() + 1)) {
        compose(backgrounds, slot, frame);  // a late frame skips to a slot still to come
        sleepuntil(static_cast<double>(slot) * kSlotMs);
        if (!writeframe(frame)) {
            return 0;
        }
    }
}
