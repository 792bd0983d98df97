// What retention removes: the oldest events and segments past the bounds by age and by size.
#include "hub/retention.h"

#include <algorithm>
#include <cmath>

namespace {

// Sorts the items by start, sums their bytes, then walks them once, picking those too old or met
// while the running total is still over the bound.
constexpr double kMillisecondsPerDay = 24.0 * 3600 * 1000;

}  // namespace

std::vector<RetainedItem> pastretention(std::vector<RetainedItem> items,
                                        const RetentionSettings& retention, int64_t nowms) {
    std::sort(items.begin(), items.end(), [](const RetainedItem& a, const RetainedItem& b) {
        return a.startms != b.startms ? a.startms < b.startms : a.id < b.id;
    });
    int64_t total = 0;
    for (const RetainedItem& item : items) {
        total += item.bytes;
    }
    // Without an age bound nothing is less than INT64_MIN, so no item counts as too old.
    const int64_t oldestkept =
        retention.keepdays > 0
            ? nowms - static_cast<int64_t>(std::llround(retention.keepdays * kMillisecondsPerDay))
            : INT64_MIN;
    std::vector<RetainedItem> going;
    for (const RetainedItem& item : items) {
        if (item.underway) {
            continue;
        }
        // The later of the two times, so an endms still at 0 does not make a recent item look old.
        const bool tooold = std::max(item.startms, item.endms) < oldestkept;
        const bool toobig = retention.keepbytes > 0 && total > retention.keepbytes;
        if (tooold || toobig) {
            going.push_back(item);
            // Removals by age lower the total too: of 50, 40 and 30 bytes under a bound of 80,
            // dropping the first leaves 70, and the others stay.
            total -= item.bytes;
        }
    }
    return going;
}
