// The JPEG stream encoded in bands: the finished stream is the encoder's own byte for byte, and
// no bound given on the way ever exceeds its length, over thousands of frames of every kind.
#include "server/jpegbands.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <string>
#include <vector>

#include "common/picture.h"
#include "common/result.h"
#include "common/wire.h"
#include "server/changescan.h"
#include "server/deltaencoder.h"
#include "tests/server/blocks.h"

namespace {

// A width x height picture in the padded-row layout: shading, a few flat shapes with sharp
// edges, and normal noise of `noise` levels of standard deviation on every byte (1000: noise
// alone).
cv::Mat scene(int width, int height, double noise, int seed) {
    cv::Mat bgr(height, width, CV_8UC3);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            bgr.at<cv::Vec3b>(y, x) = cv::Vec3b(60 + 80 * x / width, 90 + 60 * y / height,
                                                120 + 40 * (x + y) / (width + height));
        }
    }
    cv::RNG random(seed);
    for (int i = 0; i < 4; ++i) {
        const cv::Point corner(random.uniform(0, width), random.uniform(0, height));
        const cv::Size extent(random.uniform(1, width / 3 + 2), random.uniform(1, height / 3 + 2));
        cv::rectangle(
            bgr, cv::Rect(corner, extent),
            cv::Scalar(random.uniform(0, 256), random.uniform(0, 256), random.uniform(0, 256)),
            cv::FILLED);
    }
    if (noise > 0) {
        cv::Mat grain(height, width, CV_16SC3);
        random.fill(grain, cv::RNG::NORMAL, 0, noise);
        cv::add(bgr, grain, bgr, cv::noArray(), CV_8UC3);  // saturating, as a sensor is
    }
    cv::Mat picture = createpicture(width, height);
    bgr.copyTo(picture);
    return picture;
}

// What one encoding in bands gave: how it ended, the stream, every bound offered.
struct BandsRun {
    JpegBandsEnd end;
    std::vector<uchar> stream;
    std::vector<int64_t> bounds;
};

BandsRun encodeinbands(const cv::Mat& frame, int quality, int stopafter = -1) {
    BandsRun run;
    run.end = encodejpegbands(frame, quality, run.stream, [&](int64_t bound) {
        run.bounds.push_back(bound);
        return static_cast<int>(run.bounds.size()) == stopafter;
    });
    return run;
}

std::vector<uchar> imencoded(const cv::Mat& frame, int quality) {
    std::vector<uchar> stream;
    EXPECT_TRUE(cv::imencode(".JPEG", frame, stream, {cv::IMWRITE_JPEG_QUALITY, quality}));
    return stream;
}

// MCU rows of 16 lines, one bound after each but the last.
size_t boundsexpected(int height) {
    return static_cast<size_t>((height + 15) / 16 - 1);
}

TEST(JpegBands, FinishedStreamIsTheEncodersOwnByteForByte) {
    const struct {
        int width, height;
        double noise;
    } frames[] = {{1, 1, 0},     {2, 3, 40},  {15, 17, 4},   {16, 16, 0},
                  {33, 31, 100}, {64, 48, 2}, {641, 479, 2}, {640, 480, 30}};
    for (const auto& f : frames) {
        const cv::Mat frame = scene(f.width, f.height, f.noise, f.width);
        for (int quality : {0, 1, 25, 50, 75, 90, 95, 100}) {
            const BandsRun run = encodeinbands(frame, quality);
            ASSERT_EQ(run.end, JpegBandsEnd::finished);
            EXPECT_EQ(run.stream, imencoded(frame, quality))
                << f.width << " x " << f.height << ", quality " << quality;
            EXPECT_EQ(run.bounds.size(), boundsexpected(f.height));
        }
    }
}

TEST(JpegBands, NoBoundExceedsTheFinishedLengthAndNoneShrinks) {
    // Thousands of small frames of every size up to six MCUs a side, odd ones among them, so
    // that subsampling meets every kind of edge; flat to pure noise; every quality.
    cv::RNG random(19);
    const double noises[] = {0, 0.5, 2, 8, 30, 100, 1000};
    int cases = 0;
    for (; cases < 3000; ++cases) {
        const int width = random.uniform(1, 97);
        const int height = random.uniform(1, 97);
        const double noise = noises[cases % 7];
        const int quality = random.uniform(0, 101);
        const cv::Mat frame = scene(width, height, noise, cases);
        const BandsRun run = encodeinbands(frame, quality);
        ASSERT_EQ(run.end, JpegBandsEnd::finished);
        const int64_t length = static_cast<int64_t>(run.stream.size());
        ASSERT_EQ(run.bounds.size(), boundsexpected(height));
        for (size_t i = 0; i < run.bounds.size(); ++i) {
            ASSERT_LE(run.bounds[i], length) << width << " x " << height << ", noise " << noise
                                             << ", quality " << quality << ", band " << i;
            if (i > 0) {
                ASSERT_GE(run.bounds[i], run.bounds[i - 1]);
            }
        }
    }
    // And a few at the programs' sizes.
    for (const cv::Size size : {cv::Size(640, 480), cv::Size(641, 479), cv::Size(1920, 1080)}) {
        for (double noise : {2.0, 1000.0}) {
            const cv::Mat frame = scene(size.width, size.height, noise, 7);
            const BandsRun run = encodeinbands(frame, 95);
            ASSERT_FALSE(run.bounds.empty());
            EXPECT_LE(run.bounds.back(), static_cast<int64_t>(run.stream.size()));
            EXPECT_EQ(run.stream, imencoded(frame, 95));
        }
    }
}

TEST(JpegBands, AFlatFrameIsBoundedToWithinTheHeldBitsFromItsFirstBand) {
    // Every MCU of a flat frame but the first is a zero DC difference and an end of block in
    // each of its six blocks, the fewest bits an MCU can have, 4 bytes; the first one's DC
    // takes the stream to a whole byte again. So the bound misses nothing (headers, MCUs, the
    // end) but the bits the encoder holds before writing them out, 8 bytes at most.
    for (const cv::Size size : {cv::Size(160, 160), cv::Size(161, 47)}) {
        cv::Mat gray = createpicture(size.width, size.height);
        gray.setTo(cv::Scalar(128, 128, 128));
        const BandsRun run = encodeinbands(gray, 95);
        const int64_t length = static_cast<int64_t>(run.stream.size());
        for (int64_t bound : run.bounds) {
            EXPECT_LE(bound, length) << size;
            EXPECT_GE(bound, length - 8) << size;
        }
    }
}

TEST(JpegBands, StopsAtTheBandThatIsEnough) {
    const cv::Mat frame = scene(64, 64, 8, 1);
    const BandsRun run = encodeinbands(frame, 95, 2);
    EXPECT_EQ(run.end, JpegBandsEnd::stopped);
    EXPECT_EQ(run.bounds.size(), 2u) << "no band is asked about after the caller had enough";
}

// The message and the paint of a frame under the JPEG-size budget, decided the plain way: the
// whole stream encoded, then one scan against its length.
struct Decision {
    std::vector<uint8_t> message;
    cv::Mat canvas;
};

Decision decidewithwholestream(const cv::Mat& current, const cv::Mat& previous, int threshold,
                               int quality) {
    const std::vector<uchar> jpeg = imencoded(current, quality);
    const int64_t block = blocksize(current);
    const int64_t budget = std::min(static_cast<int64_t>(jpeg.size()), block);
    Decision decision{std::vector<uint8_t>(static_cast<size_t>(block) + 12 + kPixelRecordSize),
                      copyof(current)};
    ScanProgress progress{block, kFrameHeaderSize};
    scanchangesplain({current.data, previous.data, decision.canvas.data,
                      decision.message.data() + kFrameHeaderSize, threshold},
                     static_cast<uint32_t>(budget), progress);
    if (progress.length > budget) {
        decision.message.assign(kFrameHeaderSize, 0);
        packframeheader(decision.message.data(),
                        {kKeyframeMarker, 1, static_cast<int32_t>(jpeg.size())});
        decision.message.insert(decision.message.end(), jpeg.begin(), jpeg.end());
    } else {
        packframeheader(decision.message.data(),
                        {static_cast<int32_t>(progress.length), current.cols, current.rows});
        decision.message.resize(progress.length);
    }
    return decision;
}

TEST(JpegBandsBudget, EveryMessageAndPaintAsWithTheWholeStream) {
    // Thousands of frame pairs whose deltas fall on both sides of the stream's length and close
    // to it, where a bound too high would let a delta through that the stream's length stops.
    cv::RNG random(23);
    const double noises[] = {0, 2, 8, 30, 1000};
    int keyframes = 0;
    const int cases = 2000;
    for (int i = 0; i < cases; ++i) {
        const int width = random.uniform(1, 81);
        const int height = random.uniform(1, 81);
        const int quality = random.uniform(1, 101);
        const cv::Mat current = scene(width, height, noises[i % 5], i);
        const int64_t block = blocksize(current);
        const int64_t groups = block / 3;
        const int64_t length = static_cast<int64_t>(imencoded(current, quality).size());
        // Changed groups: around as many as the stream's length holds, or any number.
        const int64_t nearlength = (std::min(length, block) - kFrameHeaderSize) / kPixelRecordSize;
        const int64_t changed =
            std::clamp<int64_t>(i % 3 == 0 ? random.uniform(0, static_cast<int>(groups) + 1)
                                           : nearlength + random.uniform(-2, 3),
                                0, groups);
        cv::Mat previous = copyof(current);
        for (int64_t g = 0; g < changed; ++g) {
            const int64_t at = block - 3 - 3 * random.uniform(0, static_cast<int>(groups));
            for (int b = 0; b < 3; ++b) {
                previous.data[at + b] ^= 0x80;
            }
        }
        const Decision expected = decidewithwholestream(current, previous, 3, quality);
        cv::Mat canvas = copyof(current);
        std::vector<uint8_t> sendbuf;
        std::vector<uchar> jpegbuffer;
        int size = 0;
        ASSERT_EQ(encodedelta(current, previous, canvas, {3, 0, 4},
                              {cv::IMWRITE_JPEG_QUALITY, quality}, jpegbuffer, sendbuf, &size),
                  kSuccess);
        ASSERT_EQ(std::vector<uint8_t>(sendbuf.begin(), sendbuf.begin() + size), expected.message)
            << width << " x " << height << ", quality " << quality << ", " << changed
            << " groups changed";
        ASSERT_TRUE(sameblock(canvas, expected.canvas));
        keyframes += unpackframeheader(sendbuf.data()).size == kKeyframeMarker;
    }
    EXPECT_GT(keyframes, cases / 5) << "both decisions are taken often";
    EXPECT_LT(keyframes, cases * 4 / 5);
}

TEST(JpegBands, QualityFromTheParameterListAsTheEncoderReadsIt) {
    const struct {
        std::vector<int> params;
        int quality;
    } cases[] = {{{}, 95},
                 {{cv::IMWRITE_JPEG_QUALITY, 40}, 40},
                 {{cv::IMWRITE_JPEG_PROGRESSIVE, 0, cv::IMWRITE_JPEG_QUALITY, 7}, 7},
                 {{cv::IMWRITE_JPEG_QUALITY, 300}, 100},
                 {{cv::IMWRITE_JPEG_QUALITY, -5}, 0},
                 {{cv::IMWRITE_JPEG_QUALITY}, 95}};
    for (const auto& c : cases) {
        EXPECT_EQ(jpegquality(c.params), c.quality);
    }
}

}  // namespace
