// The JPEG of a picture, shared by every viewer: made once however many threads ask, and a
// keyframe's own stream passed on untouched.
#include "hub/frame.h"

#include <gtest/gtest.h>

#include <opencv2/imgcodecs.hpp>
#include <thread>

#include "common/wire.h"

namespace {

// Checks that eight threads asking one PictureJpeg for its bytes cause a single encode and read
// the same result, that a ready-made stream comes back unchanged, and that a keyframe header
// carries the stream's length.
TEST(PictureJpeg, ManyAskingAtOnceCostOneEncode) {
    cv::Mat picture(48, 64, CV_8UC3);
    cv::randu(picture, 0, 256);
    std::atomic<uint64_t> encodes{0};
    // Copying a Mat shares its pixels, so the clone keeps the reference picture apart from the one
    // handed over.
    PictureJpeg jpeg(picture.clone(), 80, &encodes);
    std::vector<const std::vector<uint8_t>*> seen(8);
    std::vector<std::thread> askers;
    for (size_t i = 0; i < seen.size(); ++i) {
        askers.emplace_back([&, i] { seen[i] = &jpeg.bytes(); });
    }
    for (std::thread& asker : askers) {
        asker.join();
    }
    EXPECT_EQ(encodes, 1u);
    std::vector<uint8_t> expected;
    cv::imencode(".jpg", picture, expected, {cv::IMWRITE_JPEG_QUALITY, 80});
    for (const std::vector<uint8_t>* bytes : seen) {
        EXPECT_EQ(*bytes, expected);
    }
}

TEST(PictureJpeg, KeyframeStreamIsPassedOnAsItCame) {
    const std::vector<uint8_t> stream = {0xff, 0xd8, 1, 2, 3, 0xff, 0xd9};
    PictureJpeg jpeg(stream);
    EXPECT_EQ(jpeg.bytes(), stream);
}

TEST(KeyframeHeader, IsOneRowOfTheStreamsLength) {
    // The last four bytes are 700, or 0x2bc, in little-endian order, after a row count of 1.
    const std::vector<uint8_t> expected = {0xff, 0xff, 0xff, 0xff, 1, 0, 0, 0, 0xbc, 2, 0, 0};
    EXPECT_EQ(keyframeheader(700), expected);
}

}  // namespace
