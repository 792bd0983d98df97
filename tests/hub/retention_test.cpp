// Retention as a table: which events and segments go, given the rows, the bounds and the time.
#include "hub/retention.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Feeds a table of recorded items to pastretention and compares what it returns with a short
// expected text. item() counts ages in days back from a fixed kNow, so no clock is read and a run
// can be repeated. named() writes the returned items in the order they came, so the right choice
// in the wrong order fails too.
constexpr int64_t kDay = 24 * 3600 * 1000;
constexpr int64_t kNow = 400 * kDay;

using Kind = RetainedItem::Kind;

struct RetentionCase {
    const char* name;
    std::vector<RetainedItem> items;
    // The age bound in days, then the size bound in bytes; 0 switches that bound off.
    RetentionSettings retention;
    const char* going;  // "e1 s2": the kinds and ids that go, in that order
};

// An event (e) or a segment (s) `days` old at its start, `length` ms long, of `bytes`.
RetainedItem item(Kind kind, uint64_t id, double days, int64_t bytes, int64_t length = 1000,
                  bool underway = false) {
    // The age counts to the start: 0.75 days gives kNow - 64800000, and the end falls `length` ms
    // later.
    const int64_t start = kNow - static_cast<int64_t>(days * kDay);
    return {kind, id, start, start + length, bytes, underway};
}

std::string named(const std::vector<RetainedItem>& items) {
    std::string text;
    for (const RetainedItem& gone : items) {
        text += (text.empty() ? "" : " ") + std::string(gone.kind == Kind::kEvent ? "e" : "s") +
                std::to_string(gone.id);
    }
    return text;
}

// Sizes are summed over both kinds: four items of 300 make 1200, over 700, so s1 goes (900 left),
// then e2 (600 left), which fits. An item under way adds its 800 to the sum though it can't go
// itself.
const RetentionCase kCases[] = {
    {"NoBoundsKeepEverything",
     {item(Kind::kEvent, 1, 900, 1 << 30), item(Kind::kSegment, 2, 1, 1 << 30)},
     {0, 0},
     ""},
    {"AgeTakesWhatEndedBeforeTheBound",
     {item(Kind::kEvent, 3, 2, 10), item(Kind::kEvent, 1, 9, 10), item(Kind::kSegment, 2, 8, 10)},
     {7, 0},
     "e1 s2"},
    {"AnItemThatEndsInsideTheBoundStays", {item(Kind::kSegment, 1, 7.5, 10, kDay)}, {7, 0}, ""},
    {"FractionsOfADay",
     {item(Kind::kEvent, 1, 0.75, 10), item(Kind::kEvent, 2, 0.25, 10)},
     {0.5, 0},
     "e1"},
    {"SizeTakesTheOldestUntilTheRestFit",
     {item(Kind::kEvent, 4, 1, 300), item(Kind::kSegment, 1, 4, 300), item(Kind::kEvent, 2, 3, 300),
      item(Kind::kEvent, 3, 2, 300)},
     {0, 700},
     "s1 e2"},
    {"SizeAtTheBoundExactlyKeepsAll",
     {item(Kind::kEvent, 1, 2, 500), item(Kind::kEvent, 2, 1, 500)},
     {0, 1000},
     ""},
    {"UnderWayNeverGoesButCountsSoTheNextOldestGoes",
     {item(Kind::kEvent, 1, 30, 800, 1000, true), item(Kind::kEvent, 2, 2, 300),
      item(Kind::kEvent, 3, 1, 100)},
     {7, 1000},
     "e2"},
    {"AgeFirstThenSizeOverTheRest",
     {item(Kind::kEvent, 1, 10, 100), item(Kind::kEvent, 2, 3, 600), item(Kind::kEvent, 3, 2, 600),
      item(Kind::kEvent, 4, 1, 600)},
     {7, 1200},
     "e1 e2"},
    {"OneStartTimeIsOrderedById",
     {item(Kind::kEvent, 9, 1, 100), item(Kind::kEvent, 8, 1, 100)},
     {0, 150},
     "e8"},
};

class Retention : public testing::TestWithParam<RetentionCase> {};

TEST_P(Retention, TakesTheOldestPastEitherBound) {
    const RetentionCase& c = GetParam();
    EXPECT_EQ(named(pastretention(c.items, c.retention, kNow)), c.going);
}

INSTANTIATE_TEST_SUITE_P(Cases, Retention, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<RetentionCase>& info) {
                             // GoogleTest needs these names unique and without spaces or
                             // punctuation.
                             return std::string(info.param.name);
                         });

}  // namespace
