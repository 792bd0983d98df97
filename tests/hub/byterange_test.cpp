// The part of a file a Range header asks for: what a player sends to seek, and what is refused.
#include "hub/byterange.h"

#include <gtest/gtest.h>

namespace {

// One row of the table. The offsets are zero-based and both inclusive, so the last byte of a
// 1000-byte file is 999. They mean something only when the kind is kPart; the other rows fill them
// with 0, which is never compared.
struct RangeCase {
    const char* name;
    const char* header;
    uint64_t size;
    ByteRange::Kind kind;
    uint64_t first;
    uint64_t last;
};

class ByteRanges : public testing::TestWithParam<RangeCase> {};

TEST_P(ByteRanges, AnswerWhatTheHeaderAsksOfTheFile) {
    const RangeCase& c = GetParam();
    const ByteRange range = byterange(c.header, c.size);
    EXPECT_EQ(range.kind, c.kind);
    // A whole or refused answer is judged by its kind alone, so whatever byterange leaves in its
    // offsets there stays free to change.
    if (c.kind == ByteRange::Kind::kPart) {
        EXPECT_EQ(range.first, c.first);
        EXPECT_EQ(range.last, c.last);
    }
}

constexpr auto kWhole = ByteRange::Kind::kWhole;
constexpr auto kPart = ByteRange::Kind::kPart;
constexpr auto kRefused = ByteRange::Kind::kUnsatisfiable;

// A suffix counts back from the end: "bytes=-100" of 1000 bytes starts at 1000 - 100 = 900, and
// one longer than the file starts at 0. An end past the file is cut to 999, but a start of 1000 is
// already one past the last byte and is refused. Several ranges or another unit are answered with
// the whole file, not refused. The lambda turns each row's name into its test's name, so names
// must be unique and hold no spaces or dashes.
INSTANTIATE_TEST_SUITE_P(
    Headers, ByteRanges,
    testing::Values(RangeCase{"None", "", 1000, kWhole, 0, 0},
                    RangeCase{"FromTheStart", "bytes=0-", 1000, kPart, 0, 999},
                    RangeCase{"APart", "bytes=100-199", 1000, kPart, 100, 199},
                    RangeCase{"OneByte", "bytes=5-5", 1000, kPart, 5, 5},
                    RangeCase{"TheLastByte", "bytes=999-999", 1000, kPart, 999, 999},
                    RangeCase{"ToTheEnd", "bytes=900-", 1000, kPart, 900, 999},
                    RangeCase{"EndBeyondTheFileIsCut", "bytes=900-5000", 1000, kPart, 900, 999},
                    RangeCase{"Suffix", "bytes=-100", 1000, kPart, 900, 999},
                    RangeCase{"SuffixLongerThanTheFile", "bytes=-5000", 1000, kPart, 0, 999},
                    RangeCase{"Spaces", " bytes=1-2 ", 1000, kPart, 1, 2},
                    RangeCase{"StartAtTheEnd", "bytes=1000-", 1000, kRefused, 0, 0},
                    RangeCase{"StartBeyondTheEnd", "bytes=5000-6000", 1000, kRefused, 0, 0},
                    RangeCase{"AnyRangeOfAnEmptyFile", "bytes=0-", 0, kRefused, 0, 0},
                    RangeCase{"SuffixOfAnEmptyFile", "bytes=-5", 0, kRefused, 0, 0},
                    RangeCase{"SuffixOfNothing", "bytes=-0", 1000, kRefused, 0, 0},
                    RangeCase{"Backwards", "bytes=200-100", 1000, kRefused, 0, 0},
                    RangeCase{"NoDash", "bytes=100", 1000, kRefused, 0, 0},
                    RangeCase{"NoNumbers", "bytes=-", 1000, kRefused, 0, 0},
                    RangeCase{"Letters", "bytes=a-b", 1000, kRefused, 0, 0},
                    RangeCase{"Negative", "bytes=-1-5", 1000, kRefused, 0, 0},
                    RangeCase{"TooLongANumber", "bytes=1234567890123456789012-", 1000, kRefused, 0,
                              0},
                    RangeCase{"SeveralRangesGetTheWhole", "bytes=0-1,5-6", 1000, kWhole, 0, 0},
                    RangeCase{"AnotherUnitGetsTheWhole", "items=0-1", 1000, kWhole, 0, 0}),
    [](const testing::TestParamInfo<RangeCase>& info) { return info.param.name; });

}  // namespace
