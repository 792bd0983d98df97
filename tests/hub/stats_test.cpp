// /metrics of several cameras: each camera's series under its label, the hub's own once.
#include "hub/stats.h"

#include <gtest/gtest.h>

namespace {

// Counts matches that may overlap, because the search resumes one character after the last hit:
// "aa" is found twice in "aaa". A duplicated series therefore gives 2 where the test wants 1,
// which a plain find() would not show.
size_t occurrences(const std::string& text, const std::string& part) {
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        ++count;
    }
    return count;
}

TEST(Metrics, LabelEachCamerasSeriesAndGiveTheHubsOwnOnce) {
    StatsSnapshot hub;
    hub.failed[FailKind::kWrite] = 4;
    StatsSnapshot door;
    door.camera = "door";
    door.state = UpstreamState::kStreaming;
    door.viewers[ViewerKind::kMjpeg] = 2;
    door.eventsstarted = 3;
    door.motion = true;
    // Leaves its state, viewers and motion unset, so the samples for yard also pin the defaults:
    // connecting, 0 viewers of a kind and motion 0 are still written out.
    StatsSnapshot yard;
    yard.camera = "yard";
    yard.reconnects = 3;
    yard.jpegencodes = 5;
    const std::string metrics = rendermetrics(hub, {door, yard});
    for (const char* sample : {
             "orrelinhub_upstream_state{camera=\"door\",state=\"streaming\"} 1\n",
             "orrelinhub_upstream_state{camera=\"yard\",state=\"connecting\"} 1\n",
             "orrelinhub_upstream_reconnects_total{camera=\"yard\"} 3\n",
             "orrelinhub_viewers{camera=\"door\",kind=\"mjpeg\"} 2\n",
             "orrelinhub_viewers{camera=\"yard\",kind=\"rtsp\"} 0\n",
             "orrelinhub_jpeg_encodes_total{camera=\"yard\"} 5\n",
             "orrelinhub_events_total{camera=\"door\"} 3\n",
             "orrelinhub_motion{camera=\"door\"} 1\n",
             "orrelinhub_motion{camera=\"yard\"} 0\n",
             "orrelinhub_viewers{camera=\"yard\",kind=\"events\"} 0\n",
             "orrelinhub_failed_total{kind=\"writes\"} 4\n",
             "orrelinhub_dropped_hashes_total 0\n",
         }) {
        // Each sample ends in its newline, so the whole value must match: a count of 20 does not
        // pass for 2. Exactly one hit rules out both a missing and a repeated series.
        EXPECT_EQ(occurrences(metrics, sample), 1u) << sample << metrics;
    }
    // Prometheus takes one TYPE line a metric, whatever the number of cameras.
    EXPECT_EQ(occurrences(metrics, "# TYPE orrelinhub_viewers gauge\n"), 1u);
    // Without a camera to show, the hub's own series remain.
    const std::string none = rendermetrics(hub, {});
    // With an empty list not even a zero-valued series may carry a camera label.
    EXPECT_EQ(none.find("camera="), std::string::npos);
    EXPECT_NE(none.find("orrelinhub_failed_total{kind=\"writes\"} 4\n"), std::string::npos);
}

}  // namespace
