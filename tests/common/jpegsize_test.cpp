// Reading the picture size of a JPEG stream from its frame header and counting its scans, and
// refusing other bytes.
#include "common/jpegsize.h"

#include <gtest/gtest.h>
#include <jpeglib.h>

#include <csetjmp>
#include <cstdio>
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

// One case a paragraph: its name, its bytes, then found, width, height and scans.
// clang-format off
const StreamCase kStreamCases[] = {
    {"SizeBeyondAnyPicture",
     joined({kStartOfImage, segment(0xE0, Bytes(14, 0)), segment(0xC0, frameheaderbody(5000, 10))}),
     true, 5000, 10, 0},
    {"ZeroLinesLeftToALaterMarker",
     joined({kStartOfImage, segment(0xC0, frameheaderbody(8, 0))}),
     true, 8, 0, 0},
    {"FillBytesAndRestartMarkersBeforeTheFrameHeader",
     joined({kStartOfImage, {0xFF, 0xFF, 0xD3}, {0xFF, 0xFF}, segment(0xC2, frameheaderbody(9, 4))}),
     true, 9, 4, 0},
    // A Huffman table's bytes are not a frame header, even where they look like one.
    {"TableSegmentsShareTheMarkerRange",
     joined({kStartOfImage, segment(0xC4, frameheaderbody(7, 7)), segment(0xCC, {1, 2}),
             segment(0xC1, frameheaderbody(3, 2))}),
     true, 3, 2, 0},
    {"NoBytes",
     {},
     false, 0, 0, 0},
    {"OnlyStartOfImage",
     kStartOfImage,
     false, 0, 0, 0},
    {"PngSignature",
     {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A},
     false, 0, 0, 0},
    {"ScanBeforeFrameHeader",
     joined({kStartOfImage, segment(0xDA, Bytes(10, 0)), segment(0xC0, frameheaderbody(2, 2))}),
     false, 0, 0, 0},
    {"EndOfImageBeforeFrameHeader",
     joined({kStartOfImage, {0xFF, 0xD9}, segment(0xC0, frameheaderbody(2, 2))}),
     false, 0, 0, 0},
    {"SegmentRunsPastTheEnd",
     joined({kStartOfImage, {0xFF, 0xE0, 0x01, 0x00}, segment(0xC0, frameheaderbody(2, 2))}),
     false, 0, 0, 0},
    {"SegmentLengthBelowTwo",
     joined({kStartOfImage, {0xFF, 0xE0, 0x00, 0x01, 0, 0}}),
     false, 0, 0, 0},
    // The decoder reads a length of 0 or 1 and goes on right after it.
    {"SegmentLengthsBelowTwoEndAfterTheLength",
     joined({kStartOfImage,
             {0xFF, 0xE1, 0x00, 0x01, 0xFF, 0xFE, 0x00, 0x00},
             segment(0xC2, frameheaderbody(6, 5)),
             segment(0xDA, {1}),
             {0x11, 0xFF, 0xFE, 0, 0},
             segment(0xDA, {1}),
             {0xFF, 0xDC, 0x00, 0x01},
             segment(0xDA, {1})}),
     true, 6, 5, 3},
    {"FrameHeaderTooShortForASize",
     joined({kStartOfImage, segment(0xC0, {8, 0, 2})}),
     false, 0, 0, 0},
    {"FrameHeaderCutShort",
     [] {
         Bytes cut = joined({kStartOfImage, segment(0xC0, frameheaderbody(2, 2))});
         cut.resize(8);
         return cut;
     }(),
     false, 0, 0, 0},
    // The decoder passes over bytes that are not a marker, with a warning.
    {"JunkWhereAMarkerBelongs",
     joined({kStartOfImage, {0x00, 0xFF, 0x00}, segment(0xC0, frameheaderbody(2, 2))}),
     true, 2, 2, 0},
    {"MarkerTheDecoderRefusesBeforeTheFrameHeader",
     joined({kStartOfImage, segment(0xF0, {}), segment(0xC0, frameheaderbody(2, 2))}),
     false, 0, 0, 0},
    {"FrameKindTheDecoderHasNot",
     joined({kStartOfImage, segment(0xC3, frameheaderbody(2, 2))}),
     false, 0, 0, 0},
    {"EndsInFillBytes",
     joined({kStartOfImage, {0xFF, 0xFF}}),
     false, 0, 0, 0},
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
// clang-format on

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

// ---- The walk against the decoder itself ----

// The JPEG library's decoder, as the client runs it, fails with a jump back.
struct DecoderErrors {
    jpeg_error_mgr manager;
    jmp_buf failed;
};

// The scans the JPEG library's decoder starts on decoding all of `jpeg` (its scan headers read,
// with each scan's data after them), whether or not the decoding then succeeds.
int decoderscans(const Bytes& jpeg) {
    jpeg_decompress_struct decoder;
    DecoderErrors errors;
    decoder.err = jpeg_std_error(&errors.manager);
    errors.manager.error_exit = [](j_common_ptr info) {
        longjmp(reinterpret_cast<DecoderErrors*>(info->err)->failed, 1);
    };
    errors.manager.emit_message = [](j_common_ptr, int) {};  // no warnings on the test's output
    jpeg_create_decompress(&decoder);
    if (setjmp(errors.failed) == 0) {
        jpeg_mem_src(&decoder, jpeg.data(), static_cast<unsigned long>(jpeg.size()));
        jpeg_read_header(&decoder, TRUE);
        decoder.out_color_space = JCS_RGB;
        jpeg_start_decompress(&decoder);  // reads every scan of a progressive stream
        // The row lives in the decoder's own memory, which a jump back cannot leak.
        JSAMPARRAY rows = (*decoder.mem->alloc_sarray)(reinterpret_cast<j_common_ptr>(&decoder),
                                                       JPOOL_IMAGE, decoder.output_width * 3, 1);
        while (decoder.output_scanline < decoder.output_height) {
            jpeg_read_scanlines(&decoder, rows, 1);
        }
        jpeg_finish_decompress(&decoder);
    }
    const int scans = decoder.input_scan_number;
    jpeg_destroy_decompress(&decoder);
    return scans;
}

// The walk's count of scans, or 0 when it refuses the stream.
int walkscans(const Bytes& jpeg) {
    JpegLayout layout;
    return jpeglayout(jpeg.data(), jpeg.size(), &layout) ? layout.scans : 0;
}

// Where bytes go into a progressive stream of 64 x 48 with 40 scans and one restart interval per
// row of blocks.
struct Placement {
    const char* name;
    int scan;  // put before this scan; -1: before the frame header
};

void PrintTo(const Placement& c, std::ostream* out) {
    *out << c.name;
}

constexpr int kBaseScans = 40;

const Bytes& basestream() {
    static const Bytes stream = [] {
        Bytes jpeg = encoded(patternpicture(64, 48, 7), ".jpg",
                             {cv::IMWRITE_JPEG_PROGRESSIVE, 1, cv::IMWRITE_JPEG_RST_INTERVAL, 8});
        const std::vector<size_t> at = scansat(jpeg);
        const Bytes lastscan(jpeg.begin() + static_cast<std::ptrdiff_t>(at.back()), jpeg.end() - 2);
        jpeg.resize(jpeg.size() - 2);
        for (size_t count = at.size(); count < kBaseScans; ++count) {
            jpeg.insert(jpeg.end(), lastscan.begin(), lastscan.end());
        }
        return joined({jpeg, {0xFF, 0xD9}});
    }();
    return stream;
}

class JpegLayoutAgainstTheDecoder : public testing::TestWithParam<Placement> {};

// Every marker code, with segment lengths of 0 and 1, behind fill bytes or stuffed bytes, or with
// a length that covers the next scan's marker: whatever the decoder makes of it, the walk counts
// at least the scans the decoder starts, so that no marker can hide scans from the bound.
TEST_P(JpegLayoutAgainstTheDecoder, CountsAtLeastTheScansTheDecoderStarts) {
    const Placement& c = GetParam();
    ASSERT_EQ(decoderscans(basestream()), kBaseScans);
    ASSERT_EQ(walkscans(basestream()), kBaseScans);
    const uint8_t nextheader = 16;  // the length itself, then the next scan's marker and header
    for (int code = 0x01; code <= 0xFE; ++code) {
        const uint8_t marker = static_cast<uint8_t>(code);
        const Bytes forms[] = {
            {0xFF, marker, 0x00, 0x00},
            {0xFF, marker, 0x00, 0x01},
            {0xFF, 0xFF, 0xFF, marker, 0x00, 0x00},
            {0x5A, 0xFF, 0x00, 0xFF, marker, 0x00, 0x01, 0x00},
            {0xFF, marker, 0x00, nextheader},
        };
        for (const Bytes& form : forms) {
            const Bytes stream = withbytesbefore(basestream(), c.scan, form);
            const int decoded = decoderscans(stream);
            SCOPED_TRACE(testing::Message()
                         << "marker " << std::hex << code << " in a form of " << std::dec
                         << form.size() << " bytes, " << decoded << " scans decoded");
            EXPECT_GE(walkscans(stream), decoded);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Places, JpegLayoutAgainstTheDecoder,
                         testing::Values(Placement{"BeforeTheFrameHeader", -1},
                                         Placement{"BeforeTheFirstScan", 0},
                                         Placement{"AfterTheFirstScan", 1},
                                         Placement{"BetweenTheLastTwoScans", kBaseScans - 1}),
                         [](const auto& info) { return std::string(info.param.name); });

// A segment length below 2 after the first scan made the walk stop counting while the decoder
// went on through 3000 scans of a 4096 x 4096 picture, 51 s on its own. Every kind of segment
// the decoder steps over with such a length, and fill and stray bytes between the scans.
struct HiddenScansCase {
    const char* name;
    Bytes between;  // after the first scan
};

void PrintTo(const HiddenScansCase& c, std::ostream* out) {
    *out << c.name;
}

class ScansBehindAShortSegment : public testing::TestWithParam<HiddenScansCase> {};

TEST_P(ScansBehindAShortSegment, CountAsTheDecoderDecodesThem) {
    const Bytes stream = withbytesbefore(progressivewithscans(patternpicture(64, 48, 7), 3000), 1,
                                         GetParam().between);
    EXPECT_EQ(decoderscans(stream), 3000);
    EXPECT_EQ(walkscans(stream), 3000);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ScansBehindAShortSegment,
    testing::Values(HiddenScansCase{"EmptyComment", kEmptyComment},
                    HiddenScansCase{"CommentOfLengthOne", {0xFF, 0xFE, 0x00, 0x01}},
                    HiddenScansCase{"ApplicationSegmentsOfLengthsZeroAndOne",
                                    {0xFF, 0xE0, 0x00, 0x00, 0xFF, 0xE1, 0x00, 0x01, 0xFF, 0xEE,
                                     0x00, 0x00, 0xFF, 0xEF, 0x00, 0x01}},
                    HiddenScansCase{"NumberOfLinesOfLengthZero", {0xFF, 0xDC, 0x00, 0x00}},
                    HiddenScansCase{"BehindFillBytes", {0xFF, 0xFF, 0xFF, 0xFE, 0x00, 0x00}},
                    HiddenScansCase{"BehindStrayAndStuffedBytes",
                                    {0x00, 0x12, 0xFF, 0x00, 0xFF, 0xD3, 0xFF, 0x01, 0xFF, 0xFE,
                                     0x00, 0x01, 0x34}}),
    [](const auto& info) { return std::string(info.param.name); });

// The stream that held the client: 4096 x 4096, progressive, its last scan repeated to 3000
// scans, an empty comment after the first.
TEST(ScansBehindAShortSegment, OfTheLargestPictureAreCountedWithoutDecoding) {
    const Bytes stream = withbytesbefore(
        progressivewithscans(cv::Mat(4096, 4096, CV_8UC3, cv::Scalar(90, 100, 110)), 3000), 1,
        kEmptyComment);
    JpegLayout layout;
    ASSERT_TRUE(jpeglayout(stream.data(), stream.size(), &layout));
    EXPECT_EQ(layout.width, 4096);
    EXPECT_EQ(layout.height, 4096);
    EXPECT_EQ(layout.scans, 3000);
}

}  // namespace
