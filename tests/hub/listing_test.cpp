// The listings of stored events and segments: the times and pages a query asks for, what it
// refuses, and the documents with the path of the next page.
#include "hub/listing.h"

#include <gtest/gtest.h>

namespace {

// One text given to readlistingtime, with the milliseconds since 1970 it must give; the row needs
// no separate flag because times before 1970 are themselves refused.
struct TimeCase {
    const char* text;
    int64_t ms;  // -1: refused
};

TEST(ListingTimes, AreMillisecondsOrUtc) {
    // Both spellings of one moment stand here: 20818 days of 86400 s and 4 h 20 min make
    // 1798690800 s, so 1798690800000 ms. The row for 2000-03-01 holds only if 2000 is counted as a
    // leap year; without its 29 February the result would be a day, 86400000 ms, less.
    const TimeCase cases[] = {
        {"1798690800000", 1798690800000},
        {"0", 0},
        {"2026-12-31T04:20:00Z", 1798690800000},
        {"2026-12-31T04:20:00.123Z", 1798690800123},
        {"2024-02-29T23:59:59Z", 1709251199000},  // a leap day
        {"2000-03-01T00:00:00Z", 951868800000},
        {"1970-01-01T00:00:00Z", 0},
        {"2023-02-29T00:00:00Z", -1},  // no leap day that year
        {"2026-13-01T00:00:00Z", -1},
        {"2026-12-31T24:00:00Z", -1},
        {"2026-12-31T04:60:00Z", -1},
        {"2026-12-31T04:20:00", -1},        // no zone: not UTC for sure
        {"2026-12-31T04:20:00+01:00", -1},  // another zone
        {"2026-12-31 04:20:00Z", -1},
        {"2026-12-31T04:20:00.1Z", -1},
        {"1969-12-31T23:59:59Z", -1},
        {"-5", -1},
        {"", -1},
        {"12a", -1},
        {"9999999999999999", -1},  // beyond any time a clip is of
    };
    for (const TimeCase& c : cases) {
        const std::optional<int64_t> ms = readlistingtime(c.text);
        if (c.ms < 0) {
            EXPECT_FALSE(ms.has_value()) << c.text;
        } else {
            // Comparing optionals, not the value inside, makes a wrongly refused text fail with
            // its name instead of reading an empty optional.
            EXPECT_EQ(ms, std::optional<int64_t>(c.ms)) << c.text;
        }
    }
}

struct QueryCase {
    const char* name;
    const char* target;
    bool read;
    // The three numbers are compared only when the target is read; in refusal rows their zeros are
    // fillers.
    int64_t afterms;
    int64_t beforems;
    int limit;
    const char* problem;  // the start of the line for a refusal
};

class ListingQueries : public testing::TestWithParam<QueryCase> {};

TEST_P(ListingQueries, ReadWhatTheyAskForOrSayWhyNot) {
    const QueryCase& c = GetParam();
    // Fresh for each case, so a key the target leaves out shows its default: after 0, before
    // INT64_MAX, limit 50.
    StoreQuery query;
    std::string problem;
    EXPECT_EQ(readlistingquery(c.target, &query, &problem), c.read) << problem;
    if (c.read) {
        EXPECT_EQ(query.afterms, c.afterms);
        EXPECT_EQ(query.beforems, c.beforems);
        EXPECT_EQ(query.limit, c.limit);
        EXPECT_EQ(problem, "");
    } else {
        // rfind from position 0 can match only at the start, so this is a prefix check: the line
        // must open with the key at fault.
        EXPECT_EQ(problem.rfind(c.problem, 0), 0u) << problem;
        // The refusal has to stay on a single line.
        EXPECT_EQ(problem.find('\n'), std::string::npos);
    }
}

// The escapes are undone before the time is read: ".5%30%30Z" becomes ".500Z", which adds 500 ms,
// whereas a fraction of one digit is refused. Limits from 1 to 500 pass, with 0 and 501 just
// outside. A bare "after" counts as given with an empty value and is refused, but unknown keys
// such as "t" and "x" are skipped. The last argument names each case; gtest needs those names
// unique and made of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Targets, ListingQueries,
    testing::Values(
        QueryCase{"None", "/events.json", true, 0, INT64_MAX, 50, ""},
        QueryCase{"EmptyQuery", "/events.json?", true, 0, INT64_MAX, 50, ""},
        QueryCase{"Between", "/events.json?after=1000&before=2000&limit=10", true, 1000, 2000, 10,
                  ""},
        QueryCase{"UtcTimes", "/events.json?before=2026-12-31T04:20:00Z", true, 0, 1798690800000,
                  50, ""},
        QueryCase{"EncodedUtcTimes", "/events.json?after=2026-12-31T04%3A20%3A00.5%30%30Z", true,
                  1798690800500, INT64_MAX, 50, ""},
        QueryCase{"OtherKeysPassedOver", "/events.json?t=5&x&limit=3", true, 0, INT64_MAX, 3, ""},
        QueryCase{"TheMostThatMayBeAsked", "/events.json?limit=500", true, 0, INT64_MAX, 500, ""},
        QueryCase{"TooMany", "/events.json?limit=501", false, 0, 0, 0, "limit= "},
        QueryCase{"NoneAtAll", "/events.json?limit=0", false, 0, 0, 0, "limit= "},
        QueryCase{"NegativeLimit", "/events.json?limit=-1", false, 0, 0, 0, "limit= "},
        QueryCase{"EmptyLimit", "/events.json?limit=", false, 0, 0, 0, "limit= "},
        QueryCase{"BadTime", "/events.json?before=yesterday", false, 0, 0, 0, "before= "},
        QueryCase{"EmptyTime", "/events.json?after", false, 0, 0, 0, "after= "},
        QueryCase{"BrokenEscape", "/events.json?after=12%3", false, 0, 0, 0, "after= "}),
    [](const testing::TestParamInfo<QueryCase>& info) { return info.param.name; });

// The last item's time becomes the next page's before=, while the query's own limit and lower
// bound are carried over, so that following pages stay within what was first asked.
TEST(ListingPages, FollowOnBeforeTheLastItemKeepingTheRest) {
    StoreQuery query;
    query.limit = 2;
    // With afterms untouched, the path has no after= at all.
    EXPECT_EQ(nextpage("/cam/door/events.json", query, 1500),
              "/cam/door/events.json?before=1500&limit=2");
    query.afterms = 1000;
    EXPECT_EQ(nextpage("/cam/door/events.json", query, 1500),
              "/cam/door/events.json?before=1500&after=1000&limit=2");
}

// Compares whole documents, so key order, spacing and line breaks count as well as values.
TEST(ListingDocuments, TellOfEachItemAsTheLiveEventsDoAndOfTheNextPage) {
    StoredEvent done;
    done.id = 7;
    done.camera = "door";
    done.startms = 1798690800123;
    done.endms = 1798690805000;
    done.peakshare = 0.25;
    // Binary fractions with at most four decimals, so the four digits printed are exact and no
    // rounding can upset the comparison.
    done.peakbox = {0.5, 0.25, 0.125, 0.0625};
    done.picture = true;
    done.clip = true;
    StoredEvent underway = done;
    underway.id = 8;
    // An end of 0 marks an event still under way: its state is "start" and its end null, not a
    // date in 1970.
    underway.endms = 0;
    // Without a clip the "clip" key is left out altogether, while the picture's path stays.
    underway.clip = false;
    // Items come out in the order given, and the next page's path is copied in as it stands.
    EXPECT_EQ(eventlistjson({underway, done}, "/cam/door/events.json?before=1&limit=2"),
              "{\"events\": [\n"
              "  {\"id\": 8, \"camera\": \"door\", \"state\": \"start\", "
              "\"start\": \"2026-12-31T04:20:00.123Z\", \"end\": null, \"share\": 0.2500, "
              "\"box\": {\"x\": 0.5000, \"y\": 0.2500, \"width\": 0.1250, \"height\": 0.0625}, "
              "\"picture\": \"/cam/door/events/8.jpg\"},\n"
              "  {\"id\": 7, \"camera\": \"door\", \"state\": \"end\", "
              "\"start\": \"2026-12-31T04:20:00.123Z\", \"end\": \"2026-12-31T04:20:05.000Z\", "
              "\"share\": 0.2500, "
              "\"box\": {\"x\": 0.5000, \"y\": 0.2500, \"width\": 0.1250, \"height\": 0.0625}, "
              "\"picture\": \"/cam/door/events/7.jpg\", \"clip\": \"/cam/door/events/7.mp4\"}],\n"
              " \"next\": \"/cam/door/events.json?before=1&limit=2\"}\n");
    // An empty path gives a null next, which tells a client that there are no more pages.
    EXPECT_EQ(eventlistjson({}, ""), "{\"events\": [],\n \"next\": null}\n");

    StoredSegment segment;
    segment.id = 3;
    segment.camera = "yard";
    segment.startms = 1798690800000;
    // 300000 ms after the start, hence 04:25 against 04:20.
    segment.endms = 1798691100000;
    segment.bytes = 123456;
    segment.done = true;
    // The clip's path carries the segment's id, 3, not its start time, though the recording tests
    // find the file on disk under its startms.
    EXPECT_EQ(segmentlistjson({segment}, ""),
              "{\"segments\": [\n"
              "  {\"id\": 3, \"camera\": \"yard\", \"start\": \"2026-12-31T04:20:00.000Z\", "
              "\"end\": \"2026-12-31T04:25:00.000Z\", \"bytes\": 123456, \"done\": true, "
              "\"clip\": \"/cam/yard/segments/3.mp4\"}],\n"
              " \"next\": null}\n");
}

}  // namespace
