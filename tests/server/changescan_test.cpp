// The fast change-scan kernels and the JPEG-size shortcut against the plain algorithm: the same
// records, stopping point, paint and message, byte for byte, on random and edge-case frames.
#include "server/changescan.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <opencv2/imgcodecs.hpp>
#include <string>
#include <vector>

#include "common/picture.h"
#include "common/result.h"
#include "common/wire.h"
#include "server/deltaencoder.h"
#include "tests/server/blocks.h"

namespace {

// A frame pair: the previous frame, and the current one with some groups changed.
struct FramePair {
    cv::Mat previous;
    cv::Mat current;
};

// Every byte of the block, padding included, moved by a random amount in -spread .. spread
// (clamped to 0 .. 255): spread 2 is camera noise, spread 255 a new picture.
void perturb(cv::Mat& picture, cv::RNG& random, int spread) {
    for (int64_t i = 0; i < blocksize(picture); ++i) {
        const int moved = picture.data[i] + random.uniform(-spread, spread + 1);
        picture.data[i] = static_cast<uint8_t>(std::min(255, std::max(0, moved)));
    }
}

// `count` bytes at random places set to random values.
void scatter(cv::Mat& picture, cv::RNG& random, int count) {
    for (int i = 0; i < count; ++i) {
        picture.data[random.uniform(0, static_cast<int>(blocksize(picture)))] =
            static_cast<uint8_t>(random.uniform(0, 256));
    }
}

// The kinds of frame pair each kernel is run on.
std::vector<std::pair<std::string, FramePair>> framepairs(int width, int height, int seed) {
    cv::RNG random(seed);
    cv::Mat base = createpicture(width, height);
    random.fill(base, cv::RNG::UNIFORM, 0, 256);
    std::vector<std::pair<std::string, FramePair>> pairs;
    const auto add = [&](const std::string& name, auto change) {
        cv::Mat current = copyof(base);
        change(current);
        pairs.push_back({name, FramePair{base, current}});
    };
    add("unchanged", [](cv::Mat&) {});
    add("sparse", [&](cv::Mat& c) { scatter(c, random, std::max(1, width * height / 50)); });
    add("noise", [&](cv::Mat& c) { perturb(c, random, 3); });
    add("strong noise", [&](cv::Mat& c) { perturb(c, random, 40); });
    add("new picture", [&](cv::Mat& c) { perturb(c, random, 255); });
    add("first and last bytes", [](cv::Mat& c) {
        c.data[0] ^= 0xFF;
        c.data[blocksize(c) - 1] ^= 0xFF;
    });
    return pairs;
}

// What one kernel made of a frame pair.
struct ScanOutcome {
    ScanProgress progress{};
    std::vector<uint8_t> records;
    cv::Mat canvas;
};

ScanOutcome runkernel(ScanKernel kernel, const FramePair& pair, int threshold, uint32_t budget) {
    ScanOutcome outcome;
    outcome.canvas = copyof(pair.current);
    const int64_t block = blocksize(pair.current);
    // Room for a record per group, and more, so that a kernel writing past its budget shows.
    outcome.records.assign(static_cast<size_t>(block / 3 + 1) * kPixelRecordSize, 0xEE);
    const ScanTarget target{pair.current.data, pair.previous.data, outcome.canvas.data,
                            outcome.records.data(), threshold};
    outcome.progress = ScanProgress{block, kFrameHeaderSize};
    kernel(target, budget, outcome.progress);
    return outcome;
}

void expectsame(const ScanOutcome& fast, const ScanOutcome& plain) {
    EXPECT_EQ(fast.progress.length, plain.progress.length);
    EXPECT_EQ(fast.progress.top, plain.progress.top) << "the stopping point";
    EXPECT_EQ(fast.records, plain.records) << "the records, and nothing written past them";
    EXPECT_TRUE(sameblock(fast.canvas, plain.canvas)) << "the paint";
}

// Sizes whose blocks end in padding (odd widths), are shorter than one vector chunk, or are not
// a multiple of 3 bytes (width 5: 16-byte rows; heights 4 and 7).
const std::vector<cv::Size> kSizes = {{1, 1},  {5, 4},   {5, 7},   {7, 3},    {13, 5},
                                      {17, 9}, {64, 48}, {33, 31}, {101, 17}, {640, 8}};

// Thresholds either side of where the saturating sums stop being exact (84, 85) and of where
// nothing can change any more (255), with 0, a negative one and the extremes.
const std::vector<int> kThresholds = {INT_MIN, -1, 0, 1, 3, 84, 85, 200, 254, 255, 256, INT_MAX};

TEST(ChangeScanKernels, EveryKernelMatchesThePlainScanOnEveryFrameThresholdAndBudget) {
    const std::vector<NamedScanKernel> kernels = scankernels();
    ASSERT_GE(kernels.size(), 2u) << "at least one fast kernel beside the plain one";
    int seed = 1;
    for (const cv::Size size : kSizes) {
        for (const auto& [scene, pair] : framepairs(size.width, size.height, seed++)) {
            const int64_t block = blocksize(pair.current);
            const std::vector<uint32_t> budgets = {0,
                                                   11,
                                                   12,
                                                   19,
                                                   100,
                                                   static_cast<uint32_t>(block / 4),
                                                   static_cast<uint32_t>(block),
                                                   UINT32_MAX};
            for (const int threshold : kThresholds) {
                for (const uint32_t budget : budgets) {
                    const ScanOutcome plain = runkernel(scanchangesplain, pair, threshold, budget);
                    for (const NamedScanKernel& kernel : kernels) {
                        SCOPED_TRACE(std::string(kernel.name) + " on " + scene + " " +
                                     std::to_string(size.width) + "x" +
                                     std::to_string(size.height) + " threshold " +
                                     std::to_string(threshold) + " budget " +
                                     std::to_string(budget));
                        expectsame(runkernel(kernel.kernel, pair, threshold, budget), plain);
                    }
                }
            }
        }
    }
}

TEST(ChangeScanKernels, ADifferenceJustAtOrPastTheLimitIsFoundInEveryLaneOfAChunk) {
    // One group changed at a time, at every offset of a block several chunks long, by exactly
    // 3 x threshold (no change) and by one more (a change), spread over its three bytes.
    const cv::Mat previous = createpicture(67, 3);  // 204-byte rows: groups meet every lane
    const int64_t block = blocksize(previous);
    for (const int threshold : {0, 3, 84, 85, 254}) {
        for (const int extra : {0, 1}) {
            const int difference = 3 * threshold + extra;
            for (int64_t offset = 0; offset + 3 <= block; offset += 3) {
                cv::Mat current = copyof(previous);
                int left = difference;
                for (int i = 0; i < 3; ++i) {
                    const int step = std::min(255, left);
                    current.data[offset + i] = static_cast<uint8_t>(step);
                    left -= step;
                }
                if (left > 0) {
                    continue;  // no group reaches this difference
                }
                const FramePair pair{previous, current};
                const ScanOutcome plain = runkernel(scanchangesplain, pair, threshold, UINT32_MAX);
                ASSERT_EQ(plain.progress.length, kFrameHeaderSize + (extra ? kPixelRecordSize : 0));
                for (const NamedScanKernel& kernel : scankernels()) {
                    SCOPED_TRACE(std::string(kernel.name) + " offset " + std::to_string(offset) +
                                 " difference " + std::to_string(difference));
                    expectsame(runkernel(kernel.kernel, pair, threshold, UINT32_MAX), plain);
                }
            }
        }
    }
}

TEST(JpegLowerBound, NoFlatPictureEncodesShorterAtAnyQualityAndMidGreyMeetsIt) {
    // Flat pictures make the shortest streams: every block is a DC difference and an end of
    // block, and mid grey makes even the first DC difference zero.
    const std::vector<cv::Size> sizes = {{1, 1},   {8, 8},     {15, 15},  {16, 16},
                                         {17, 16}, {16, 17},   {31, 33},  {100, 3},
                                         {3, 100}, {255, 129}, {640, 480}};
    for (const cv::Size size : sizes) {
        const int64_t bound = jpeglowerbound(size.width, size.height);
        int64_t shortest = INT64_MAX;
        for (const int level : {0, 128, 255}) {
            const cv::Mat flat(size, CV_8UC3, cv::Scalar(level, level, level));
            for (int quality = 1; quality <= 100; ++quality) {
                std::vector<uchar> stream;
                ASSERT_TRUE(
                    cv::imencode(".JPEG", flat, stream, {cv::IMWRITE_JPEG_QUALITY, quality}));
                SCOPED_TRACE(std::to_string(size.width) + "x" + std::to_string(size.height) +
                             " level " + std::to_string(level) + " quality " +
                             std::to_string(quality));
                ASSERT_GE(static_cast<int64_t>(stream.size()), bound);
                shortest = std::min(shortest, static_cast<int64_t>(stream.size()));
            }
        }
        EXPECT_EQ(shortest, bound) << "the bound is as tight as the encoder: " << size;
    }
}

// What one call of encodedelta produced.
struct Message {
    int result = -1;
    int size = 0;
    std::vector<uint8_t> bytes;  // the message, `size` bytes
    cv::Mat canvas;
};

// The message built the straightforward way: the JPEG-size method encodes every frame first and
// scans against the stream's length, capped at the block; the fraction method encodes only a
// frame over its budget.
Message straightforward(const FramePair& pair, const DeltaSettings& settings,
                        const std::vector<int>& jpegparams) {
    Message message;
    message.canvas = copyof(pair.current);
    const int64_t block = blocksize(pair.current);
    std::vector<uint8_t> sendbuf(static_cast<size_t>(std::max<int64_t>(block, kFrameHeaderSize)) +
                                 kPixelRecordSize);
    std::vector<uchar> jpeg;
    const bool fraction = settings.method == 1;
    int64_t budget = block / std::max(settings.divisor, 1);
    if (!fraction) {
        EXPECT_TRUE(cv::imencode(".JPEG", pair.current, jpeg, jpegparams));
        budget = std::min(static_cast<int64_t>(jpeg.size()), block);
    }
    const ScanTarget target{pair.current.data, pair.previous.data, message.canvas.data,
                            sendbuf.data() + kFrameHeaderSize, settings.threshold};
    ScanProgress progress{block, kFrameHeaderSize};
    scanchangesplain(target, static_cast<uint32_t>(budget), progress);
    if (progress.length > budget) {
        if (fraction) {
            EXPECT_TRUE(cv::imencode(".JPEG", pair.current, jpeg, jpegparams));
        }
        message.size = packkeyframe(jpeg, sendbuf);
    } else {
        packframeheader(sendbuf.data(), {static_cast<int32_t>(progress.length), pair.current.cols,
                                         pair.current.rows});
        message.size = static_cast<int>(progress.length);
    }
    message.result = kSuccess;
    message.bytes.assign(sendbuf.begin(), sendbuf.begin() + message.size);
    return message;
}

Message encoded(const FramePair& pair, const DeltaSettings& settings,
                const std::vector<int>& jpegparams) {
    Message message;
    message.canvas = copyof(pair.current);
    std::vector<uint8_t> sendbuf(static_cast<size_t>(blocksize(pair.current)) + kPixelRecordSize);
    std::vector<uchar> jpegbuffer;
    message.result = encodedelta(pair.current, pair.previous, message.canvas, settings, jpegparams,
                                 jpegbuffer, sendbuf, &message.size);
    if (message.result == kSuccess) {
        message.bytes.assign(sendbuf.begin(), sendbuf.begin() + message.size);
    }
    return message;
}

void expectsamemessage(const FramePair& pair, const DeltaSettings& settings, int quality) {
    const std::vector<int> jpegparams = {cv::IMWRITE_JPEG_QUALITY, quality};
    const Message expected = straightforward(pair, settings, jpegparams);
    const Message actual = encoded(pair, settings, jpegparams);
    ASSERT_EQ(actual.result, kSuccess);
    EXPECT_EQ(actual.size, expected.size);
    EXPECT_EQ(actual.bytes, expected.bytes);
    EXPECT_TRUE(sameblock(actual.canvas, expected.canvas)) << "the paint";
}

TEST(EncodeDeltaShortcut, MessagesMatchTheStraightforwardEncoderAroundTheShortestStream) {
    // Flat and nearly flat pictures encode to streams at or just above the bound; k changed
    // groups make a delta of 12 + 7k bytes, swept across the bound and the stream's length.
    for (const cv::Size size : {cv::Size(16, 16), cv::Size(37, 21), cv::Size(64, 48)}) {
        cv::Mat flat = createpicture(size.width, size.height);
        flat.setTo(cv::Scalar(128, 128, 128));
        const int64_t bound = std::min(jpeglowerbound(size.width, size.height), blocksize(flat));
        const int64_t groups = blocksize(flat) / 3;
        const int64_t around = (bound - kFrameHeaderSize) / kPixelRecordSize;
        for (int64_t k = std::max<int64_t>(0, around - 3); k <= std::min(groups, around + 30);
             ++k) {
            cv::Mat current = copyof(flat);
            for (int64_t i = 0; i < k; ++i) {
                // Changed groups from the end, by a small step, so the stream grows only a little.
                uint8_t* group = current.data + blocksize(flat) - 3 - 3 * i;
                group[0] = group[1] = group[2] = 132;
            }
            const FramePair pair{flat, current};
            for (const int quality : {1, 50, 95, 100}) {
                SCOPED_TRACE(std::to_string(size.width) + "x" + std::to_string(size.height) +
                             " with " + std::to_string(k) + " changed, quality " +
                             std::to_string(quality));
                expectsamemessage(pair, {3, 0, 4}, quality);
            }
        }
    }
}

TEST(EncodeDeltaShortcut, MessagesMatchTheStraightforwardEncoderOnRandomFramesBothMethods) {
    int seed = 100;
    for (const cv::Size size : kSizes) {
        for (const auto& [scene, pair] : framepairs(size.width, size.height, seed++)) {
            for (const DeltaSettings settings :
                 {DeltaSettings{3, 0, 4}, DeltaSettings{0, 2, 4}, DeltaSettings{-1, -1, 4},
                  DeltaSettings{3, 1, 4}, DeltaSettings{3, 1, 1}, DeltaSettings{3, 1, 1000000}}) {
                SCOPED_TRACE(scene + " " + std::to_string(size.width) + "x" +
                             std::to_string(size.height) + " threshold " +
                             std::to_string(settings.threshold) + " method " +
                             std::to_string(settings.method) + " divisor " +
                             std::to_string(settings.divisor));
                expectsamemessage(pair, settings, 75);
            }
        }
    }
}

}  // namespace
