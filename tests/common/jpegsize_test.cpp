// Reading the picture size of a JPEG stream from its frame header and counting its scans, and
// refusing other bytes.
#include "common/jpegsize.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/support/messages.h"

namespace {

const Bytes kStartOfImage = {0xFF, 0xD8};

// A marker segment: FF `marker`, the length (counting itself), then `body`.
Bytes segment(uint8_t marker, const Bytes& body) {
    const size_t length = body.size() + 2;
    return joined(
        {{0xFF, marker, static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length)}, body});
}

// The body of a frame header of width x height with one component.
Bytes frameheaderbody(int width, int height) {
    return {8,
            static_cast<uint8_t>(height >> 8),
            static_cast<uint8_t>(height),
            static_cast<uint8_t>(width >> 8),
            static_cast<uint8_t>(width),
            1,
            1,
            0x11,
            0};
}

struct EncodedCase {
    const char* name;
    int width;
    int height;
    bool progressive;
    int scans;  // as the encoder writes them
};

void PrintTo(const EncodedCase& c, std::ostream* out) {
    *out << c.name;
}

const EncodedCase kEncodedCases[] = {
    {"OnePixel", 1, 1, false, 1},      {"FiveByThree", 5, 3, false, 1},
    {"Default", 640, 480, false, 1},   {"WidestRow", 4096, 1, false, 1},
    {"Progressive", 37, 21, true, 10},
};

class JpegLayoutOfEncoded : public testing::TestWithParam<EncodedCase> {};

TEST_P(JpegLayoutOfEncoded, IsTheSizeTheDecoderGives) {
    const EncodedCase& c = GetParam();
    const Bytes jpeg = encoded(patternpicture(c.width, c.height, 7), ".jpg",
                               {cv::IMWRITE_JPEG_PROGRESSIVE, c.progressive ? 1 : 0});
    JpegLayout layout;
    ASSERT_TRUE(jpeglayout(jpeg.data(), jpeg.size(), &layout));
    const cv::Mat decoded = cv::imdecode(jpeg, cv::IMREAD_COLOR);
    EXPECT_EQ(layout.width, decoded.cols);
    EXPECT_EQ(layout.height, decoded.rows);
    EXPECT_EQ(layout.width, c.width);
    EXPECT_EQ(layout.height, c.height);
    EXPECT_EQ(layout.scans, c.scans);
}

TEST(JpegLayoutOfEncoded, CountsEveryRepeatOfAScan) {
    const Bytes jpeg = progressivewithscans(patternpicture(64, 48, 7), 3000);
    JpegLayout layout;
    ASSERT_TRUE(jpeglayout(jpeg.data(), jpeg.size(), &layout));
    EXPECT_EQ(layout.scans, 3000);
}

INSTANTIATE_TEST_SUITE_P(Cases, JpegLayoutOfEncoded, testing::ValuesIn(kEncodedCases),
                         [](const auto& info) { return std::string(info.param.name); });

struct StreamCase {
    const char* name;
    Bytes stream;
    bool found;
    int width;
    int height;
    int scans;
};

void PrintTo(const StreamCase& c, std::ostream* out) {
    *out << c.name;
}

const StreamCase kStreamCases[] = {
    {"SizeBeyondAnyPicture",
     joined({kStartOfImage, segment(0xE0, Bytes(14, 0)), segment(0xC0, frameheaderbody(5000, 10))}),
     true, 5000, 10, 0},
    {"ZeroLinesLeftToALaterMarker", joined({kStartOfImage, segment(0xC0, frameheaderbody(8, 0))}),
     true, 8, 0, 0},
    {"FillBytesAndRestartMarkersBeforeTheFrameHeader",
     joined(
         {kStartOfImage, {0xFF, 0xFF, 0xD3}, {0xFF, 0xFF}, segment(0xC2, frameheaderbody(9, 4))}),
     true, 9, 4, 0},
    // A Huffman table's bytes are not a frame header, even where they look like one.
    {"TableSegmentsShareTheMarkerRange",
     joined({kStartOfImage, segment(0xC4, frameheaderbody(7, 7)), segment(0xCC, {1, 2}),
             segment(0xC1, frameheaderbody(3, 2))}),
     true, 3, 2, 0},
    {"NoBytes", {}, false, 0, 0, 0},
    {"OnlyStartOfImage", kStartOfImage, false, 0, 0, 0},
    {"PngSignature", {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A}, false, 0, 0, 0},
    {"ScanBeforeFrameHeader",
     joined({kStartOfImage, segment(0xDA, Bytes(10, 0)), segment(0xC0, frameheaderbody(2, 2))}),
     false, 0, 0, 0},
    {"EndOfImageBeforeFrameHeader",
     joined({kStartOfImage, {0xFF, 0xD9}, segment(0xC0, frameheaderbody(2, 2))}), false, 0, 0, 0},
    {"SegmentRunsPastTheEnd",
     joined({kStartOfImage, {0xFF, 0xE0, 0x01, 0x00}, segment(0xC0, frameheaderbody(2, 2))}), false,
     0, 0, 0},
    {"SegmentLengthBelowTwo", joined({kStartOfImage, {0xFF, 0xE0, 0x00, 0x01, 0, 0}}), false, 0, 0,
     0},
    {"FrameHeaderTooShortForASize", joined({kStartOfImage, segment(0xC0, {8, 0, 2})}), false, 0, 0,
     0},
    {"FrameHeaderCutShort",
     [] {
         Bytes cut = joined({kStartOfImage, segment(0xC0, frameheaderbody(2, 2))});
         cut.resize(8);
         return cut;
     }(),
     false, 0, 0, 0},
    {"JunkWhereAMarkerBelongs",
     joined({kStartOfImage, {0x00}, segment(0xC0, frameheaderbody(2, 2))}), false, 0, 0, 0},
    {"EndsInFillBytes", joined({kStartOfImage, {0xFF, 0xFF}}), false, 0, 0, 0},
    // After the frame header every scan counts that a decoder would run, wherever it stands.
    {"ScanDataWithStuffedBytesAndRestarts",
     joined({kStartOfImage,
             segment(0xC0, frameheaderbody(2, 2)),
             segment(0xDA, {1, 1, 0, 0, 63, 0}),
             {0x12, 0xFF, 0x00, 0x34, 0xFF, 0xD0, 0x56},
             segment(0xDA, {1, 1, 0, 0, 63, 0}),
             {0x78, 0xFF, 0xD9}}),
     true, 2, 2, 2},
    {"StrayBytesBetweenScans",
     joined({kStartOfImage,
             segment(0xC2, frameheaderbody(2, 2)),
             {0x00, 0x01},
             segment(0xDA, {1}),
             {0x00, 0xFF},
             segment(0xDA, {1}),
             {0x42}}),
     true, 2, 2, 2},
    {"ScanMarkerInsideASkippedSegment",
     joined({kStartOfImage, segment(0xC0, frameheaderbody(2, 2)), segment(0xFE, {0xFF, 0xDA, 0, 2}),
             segment(0xDA, {1})}),
     true, 2, 2, 1},
    {"NothingCountedAfterTheEndOfImage",
     joined({kStartOfImage,
             segment(0xC0, frameheaderbody(2, 2)),
             segment(0xDA, {1}),
             {0xFF, 0xD9},
             segment(0xDA, {1})}),
     true, 2, 2, 1},
    {"SegmentRunningPastTheEndAfterTheFrameHeader",
     joined({kStartOfImage,
             segment(0xC0, frameheaderbody(2, 2)),
             segment(0xDA, {1}),
             {0xFF, 0xDA, 0x01, 0x00, 0xFF, 0xDA}}),
     true, 2, 2, 1},
};

class JpegLayoutOfStream : public testing::TestWithParam<StreamCase> {};

TEST_P(JpegLayoutOfStream, FindsTheFrameHeaderOrRefuses) {
    const StreamCase& c = GetParam();
    JpegLayout layout;
    layout.width = layout.height = layout.scans = -7;
    EXPECT_EQ(jpeglayout(c.stream.data(), c.stream.size(), &layout), c.found);
    EXPECT_EQ(layout.width, c.found ? c.width : -7);
    EXPECT_EQ(layout.height, c.found ? c.height : -7);
    EXPECT_EQ(layout.scans, c.found ? c.scans : -7);
}

INSTANTIATE_TEST_SUITE_P(Cases, JpegLayoutOfStream, testing::ValuesIn(kStreamCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
