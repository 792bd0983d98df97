// Applying pixel records to a plain image data block: what is written, and what is refused.
#include "common/recordapplier.h"

#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

#include "common/result.h"
#include "tests/support/messages.h"

namespace {

constexpr uint8_t kGuard = 0xA5;  // fills the bytes around the block
constexpr size_t kGuardBytes = 16;

struct Record {
    int32_t offset;
    cv::Vec3b bytes;
};

struct ApplierCase {
    const char* name;
    int64_t blocksize;
    std::vector<Record> records;  // in payload order
    bool accepted;
    std::vector<std::pair<int64_t, cv::Vec3b>> written;  // block offset, bytes found there
};

void PrintTo(const ApplierCase& c, std::ostream* out) {
    *out << c.name;
}

const cv::Vec3b kWhite(255, 255, 255);
const cv::Vec3b kRed(0, 0, 255);
const cv::Vec3b kBlue(255, 0, 0);

const ApplierCase kApplierCases[] = {
    {"NoRecords", 24, {}, true, {}},
    {"FirstAndLastGroup", 24, {{21, kRed}, {0, kWhite}}, true, {{21, kRed}, {0, kWhite}}},
    // A 5-wide row is 16 bytes: offset 13 takes the last pixel's green, red and the spare byte.
    {"GroupOverARowsSpareByte", 32, {{13, kBlue}}, true, {{13, kBlue}}},
    {"UnalignedOffset", 24, {{7, kRed}}, true, {{7, kRed}}},
    // Applied from the last record to the first, the first record's bytes are the ones left.
    {"RepeatedOffsetFirstRecordLast", 24, {{9, kRed}, {9, kBlue}}, true, {{9, kRed}}},
    {"NegativeOffset", 24, {{-1, kRed}}, false, {}},
    {"OffsetPastTheLastGroup", 24, {{22, kRed}}, false, {}},
    {"OffsetAtTheBlockEnd", 24, {{24, kRed}}, false, {}},
    {"LowestOffset", 24, {{INT_MIN, kRed}}, false, {}},
    {"HighestOffset", 24, {{INT_MAX, kRed}}, false, {}},
    {"BadRecordFirstGoodAfter", 24, {{30, kRed}, {3, kWhite}}, false, {}},
    {"GoodRecordFirstBadAfter", 24, {{3, kWhite}, {-3, kRed}}, false, {}},
};

class RecordApplier : public testing::TestWithParam<ApplierCase> {};

TEST_P(RecordApplier, WritesOnlyTheNamedGroupsOrNothing) {
    const ApplierCase& c = GetParam();
    Bytes payload;
    for (const Record& record : c.records) {
        const Bytes bytes = recordbytes(record.offset, record.bytes);
        payload.insert(payload.end(), bytes.begin(), bytes.end());
    }
    Bytes memory(kGuardBytes + c.blocksize + kGuardBytes, kGuard);
    uint8_t* block = memory.data() + kGuardBytes;
    for (int64_t i = 0; i < c.blocksize; ++i) {
        block[i] = static_cast<uint8_t>(i);
    }
    Bytes expected = memory;
    for (const auto& [offset, bytes] : c.written) {
        for (int i = 0; i < 3; ++i) {
            expected[kGuardBytes + offset + i] = bytes[i];
        }
    }

    testing::internal::CaptureStdout();
    const int result =
        applypixelrecords(payload.data(), static_cast<int>(c.records.size()), block, c.blocksize);
    const std::string printed = testing::internal::GetCapturedStdout();

    EXPECT_EQ(result, c.accepted ? kSuccess : kFailure);
    EXPECT_EQ(memory, expected) << "the block holds exactly the named groups, the guards nothing";
    if (c.accepted) {
        EXPECT_EQ(printed, "");
    } else {
        EXPECT_EQ(printed.rfind("Bad frame message: pixel record offset ", 0), 0u) << printed;
        EXPECT_EQ(std::count(printed.begin(), printed.end(), '\n'), 1) << printed;
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, RecordApplier, testing::ValuesIn(kApplierCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
