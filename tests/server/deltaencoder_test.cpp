// The change detector and message builder on small hand-made pictures: which groups change, the
// bytes of the message, the green paint, and the budget that turns a frame into a keyframe.
#include "server/deltaencoder.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <opencv2/imgcodecs.hpp>
#include <ostream>
#include <string>
#include <vector>

#include "common/picture.h"
#include "common/result.h"
#include "common/wire.h"
#include "tests/server/blocks.h"

namespace {

const std::vector<int> kJpegParams = {cv::IMWRITE_JPEG_QUALITY, 95};

// Flips the top bit of the three block bytes at `offset`: a difference of 384, a change under
// any threshold below 128.
void flipgroup(cv::Mat& picture, int64_t offset) {
    for (int i = 0; i < 3; ++i) {
        picture.data[offset + i] ^= 0x80;
    }
}

// Sets the three block bytes at `offset` to blue, green, red.
void setgroup(cv::Mat& picture, int64_t offset, uint8_t blue, uint8_t green, uint8_t red) {
    picture.data[offset] = blue;
    picture.data[offset + 1] = green;
    picture.data[offset + 2] = red;
}

// A picture whose bytes are all different, padding included, so any misplaced read shows.
cv::Mat gradient(int width, int height) {
    cv::Mat picture = createpicture(width, height);
    for (int64_t i = 0; i < blocksize(picture); ++i) {
        picture.data[i] = static_cast<uint8_t>(40 + (i * 7) % 150);
    }
    return picture;
}

cv::Mat noise(int width, int height, int seed) {
    cv::Mat picture = createpicture(width, height);
    cv::RNG random(seed);
    random.fill(picture, cv::RNG::UNIFORM, 0, 256);
    return picture;
}

// What one call of encodedelta produced.
struct Outcome {
    int result = -1;
    int size = 0;
    std::vector<uint8_t> sendbuf;
    cv::Mat canvas;
    std::string printed;
};

Outcome encode(const cv::Mat& current, const cv::Mat& previous, DeltaSettings settings,
               const std::vector<int>& jpegparams = kJpegParams) {
    Outcome outcome;
    outcome.canvas = copyof(current);
    outcome.sendbuf.assign(static_cast<size_t>(blocksize(current)) + kPixelRecordSize, 0);
    std::vector<uchar> jpegbuffer;
    testing::internal::CaptureStdout();
    outcome.result = encodedelta(current, previous, outcome.canvas, settings, jpegparams,
                                 jpegbuffer, outcome.sendbuf, &outcome.size);
    outcome.printed = testing::internal::GetCapturedStdout();
    return outcome;
}

std::vector<int64_t> recordoffsets(const Outcome& outcome) {
    std::vector<int64_t> offsets;
    for (int at = kFrameHeaderSize; at < outcome.size; at += kPixelRecordSize) {
        offsets.push_back(unpackpixelrecord(outcome.sendbuf.data() + at).offset);
    }
    return offsets;
}

// The canvas expected: the current frame with the groups at `painted` turned green.
cv::Mat paintedcopy(const cv::Mat& current, const std::vector<int64_t>& painted) {
    cv::Mat canvas = copyof(current);
    for (int64_t offset : painted) {
        setgroup(canvas, offset, 0, 255, 0);
    }
    return canvas;
}

// Checks that the message is a delta carrying exactly the groups at `offsets` of `current`.
void expectdelta(const Outcome& outcome, const cv::Mat& current,
                 const std::vector<int64_t>& offsets) {
    ASSERT_EQ(outcome.result, kSuccess);
    const int expectedsize = kFrameHeaderSize + kPixelRecordSize * static_cast<int>(offsets.size());
    ASSERT_EQ(outcome.size, expectedsize);
    const FrameHeader header = unpackframeheader(outcome.sendbuf.data());
    EXPECT_EQ(header.size, expectedsize);
    EXPECT_EQ(header.dim1, current.cols);
    EXPECT_EQ(header.dim2, current.rows);
    EXPECT_EQ(recordoffsets(outcome), offsets);
    for (int at = kFrameHeaderSize; at < outcome.size; at += kPixelRecordSize) {
        const PixelRecord record = unpackpixelrecord(outcome.sendbuf.data() + at);
        EXPECT_EQ(std::memcmp(record.bytes, current.data + record.offset, 3), 0)
            << "record at " << record.offset << " carries the current frame's bytes";
    }
}

// Checks that the message is a keyframe whose JPEG stream decodes to a picture of `current`'s
// size, and returns the decoded picture.
cv::Mat expectkeyframe(const Outcome& outcome, const cv::Mat& current) {
    EXPECT_EQ(outcome.result, kSuccess);
    const FrameHeader header = unpackframeheader(outcome.sendbuf.data());
    EXPECT_EQ(header.size, kKeyframeMarker);
    EXPECT_EQ(header.dim1, 1);
    EXPECT_EQ(outcome.size, kFrameHeaderSize + header.dim2);
    EXPECT_LE(static_cast<size_t>(outcome.size), outcome.sendbuf.size());
    const std::vector<uint8_t> stream(outcome.sendbuf.begin() + kFrameHeaderSize,
                                      outcome.sendbuf.begin() + outcome.size);
    const cv::Mat decoded = cv::imdecode(stream, cv::IMREAD_COLOR);
    EXPECT_EQ(decoded.size(), current.size());
    return decoded;
}

// One hand-made frame pair and what encodedelta must make of it.
struct DeltaCase {
    std::string name;
    int width;
    int height;
    DeltaSettings settings;
    std::function<void(cv::Mat& current)> change;  // turns the previous frame into the current
    bool keyframe;                                 // expected kind of message
    std::vector<int64_t> records;                  // delta: offsets of the records, in order
    std::vector<int64_t> painted;                  // groups expected green on the canvas
};

void PrintTo(const DeltaCase& c, std::ostream* out) {
    *out << c.name;
}

std::vector<int64_t> descending(int64_t from, int64_t count) {
    std::vector<int64_t> offsets;
    for (int64_t i = 0; i < count; ++i) {
        offsets.push_back(from - 3 * i);
    }
    return offsets;
}

const DeltaSettings kJpegSize{3, 0, 4};

std::vector<DeltaCase> deltacases() {
    // A 4 x 10 picture has no row padding and a 120-byte block; its fraction budget with divisor
    // 3 is 40 bytes: a delta of exactly four records.
    const DeltaSettings fractionof40{3, 1, 3};
    return {
        {"UnchangedFrameIsAnEmptyDelta", 4, 2, kJpegSize, [](cv::Mat&) {}, false, {}, {}},
        {"OnlyOffsetZeroChanged",
         4,
         2,
         kJpegSize,
         [](cv::Mat& c) { setgroup(c, 0, 255, 255, 255); },
         false,
         {0},
         {0}},
        {"DifferenceOfThreeTimesThresholdIsNoChangeOneMoreIs",
         4,
         2,
         kJpegSize,
         [](cv::Mat& c) {
             for (int i = 6; i < 9; ++i) {
                 c.data[i] += 3;  // the group at 6: d = 9 = 3 x threshold
             }
             c.data[12] += 4;  // the group at 12: d = 10
             c.data[13] += 3;
             c.data[14] += 3;
         },
         false,
         {12},
         {12}},
        {"ThresholdZeroCountsAnyDifference",
         4,
         2,
         {0, 0, 4},
         [](cv::Mat& c) { c.data[10] += 1; },
         false,
         {9},
         {9}},
        {"NegativeThresholdCountsEveryGroupEvenUnchanged",
         4,
         10,
         {-1, 1, 3},
         [](cv::Mat&) {},
         true,
         {},
         descending(117, 5)},
        {"HugeThresholdCountsNothing",
         4,
         2,
         {1000000000, 0, 4},
         [](cv::Mat& c) { setgroup(c, 3, 255, 255, 255); },
         false,
         {},
         {}},
        {"MethodZeroIsTheJpegBudget",
         4,
         2,
         {3, 0, 4},
         [](cv::Mat& c) { flipgroup(c, 18); },
         false,
         {18},
         {18}},
        {"MethodTwoIsTheJpegBudget",
         4,
         2,
         {3, 2, 4},
         [](cv::Mat& c) { flipgroup(c, 18); },
         false,
         {18},
         {18}},
        {"MethodMinusOneIsTheJpegBudget",
         4,
         2,
         {3, -1, 4},
         [](cv::Mat& c) { flipgroup(c, 18); },
         false,
         {18},
         {18}},
        {"DeltaExactlyAsLongAsItsBudget",
         4,
         10,
         fractionof40,
         [](cv::Mat& c) {
             for (int64_t offset : {117, 60, 33, 0}) {
                 flipgroup(c, offset);
             }
         },
         false,
         {117, 60, 33, 0},
         {117, 60, 33, 0}},
        {"OneRecordPastTheBudgetStopsTheScanAndSendsAKeyframe",
         4,
         10,
         fractionof40,
         [](cv::Mat& c) {
             for (int64_t offset : {117, 60, 33, 30, 27, 0}) {
                 flipgroup(c, offset);
             }
         },
         true,
         {},
         {117, 60, 33, 30, 27}},
        {"OverBudgetPaintsOnlyTheRowsScanned",
         4,
         10,
         fractionof40,
         [](cv::Mat& c) {
             for (int64_t offset = 0; offset < 120; offset += 3) {
                 flipgroup(c, offset);
             }
         },
         true,
         {},
         descending(117, 5)},
        {"FractionBudgetBelowTheHeaderMakesEvenAnUnchangedFrameAKeyframe",
         4,
         2,
         {3, 1, 3},
         [](cv::Mat&) {},
         true,
         {},
         {}},
        {"DivisorZeroCountsAsOne",
         4,
         10,
         {3, 1, 0},
         [](cv::Mat& c) {
             for (int64_t offset = 0; offset < 45; offset += 3) {
                 flipgroup(c, offset);  // 15 records: 117 bytes, within 120
             }
         },
         false,
         descending(42, 15),
         descending(42, 15)},
        {"NegativeDivisorCountsAsOne",
         4,
         10,
         {3, 1, -7},
         [](cv::Mat& c) {
             for (int64_t offset = 0; offset < 48; offset += 3) {
                 flipgroup(c, offset);  // 16 records: 124 bytes, past 120
             }
         },
         true,
         {},
         descending(45, 16)},
        // Width 5: 16-byte rows, a 64-byte block for 4 rows; its groups start at 61, 58, ... 4, 1
        // and the scan never goes below offset 0, so byte 0 is never compared.
        {"BlockNotAMultipleOfThreeStopsAtItsLastWholeGroup",
         5,
         4,
         kJpegSize,
         [](cv::Mat& c) {
             for (int i = 0; i < 7; ++i) {
                 c.data[i] ^= 0x80;
             }
         },
         false,
         {4, 1},
         {4, 1}},
        {"BlockNotAMultipleOfThreeComparesThePaddingLikeAnyByte",
         5,
         4,
         kJpegSize,
         [](cv::Mat& c) {
             c.data[0] ^= 0x80;   // in no group
             c.data[15] ^= 0x80;  // row 0's spare byte, inside the group at 13
         },
         false,
         {13},
         {13}},
    };
}

class EncodeDelta : public testing::TestWithParam<DeltaCase> {};

TEST_P(EncodeDelta, BuildsTheExpectedMessageAndPaint) {
    const DeltaCase& c = GetParam();
    const cv::Mat previous = gradient(c.width, c.height);
    cv::Mat current = copyof(previous);
    c.change(current);
    const Outcome outcome = encode(current, previous, c.settings);
    EXPECT_EQ(outcome.printed, "");
    if (c.keyframe) {
        expectkeyframe(outcome, current);
    } else {
        expectdelta(outcome, current, c.records);
    }
    EXPECT_TRUE(sameblock(outcome.canvas, paintedcopy(current, c.painted)))
        << "only the groups scanned and found changed are green";
}

INSTANTIATE_TEST_SUITE_P(Cases, EncodeDelta, testing::ValuesIn(deltacases()),
                         [](const testing::TestParamInfo<DeltaCase>& info) {
                             return info.param.name;
                         });

TEST(EncodeDeltaJpegBudget, AFullyChangedFrameGoesOutAsAKeyframePaintedFromTheBottomOnly) {
    const cv::Mat previous = noise(64, 48, 1);
    const cv::Mat current = noise(64, 48, 2);
    const Outcome outcome = encode(current, previous, kJpegSize);
    expectkeyframe(outcome, current);
    const int64_t rowbytes = widthstep(64);
    EXPECT_TRUE(std::memcmp(outcome.canvas.data, current.data, rowbytes) == 0)
        << "the top row was never scanned";
    const uint8_t* bottom = outcome.canvas.data + blocksize(current) - 3;
    EXPECT_EQ(bottom[0], 0);
    EXPECT_EQ(bottom[1], 255);
    EXPECT_EQ(bottom[2], 0);
}

// Noise at quality 100 encodes to more bytes than the picture holds, so the JPEG stream does not
// fit the send buffer of imageSize + 7 bytes.
class OversizedJpeg : public testing::Test {
  protected:
    const std::vector<int> best = {cv::IMWRITE_JPEG_QUALITY, 100};
    const cv::Mat previous = noise(16, 16, 3);
    const int64_t block = blocksize(previous);  // 768 bytes
    cv::Mat changedgroups(int count) const {
        cv::Mat current = copyof(previous);
        for (int i = 0; i < count; ++i) {
            flipgroup(current, block - 3 - 3 * i);
        }
        return current;
    }
};

TEST_F(OversizedJpeg, KeyframeGrowsTheSendBufferInsteadOfOverrunningIt) {
    const cv::Mat current = noise(16, 16, 4);
    const Outcome outcome = encode(current, previous, {3, 0, 4}, best);
    expectkeyframe(outcome, current);
    EXPECT_GT(outcome.size, block + kPixelRecordSize) << "the case needs a stream that overflows";
}

TEST_F(OversizedJpeg, DeltaBudgetIsCappedAtTheImageSize) {
    // 108 records make 768 bytes, the image size: still a delta. 109 would be 775 bytes, more
    // than any delta may take, although still below the stream's length: a keyframe.
    const cv::Mat fits = changedgroups(108);
    expectdelta(encode(fits, previous, {3, 0, 4}, best), fits, descending(block - 3, 108));
    const cv::Mat past = changedgroups(109);
    const Outcome outcome = encode(past, previous, {3, 0, 4}, best);
    expectkeyframe(outcome, past);
}

TEST(EncodeDeltaSendBuffer, ASmallerBufferIsGrownBeforeRecordsAreWritten) {
    const cv::Mat previous = gradient(4, 10);
    cv::Mat current = copyof(previous);
    for (int64_t offset = 0; offset < 120; offset += 3) {
        flipgroup(current, offset);
    }
    cv::Mat canvas = copyof(current);
    std::vector<uint8_t> sendbuf(12);
    std::vector<uchar> jpegbuffer;
    int size = 0;
    ASSERT_EQ(
        encodedelta(current, previous, canvas, {3, 1, 1}, kJpegParams, jpegbuffer, sendbuf, &size),
        kSuccess);
    EXPECT_GE(sendbuf.size(), static_cast<size_t>(size));
    EXPECT_EQ(unpackframeheader(sendbuf.data()).size, kKeyframeMarker)
        << "40 records (292 bytes) pass the 120-byte budget";
}

TEST(EncodeDeltaJpegFailure, ReportedWhereverAnEncodingIsNeeded) {
    // Wider than any JPEG stream can be: every encoding of it fails.
    const cv::Mat previous = createpicture(65501, 1);
    cv::Mat changed = copyof(previous);
    changed.setTo(cv::Scalar(255, 255, 255));
    const struct {
        const char* name;
        const cv::Mat& current;
        DeltaSettings settings;
        int result;
    } cases[] = {
        {"JPEG budget, delta past the shortest stream", changed, {3, 0, 4}, kFailure},
        {"fraction budget, over budget", changed, {3, 1, 4}, kFailure},
        {"JPEG budget, unchanged frame needs no stream", previous, {3, 0, 4}, kSuccess},
        {"fraction budget, within budget", previous, {3, 1, 4}, kSuccess},
    };
    for (const auto& c : cases) {
        const Outcome outcome = encode(c.current, previous, c.settings);
        EXPECT_EQ(outcome.result, c.result) << c.name;
        EXPECT_EQ(outcome.printed, c.result == kFailure ? "cvMat() failed.\n" : "") << c.name;
    }
}

}  // namespace
