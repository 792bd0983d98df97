// The link measurement's frame stamp: read back exactly after the JPEG coding of a keyframe,
// one cell a row apart between consecutive frames, and refused where there is none.
#include "tests/support/framestamp.h"

#include <gtest/gtest.h>

#include <opencv2/imgcodecs.hpp>
#include <vector>

namespace {

// A 640 x 480 picture with fine random texture, the hardest kind for the JPEG coder around the
// cells.
cv::Mat texturedpicture() {
    cv::Mat picture(480, 640, CV_8UC3);
    cv::RNG random(3);
    random.fill(picture, cv::RNG::UNIFORM, 0, 256);
    return picture;
}

// `picture` after JPEG coding at `quality`, as the client decodes a keyframe.
cv::Mat throughjpeg(const cv::Mat& picture, int quality) {
    std::vector<uchar> stream;
    EXPECT_TRUE(cv::imencode(".jpg", picture, stream, {cv::IMWRITE_JPEG_QUALITY, quality}));
    return cv::imdecode(stream, cv::IMREAD_COLOR);
}

TEST(FrameStamp, ReadBackAfterJpegCoding) {
    const uint32_t slots[] = {0, 1, 2, 90000, 0x7FFFFFFF, 0x80000000, 0xFFFFFFFE, 0xFFFFFFFF};
    for (int quality : {95, 50}) {
        for (uint32_t slot : slots) {
            cv::Mat picture = texturedpicture();
            paintstamp(picture, slot);
            uint32_t read = 0;
            ASSERT_TRUE(readstamp(throughjpeg(picture, quality), &read))
                << "slot " << slot << ", quality " << quality;
            EXPECT_EQ(read, slot) << "quality " << quality;
        }
    }
}

TEST(FrameStamp, ConsecutiveSlotsDifferInOneCellOfEachRow) {
    for (uint32_t slot : {0u, 1u, 127u, 0x7FFFFFFFu, 0xFFFFFFFEu}) {
        cv::Mat before = texturedpicture();
        cv::Mat after = before.clone();
        paintstamp(before, slot);
        paintstamp(after, slot + 1);
        cv::Mat differs;
        cv::extractChannel(before != after, differs, 0);
        EXPECT_EQ(cv::countNonZero(differs), 2 * 8 * 8) << "slot " << slot;
    }
}

TEST(FrameStamp, RefusedWhereThereIsNone) {
    uint32_t read = 0;
    EXPECT_FALSE(readstamp(texturedpicture(), &read));
    EXPECT_FALSE(readstamp(cv::Mat(480, 640, CV_8UC3, cv::Scalar::all(0)), &read));
    EXPECT_FALSE(readstamp(cv::Mat(480, 640, CV_8UC3, cv::Scalar::all(255)), &read));
    EXPECT_FALSE(readstamp(cv::Mat(8, 640, CV_8UC3, cv::Scalar::all(0)), &read));  // too low
    cv::Mat damaged = texturedpicture();
    paintstamp(damaged, 12345);
    damaged(cv::Rect(40, 480 - 8, 8, 8)).setTo(cv::Scalar::all(255));  // a check cell overwritten
    damaged(cv::Rect(40, 480 - 16, 8, 8)).setTo(cv::Scalar::all(255));
    EXPECT_FALSE(readstamp(damaged, &read));
}

}  // namespace
