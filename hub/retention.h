// What retention removes: given the stored events and segments, the bounds and the time now, the
// ones that go, oldest first. A pure kernel: the store reads the rows and removes what it names.
#pragma once

#include <cstdint>
#include <vector>

#include "hub/eventstore.h"

// One event or segment as retention weighs it.
struct RetainedItem {
    enum class Kind { kEvent, kSegment };
    Kind kind = Kind::kEvent;
    uint64_t id = 0;
    int64_t startms = 0;
    int64_t endms = 0;      // its last picture; for one under way, as far as it has come
    int64_t bytes = 0;      // its files'
    bool underway = false;  // still being written: never removed, though its bytes count
};

// The items of `items` that go at `nowms` (milliseconds since the Unix epoch), oldest start
// first: those that ended more than `retention.keepdays` before now, then, oldest first, as many
// more as the rest need to hold at most `retention.keepbytes`. An item under way never goes.
std::vector<RetainedItem> pastretention(std::vector<RetainedItem> items,
                                        const RetentionSettings& retention, int64_t nowms);
