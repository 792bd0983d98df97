// The frame stamp of the link measurement.
#include "tests/support/framestamp.h"

#include <time.h>

#include <cerrno>

namespace {

constexpr int kBits = 32;
constexpr int kCell = 8;  // pixels a side: big enough to survive JPEG coding

// The top-left corner of cell `bit` of row `row` (0: the bits, 1: their inverse).
cv::Point cellcorner(const cv::Mat& picture, int bit, int row) {
    return cv::Point(bit * kCell, picture.rows - (2 - row) * kCell);
}

}  // namespace

double monotonicms() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec * 1e3 + now.tv_nsec / 1e6;
}

void sleepuntilslot(uint32_t slot) {
    const double ms = static_cast<double>(slot) * kSlotMs;
    timespec at{};
    at.tv_sec = static_cast<time_t>(ms / 1000);
    at.tv_nsec = static_cast<long>((ms - at.tv_sec * 1000.0) * 1e6);
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr) == EINTR) {
    }
}

uint32_t currentslot() {
    return static_cast<uint32_t>(monotonicms() / kSlotMs);
}

void paintstamp(cv::Mat& picture, uint32_t slot) {
    const uint32_t gray = slot ^ (slot >> 1);
    for (int bit = 0; bit < kBits; ++bit) {
        const bool set = (gray >> bit & 1) != 0;
        for (int row = 0; row < 2; ++row) {
            const uchar level = (set != (row == 1)) ? 255 : 0;
            picture(cv::Rect(cellcorner(picture, bit, row), cv::Size(kCell, kCell)))
                .setTo(cv::Scalar::all(level));
        }
    }
}

bool readstamp(const cv::Mat& picture, uint32_t* slot) {
    if (picture.cols < kBits * kCell || picture.rows < 2 * kCell) {
        return false;
    }
    uint32_t gray = 0;
    for (int bit = 0; bit < kBits; ++bit) {
        bool set[2];
        for (int row = 0; row < 2; ++row) {
            // The middle of the cell, clear of the ringing JPEG leaves at its edges.
            const cv::Point corner = cellcorner(picture, bit, row) + cv::Point(2, 2);
            const cv::Scalar mean = cv::mean(picture(cv::Rect(corner, cv::Size(4, 4))));
            set[row] = (mean[0] + mean[1] + mean[2]) / 3 > 127;
        }
        if (set[0] == set[1]) {
            return false;
        }
        gray |= static_cast<uint32_t>(set[0]) << bit;
    }
    uint32_t binary = gray;
    for (uint32_t shift = gray >> 1; shift != 0; shift >>= 1) {
        binary ^= shift;
    }
    *slot = binary;
    return true;
}
