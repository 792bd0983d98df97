// The run-up of a camera's clips: which messages it keeps within its window and its bound of
// bytes, and that the pictures it rebuilds from them are those the stream left, whatever was
// folded into the picture before them (keyframes, deltas, another size).
#include "hub/runup.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/picture.h"
#include "tests/support/messages.h"

namespace {

// One message of a case's stream: a keyframe of a pattern, or a delta that paints a few pixels,
// of a width x height picture, received at `ms`.
struct Step {
    bool keyframe;
    int64_t ms;
    int width;
    int height;
};

Step K(int64_t ms, int width = 32, int height = 16) {
    return {true, ms, width, height};
}
Step D(int64_t ms, int width = 32, int height = 16) {
    return {false, ms, width, height};
}

// Steps `D` every 100 ms from `from` to `to`.
std::vector<Step> deltas(int64_t from, int64_t to, int width = 32, int height = 16) {
    std::vector<Step> steps;
    for (int64_t ms = from; ms <= to; ms += 100) {
        steps.push_back(D(ms, width, height));
    }
    return steps;
}

std::vector<Step> operator+(std::vector<Step> a, const std::vector<Step>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

constexpr int kDeltaPixels = 4;
// What one delta message of the cases holds in memory.
constexpr int64_t kDeltaHeld =
    kFrameHeaderSize + kDeltaPixels * kPixelRecordSize + kFrameOverheadBytes;

FramePtr messageof(const Step& step, int n) {
    auto frame = std::make_shared<Frame>();
    frame->keyframe = step.keyframe;
    if (step.keyframe) {
        frame->message = keyframemessage(jpegof(patternpicture(step.width, step.height, n)));
    } else {
        std::vector<ChangedPixel> pixels;
        for (int i = 0; i < kDeltaPixels; ++i) {
            pixels.push_back({(n * 7 + i * 3) % step.width, (n + i) % step.height,
                              cv::Vec3b(static_cast<uint8_t>(n * 11), static_cast<uint8_t>(i * 60),
                                        static_cast<uint8_t>(255 - n))});
        }
        frame->message = deltamessage(step.width, step.height, pixels);
    }
    frame->message.shrink_to_fit();
    frame->width = step.width;
    frame->height = step.height;
    return frame;
}

struct RunupCase {
    const char* name;
    std::vector<Step> steps;
    int64_t windowms;
    int64_t maxbytes;
    int64_t fromms;
    std::vector<int64_t> replayed;  // the times of the pictures rebuilt
    uint64_t shortened;
    int64_t firstkept = -1;  // the oldest message kept, when not the first picture replayed
    int64_t holdms = 0;      // how long deltas out of the window wait for the next keyframe
};

class RunupOf : public testing::TestWithParam<RunupCase> {};

TEST_P(RunupOf, KeepsItsWindowAndRebuildsThePicturesTheStreamLeft) {
    const RunupCase& c = GetParam();
    RunupBuffer runup(c.windowms, c.maxbytes, c.holdms);
    FrameReceiver straight;  // every message applied, as the upstream does
    std::vector<cv::Mat> expected;
    for (size_t n = 0; n < c.steps.size(); ++n) {
        const FramePtr frame = messageof(c.steps[n], static_cast<int>(n));
        ASSERT_TRUE(applymessage(*frame, straight));
        expected.push_back(straight.image.clone());
        runup.add(frame, c.steps[n].ms);
    }
    std::vector<int64_t> replayed;
    FrameReceiver rebuilt;
    ASSERT_TRUE(runup.replay(c.fromms, rebuilt, [&](const cv::Mat& picture, int64_t ms) {
        size_t n = 0;
        while (c.steps[n].ms != ms) {
            ++n;
        }
        ASSERT_EQ(picture.size(), expected[n].size()) << "at " << ms;
        EXPECT_EQ(cv::norm(picture, expected[n], cv::NORM_INF), 0) << "at " << ms;
        replayed.push_back(ms);
    }));
    EXPECT_EQ(replayed, c.replayed);
    EXPECT_EQ(runup.shortened(), c.shortened);
    EXPECT_EQ(runup.firstms(), c.firstkept < 0 ? c.replayed.front() : c.firstkept);
    // The receiver goes on from the newest picture, as a clip's live messages need.
    EXPECT_EQ(cv::norm(rebuilt.image, expected.back(), cv::NORM_INF), 0);
}

constexpr int64_t kUnbounded = int64_t{1} << 40;

INSTANTIATE_TEST_SUITE_P(
    Streams, RunupOf,
    testing::Values(
        RunupCase{"EveryMessageInTheWindow",
                  {K(0), D(100), D(200), D(300)},
                  1000,
                  kUnbounded,
                  0,
                  {0, 100, 200, 300},
                  0},
        // A still scene's keyframe is long gone: the picture before the window is rebuilt from it
        // and the deltas that followed.
        RunupCase{"OlderMessagesFoldIntoThePictureBefore",
                  std::vector<Step>{K(0)} + deltas(100, 2000),
                  500,
                  kUnbounded,
                  1500,
                  {1500, 1600, 1700, 1800, 1900, 2000},
                  0},
        RunupCase{"AStartBeforeTheWindowGetsItsOldest",
                  std::vector<Step>{K(0)} + deltas(100, 2000),
                  500,
                  kUnbounded,
                  0,
                  {1500, 1600, 1700, 1800, 1900, 2000},
                  0},
        RunupCase{"AStartInsideTheWindowSkipsThePicturesBefore",
                  std::vector<Step>{K(0)} + deltas(100, 2000),
                  500,
                  kUnbounded,
                  1750,
                  {1800, 1900, 2000},
                  0,
                  1500},
        RunupCase{"AKeyframeFirstNeedsNothingBefore",
                  std::vector<Step>{K(0)} + deltas(100, 1500) + std::vector<Step>{K(1600)} +
                      deltas(1700, 2000),
                  400,
                  kUnbounded,
                  0,
                  {1600, 1700, 1800, 1900, 2000},
                  0},
        // Deltas out of the window wait for the next keyframe rather than decode the one before
        // them, for their while; then the keyframe is decoded and they are folded.
        RunupCase{"DeltasOutOfTheWindowWaitForTheNextKeyframe",
                  std::vector<Step>{K(0)} + deltas(100, 2000),
                  500,
                  kUnbounded,
                  1500,
                  {1500, 1600, 1700, 1800, 1900, 2000},
                  0,
                  100,
                  10000},
        RunupCase{"TheNextKeyframeOutOfTheWindowLetsAllBeforeItGo",
                  std::vector<Step>{K(0)} + deltas(100, 1500) + std::vector<Step>{K(1600)} +
                      deltas(1700, 2000),
                  300,
                  kUnbounded,
                  0,
                  {1700, 1800, 1900, 2000},
                  0,
                  -1,
                  10000},
        RunupCase{"DeltasThatWaitedTheirWhileAreFolded",
                  std::vector<Step>{K(0)} + deltas(100, 2000),
                  500,
                  kUnbounded,
                  1500,
                  {1500, 1600, 1700, 1800, 1900, 2000},
                  0,
                  -1,
                  1000},
        RunupCase{"KeyframesInARowKeepTheLast",
                  {K(0), K(100), K(200), D(300), D(400)},
                  150,
                  kUnbounded,
                  0,
                  {300, 400},
                  0},
        // Past the bound the oldest go first, whatever the window, and each is counted.
        RunupCase{"TheBytesBoundShortensItOldestFirst",
                  std::vector<Step>{K(0)} + deltas(100, 1000),
                  10000,
                  3 * kDeltaHeld,
                  0,
                  {800, 900, 1000},
                  8},
        RunupCase{"TheNewestStaysHoweverLarge", {D(0), D(100), K(200)}, 10000, 1, 0, {200}, 2},
        RunupCase{"ASizeChangeInTheWindow",
                  {K(0), D(100), D(200), K(300, 16, 8), D(400, 16, 8)},
                  250,
                  kUnbounded,
                  0,
                  {200, 300, 400},
                  0},
        RunupCase{"ASizeChangeFoldedAway",
                  {K(0), D(100), D(200), K(300, 16, 8), D(400, 16, 8), D(500, 16, 8)},
                  150,
                  kUnbounded,
                  0,
                  {400, 500},
                  0},
        // A delta of another size starts a blank picture of that size, as the reader makes one.
        RunupCase{"ADeltaOfAnotherSizeFoldedAway",
                  {K(0), D(100), D(200, 24, 12), D(300, 24, 12), D(400, 24, 12)},
                  150,
                  kUnbounded,
                  0,
                  {300, 400},
                  0}),
    [](const testing::TestParamInfo<RunupCase>& info) { return std::string(info.param.name); });

TEST(RunupOf, NothingToReplayBeforeAnyMessage) {
    RunupBuffer runup(1000, kUnbounded, 0);
    FrameReceiver receiver;
    EXPECT_FALSE(runup.replay(0, receiver, [](const cv::Mat&, int64_t) { FAIL(); }));
}

}  // namespace
