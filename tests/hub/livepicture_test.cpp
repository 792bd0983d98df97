// The one picture the hub serves: kept in step with the messages it is given, its JPEG made once
// however many threads ask, and a keyframe's own stream passed on untouched.
#include "hub/livepicture.h"

#include <gtest/gtest.h>

#include <opencv2/imgcodecs.hpp>
#include <thread>

#include "common/picture.h"
#include "hub/frame.h"
#include "tests/support/messages.h"

namespace {

// A keyframe's stream as LivePicture is given it.
JpegStream streamof(const Bytes& jpeg) {
    auto kept = std::make_shared<Bytes>(jpeg);
    return JpegStream{kept, kept->data(), kept->size()};
}

// A picture in the image data block layout holding `source`.
cv::Mat inlayout(const cv::Mat& source) {
    cv::Mat picture = createpicture(source.cols, source.rows);
    source.copyTo(picture);
    return picture;
}

TEST(LivePicture, HasNoJpegBeforeAKeyframe) {
    std::atomic<uint64_t> encodes{0};
    LivePicture live(80, &encodes);
    const cv::Mat picture = inlayout(patternpicture(8, 4, 1));
    const Bytes records = recordbytes(0, cv::Vec3b(1, 2, 3));
    live.applydelta(picture, Payload{records.data(), records.size()});
    EXPECT_TRUE(live.jpeg().empty());
    EXPECT_EQ(encodes, 0u);
}

TEST(LivePicture, KeyframeStreamIsPassedOnAsItCame) {
    std::atomic<uint64_t> encodes{0};
    LivePicture live(80, &encodes);
    const Bytes stream = {0xff, 0xd8, 1, 2, 3, 0xff, 0xd9};
    live.adoptkeyframe(inlayout(patternpicture(8, 4, 1)), streamof(stream));
    const JpegStream jpeg = live.jpeg();
    EXPECT_EQ(Bytes(jpeg.data, jpeg.data + jpeg.size), stream);
    // A delta that changes nothing keeps it.
    live.applydelta(inlayout(patternpicture(8, 4, 1)), Payload{nullptr, 0});
    EXPECT_EQ(live.jpeg().data, jpeg.data);
    EXPECT_EQ(encodes, 0u);
}

// The records of a delta are written into the hub's own copy, which is then encoded once for
// every thread that asks at once.
TEST(LivePicture, DeltaChangesTheCopyEncodedOnceForManyAskingAtOnce) {
    std::atomic<uint64_t> encodes{0};
    LivePicture live(80, &encodes);
    cv::Mat upstream = inlayout(patternpicture(64, 48, 1));
    live.adoptkeyframe(upstream, streamof(jpegof(upstream)));
    const cv::Vec3b colour(9, 200, 30);
    upstream.at<cv::Vec3b>(5, 7) = colour;
    const Bytes records = recordbytes(static_cast<int32_t>(pixeloffset(7, 5, 64)), colour);
    live.applydelta(upstream, Payload{records.data(), records.size()});

    std::vector<JpegStream> seen(8);
    std::vector<std::thread> askers;
    for (size_t i = 0; i < seen.size(); ++i) {
        askers.emplace_back([&, i] { seen[i] = live.jpeg(); });
    }
    for (std::thread& asker : askers) {
        asker.join();
    }
    EXPECT_EQ(encodes, 1u);
    std::vector<uint8_t> expected;
    cv::imencode(".jpg", upstream, expected, {cv::IMWRITE_JPEG_QUALITY, 80});
    for (const JpegStream& jpeg : seen) {
        EXPECT_EQ(Bytes(jpeg.data, jpeg.data + jpeg.size), expected);
    }
}

// A delta of another size brings the upstream's new picture whole.
TEST(LivePicture, DeltaOfAnotherSizeCopiesThePictureWhole) {
    std::atomic<uint64_t> encodes{0};
    LivePicture live(95, &encodes);
    live.adoptkeyframe(inlayout(patternpicture(8, 4, 1)),
                       streamof(jpegof(patternpicture(8, 4, 1))));
    // Of one colour, which the JPEG keeps; rows with spare bytes.
    const cv::Mat larger = inlayout(cv::Mat(9, 21, CV_8UC3, cv::Scalar(30, 140, 220)));
    live.applydelta(larger, Payload{nullptr, 0});
    const JpegStream jpeg = live.jpeg();
    const cv::Mat decoded = cv::imdecode(Bytes(jpeg.data, jpeg.data + jpeg.size), cv::IMREAD_COLOR);
    ASSERT_EQ(decoded.size(), cv::Size(21, 9));
    EXPECT_LT(cv::norm(decoded, larger, cv::NORM_L1) / (21 * 9 * 3), 3.0);
}

TEST(KeyframeHeader, IsOneRowOfTheStreamsLength) {
    const std::vector<uint8_t> expected = {0xff, 0xff, 0xff, 0xff, 1, 0, 0, 0, 0xbc, 2, 0, 0};
    EXPECT_EQ(keyframeheader(700), expected);
}

}  // namespace
