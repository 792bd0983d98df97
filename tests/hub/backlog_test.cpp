// What a WebSocket or relay viewer is sent on joining and while it falls behind, over runs of
// keyframes and deltas of given sizes.
#include "hub/backlog.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// A frame message of `bytes` bytes, a keyframe when `keyframe`.
FramePtr message(uint64_t sequence, bool keyframe, size_t bytes) {
    auto frame = std::make_shared<Frame>();
    frame->sequence = sequence;
    frame->keyframe = keyframe;
    frame->message.assign(bytes, 0);
    return frame;
}

// Frames written as "K100 D20 D30": kind and size in bytes, numbered from 1. The size is the
// message's, or with `held` what the frame holds in memory (kFrameOverheadBytes or more).
std::vector<FramePtr> frames(const std::string& text, bool held = false) {
    std::vector<FramePtr> out;
    size_t at = 0;
    while (at < text.size()) {
        const size_t end = std::min(text.find(' ', at), text.size());
        const size_t bytes = std::stoul(text.substr(at + 1, end - at - 1));
        out.push_back(message(out.size() + 1, text[at] == 'K',
                              held ? bytes - static_cast<size_t>(kFrameOverheadBytes) : bytes));
        at = end + 1;
    }
    return out;
}

// Messages written as "1 2 3k": the frame numbers, "k" after one sent as a keyframe of its picture.
std::string written(const std::vector<Outgoing>& messages) {
    std::string out;
    for (const Outgoing& next : messages) {
        out += (out.empty() ? "" : " ") + std::to_string(next.frame->sequence) +
               (next.askeyframe ? "k" : "");
    }
    return out;
}

struct JoinCase {
    const char* name;
    const char* frames;  // sizes as held in memory
    const char* plan;    // what a viewer joining after the last frame is sent
};

class JoinPlan : public testing::TestWithParam<JoinCase> {};

TEST_P(JoinPlan, RebuildsTheCurrentPictureWithTheFewestBytes) {
    JoinBacklog backlog;
    const std::vector<FramePtr> all = frames(GetParam().frames, true);
    for (const FramePtr& frame : all) {
        backlog.add(frame);
    }
    EXPECT_EQ(written(backlog.plan(all.empty() ? nullptr : all.back())), GetParam().plan);
}

INSTANTIATE_TEST_SUITE_P(
    Runs, JoinPlan,
    testing::Values(
        JoinCase{"NothingYet", "", ""}, JoinCase{"KeyframeAlone", "K1000", "1"},
        JoinCase{"KeyframeAndDeltas", "K1000 D200 D300", "1 2 3"},
        JoinCase{"DeltasWeighingTheKeyframeExactly", "K1000 D500 D500", "1 2 3"},
        JoinCase{"DeltasOutweighingTheKeyframe", "K1000 D500 D501", "3k"},
        JoinCase{"OutweighedThenMoreDeltas", "K1000 D900 D200 D120", "4k"},
        JoinCase{"NewKeyframeStartsAgain", "K1000 D900 D200 K800 D120", "4 5"},
        JoinCase{"DeltasBeforeAnyKeyframe", "D200 D300", "2k"},
        JoinCase{"EmptyDeltasAfterAKeyframe", "K1000 D124 D124 D124", "1 2 3 4"},
        // Two 19-byte deltas weigh less than a 100-byte keyframe in message bytes, but hold more.
        JoinCase{"OnePixelDeltasWeighedByWhatTheyHold", "K212 D131 D131", "3k"}),
    [](const testing::TestParamInfo<JoinCase>& info) { return info.param.name; });

struct QueueCase {
    const char* name;
    const char* start;   // the join plan's frames, all sent as they came
    const char* pushed;  // frames from upstream while the viewer sends nothing
    int64_t keyframebytes;
    const char* queued;  // what it is then sent, in order
    uint64_t skipped;
};

class SlowViewer : public testing::TestWithParam<QueueCase> {};

TEST_P(SlowViewer, IsSentTheNewestPictureNeverAGrowingQueue) {
    const QueueCase& c = GetParam();
    std::vector<Outgoing> start;
    for (const FramePtr& frame : frames(c.start)) {
        start.push_back(Outgoing{frame, false});
    }
    ViewerQueue queue(start);
    std::vector<FramePtr> pushed = frames(c.pushed);
    for (const FramePtr& frame : pushed) {
        // Numbered after the start's frames.
        std::const_pointer_cast<Frame>(frame)->sequence += start.size();
        queue.push(frame, c.keyframebytes);
    }
    std::vector<Outgoing> sent;
    while (!queue.empty()) {
        sent.push_back(queue.pop());
    }
    EXPECT_EQ(written(sent), c.queued);
    EXPECT_EQ(queue.skipped(), c.skipped);
}

INSTANTIATE_TEST_SUITE_P(
    Runs, SlowViewer,
    testing::Values(QueueCase{"KeepingUp", "K100", "D20", 100, "1 2", 0},
                    QueueCase{"StartIsNeverCutShort", "K100 D90", "D5", 100, "1 2 3", 0},
                    QueueCase{"KeyframeReplacesEverythingQueued", "K100", "D20 D20 K90", 100, "4",
                              3},
                    QueueCase{"DeltasOutweighingAKeyframe", "", "D60 D50", 100, "2k", 1},
                    QueueCase{"DeltasWeighingAKeyframeExactly", "", "D60 D40", 100, "1 2", 0},
                    QueueCase{"TwelveDeltasBehind", "", "D1 D1 D1 D1 D1 D1 D1 D1 D1 D1 D1 D1", 100,
                              "1 2 3 4 5 6 7 8 9 10 11 12", 0},
                    QueueCase{"ThirteenDeltasBehind", "", "D1 D1 D1 D1 D1 D1 D1 D1 D1 D1 D1 D1 D1",
                              100, "13k", 12},
                    QueueCase{"NoKeyframeYetNoByteBound", "", "D500 D500", 0, "1 2", 0},
                    QueueCase{"DeltasAfterAMadeKeyframe", "", "D60 D50 D20", 100, "2k 3", 1}),
    [](const testing::TestParamInfo<QueueCase>& info) { return info.param.name; });

}  // namespace
