// Motion from the change stream: the cells a message sets in motion, the runs that start and end
// an event, and scripted clips encoded by the real server's encoder and rebuilt by the hub's
// reader, each giving the events it should and no others.
#include "hub/motion.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <opencv2/imgcodecs.hpp>
#include <string>
#include <vector>

#include "common/framereceiver.h"
#include "common/picture.h"
#include "common/result.h"
#include "server/deltaencoder.h"
#include "tests/support/messages.h"
#include "tests/support/scenes.h"
#include "tests/support/testclip.h"

namespace {

// --- One message measured: a 64 x 48 picture has 4 x 3 cells of 16 x 16 pixels. -------------

constexpr int kSmallWidth = 64;
constexpr int kSmallHeight = 48;

// The records of `count` changed pixels of the cell at `column`, `row`, row by row from its top.
Bytes cellrecords(int column, int row, int count) {
    Bytes records;
    for (int i = 0; i < count; ++i) {
        const int x = column * kMotionCellSide + i % kMotionCellSide;
        const int y = row * kMotionCellSide + i / kMotionCellSide;
        const Bytes record = recordbytes(static_cast<int32_t>(pixeloffset(x, y, kSmallWidth)),
                                         cv::Vec3b(255, 255, 255));
        records.insert(records.end(), record.begin(), record.end());
    }
    return records;
}

struct MeasureCase {
    const char* name;
    std::vector<MotionZone> ignore;
    bool keyframe;
    Bytes records;                         // of a delta
    std::function<void(cv::Mat&)> change;  // what a keyframe changed in the picture
    double share;
    PictureBox box;
};

class MotionMeasureOf : public testing::TestWithParam<MeasureCase> {};

TEST_P(MotionMeasureOf, OneMessage) {
    const MeasureCase& c = GetParam();
    MotionDetector detector(MotionSettings{0.005, 3, 5, c.ignore});
    cv::Mat picture = createpicture(kSmallWidth, kSmallHeight);
    picture.setTo(cv::Scalar(100, 100, 100));
    // The first message of a size measures nothing: there is no picture before it.
    const MotionMeasure first = detector.measure(true, Payload{nullptr, 0}, picture);
    EXPECT_EQ(first.share, 0);
    if (c.change) {
        c.change(picture);
    }
    const MotionMeasure measure =
        detector.measure(c.keyframe, Payload{c.records.data(), c.records.size()}, picture);
    EXPECT_NEAR(measure.share, c.share, 1e-9);
    EXPECT_NEAR(measure.box.x, c.box.x, 1e-9);
    EXPECT_NEAR(measure.box.y, c.box.y, 1e-9);
    EXPECT_NEAR(measure.box.width, c.box.width, 1e-9);
    EXPECT_NEAR(measure.box.height, c.box.height, 1e-9);
}

// A rectangle of the small picture painted `levels` above its grey.
std::function<void(cv::Mat&)> brighten(cv::Rect rect, int levels) {
    return [rect, levels](cv::Mat& picture) {
        picture(rect).setTo(cv::Scalar(100 + levels, 100 + levels, 100 + levels));
    };
}

const double kCell = 256.0 / (kSmallWidth * kSmallHeight);  // one whole cell's share

INSTANTIATE_TEST_SUITE_P(
    Cells, MotionMeasureOf,
    testing::Values(
        MeasureCase{"NothingChanged", {}, false, {}, nullptr, 0, {}},
        // One pixel in 8 of a cell puts it in motion; one fewer does not.
        MeasureCase{"ACellFilled",
                    {},
                    false,
                    cellrecords(1, 2, 32),
                    nullptr,
                    kCell,
                    {0.25, 2.0 / 3, 0.25, 1.0 / 3}},
        MeasureCase{"ACellNotQuiteFilled", {}, false, cellrecords(1, 2, 31), nullptr, 0, {}},
        MeasureCase{"TwoCellsApart",
                    {},
                    false,
                    joined({cellrecords(0, 0, 40), cellrecords(3, 1, 256)}),
                    nullptr,
                    2 * kCell,
                    {0, 0, 1, 2.0 / 3}},
        // Records outside the picture are passed over.
        MeasureCase{
            "OffsetsOutsideThePicture",
            {},
            false,
            joined({recordbytes(-3, {}),
                    recordbytes(static_cast<int32_t>(imagesize(kSmallWidth, kSmallHeight)), {}),
                    cellrecords(0, 0, 32)}),
            nullptr,
            kCell,
            {0, 0, 0.25, 1.0 / 3}},
        // The top half of cell (0, 0) ignored: its 8 rows of change are in the zone and count
        // for nothing; the cell's other half is filled by 16 pixels, and the share is of the
        // watched picture alone.
        MeasureCase{"ChangeInAZoneCountsForNothing",
                    {{0, 0, 0.25, 8.0 / 48}},
                    false,
                    cellrecords(0, 0, 128),
                    nullptr,
                    0,
                    {}},
        MeasureCase{"HalfAWatchedCellFilled",
                    {{0, 0, 0.25, 8.0 / 48}},
                    false,
                    cellrecords(0, 0, 128 + 16),
                    nullptr,
                    128.0 / (kSmallWidth * kSmallHeight - 128),
                    {0, 0, 0.25, 1.0 / 3}},
        // A keyframe's cells by their mean colour: 6 levels summed over a whole cell are JPEG's
        // kind of difference; a quarter of a cell 80 levels brighter a channel is a change.
        MeasureCase{"KeyframeFaintlyDifferent", {}, true, {}, brighten({16, 16, 16, 16}, 2), 0, {}},
        MeasureCase{"KeyframeChangedInACell",
                    {},
                    true,
                    {},
                    brighten({16, 16, 8, 8}, 80),
                    kCell,
                    {0.25, 1.0 / 3, 0.25, 1.0 / 3}},
        MeasureCase{"KeyframeChangedInAZone",
                    {{0.25, 1.0 / 3, 0.125, 1.0 / 6}},
                    true,
                    {},
                    brighten({16, 16, 8, 8}, 80),
                    0,
                    {}},
        MeasureCase{
            "KeyframeAllChanged", {}, true, {}, brighten({0, 0, 64, 48}, 20), 1, {0, 0, 1, 1}}),
    [](const testing::TestParamInfo<MeasureCase>& info) { return info.param.name; });

// --- The runs that start and end events. ----------------------------------------------------

struct RunCase {
    const char* name;
    int frames;
    double endseconds;
    // One measure every 100 ms: '#' above the threshold, '=' exactly at it, '.' none.
    const char* shares;
    // What advance() gave for each: 'S' started, 'E' ended, '.' nothing.
    const char* changes;
};

class MotionRun : public testing::TestWithParam<RunCase> {};

TEST_P(MotionRun, StartsAndEnds) {
    const RunCase& c = GetParam();
    MotionDetector detector(MotionSettings{0.005, c.frames, c.endseconds, {}});
    std::string changes;
    for (size_t i = 0; c.shares[i] != '\0'; ++i) {
        MotionMeasure measure;
        measure.share = c.shares[i] == '#' ? 0.01 : c.shares[i] == '=' ? 0.005 : 0;
        switch (detector.advance(measure, static_cast<int64_t>(i) * 100)) {
            case MotionDetector::Change::kStarted:
                changes += 'S';
                break;
            case MotionDetector::Change::kEnded:
                changes += 'E';
                break;
            case MotionDetector::Change::kNone:
                changes += '.';
                break;
        }
    }
    EXPECT_EQ(changes, c.changes) << c.shares;
}

INSTANTIATE_TEST_SUITE_P(
    Runs, MotionRun,
    testing::Values(RunCase{"BrokenRunsStartNothing", 3, 0.5, "##.##.##=##....", "..............."},
                    RunCase{"ThirdInARowStarts", 3, 0.5, "##.###.....", ".....S....E"},
                    RunCase{"MotionWithinTheEndKeepsItGoing", 3, 0.5, "###....#....#.....",
                            "..S..............E"},
                    RunCase{"OneFrameAndNoWait", 1, 0, "#.#..", "SESE."},
                    RunCase{"EndsOnlyWithAMeasure", 2, 0.2, "##.", ".S."}),
    [](const testing::TestParamInfo<RunCase>& info) { return info.param.name; });

// The start is the run's first measure, the end the last with motion, and the peak the largest
// share of the run and the event, not of a run broken before.
TEST(MotionRun, KeepsTheRunsStartTheLastMotionAndThePeak) {
    MotionDetector detector(MotionSettings{0.005, 2, 1, {}});
    const auto at = [&detector](double share, double x, int64_t ms) {
        MotionMeasure measure;
        measure.share = share;
        measure.box = {x, 0, 0.1, 0.1};
        return detector.advance(measure, ms);
    };
    at(0.9, 0.9, 0);  // a run of one, broken
    at(0, 0, 100);
    at(0.02, 0.1, 200);
    EXPECT_TRUE(detector.peaked());
    EXPECT_EQ(at(0.05, 0.2, 300), MotionDetector::Change::kStarted);
    EXPECT_TRUE(detector.peaked());
    at(0.03, 0.3, 400);
    EXPECT_FALSE(detector.peaked());
    at(0, 0, 500);
    EXPECT_TRUE(detector.active());
    EXPECT_EQ(detector.startms(), 200);
    EXPECT_EQ(detector.lastmotionms(), 400);
    EXPECT_DOUBLE_EQ(detector.peakshare(), 0.05);
    EXPECT_DOUBLE_EQ(detector.peakbox().x, 0.2);
    EXPECT_EQ(at(0, 0, 1400), MotionDetector::Change::kEnded);
    EXPECT_FALSE(detector.active());
}

// --- Scripted clips through the real encoder and reader. ------------------------------------

constexpr int kClipFrames = 100;  // 4 seconds at 25 frames a second
constexpr int kFrameMs = 40;
constexpr int kKeyframePeriod = 25;  // the server's periodic keyframe, once a second
constexpr int kServerThreshold = 3;  // the server's default
const std::vector<int> kJpegParams = {cv::IMWRITE_JPEG_QUALITY, 95};

// One event as the detector told it, in frames of the clip.
struct SeenEvent {
    int startframe = 0;  // its run's first frame
    int lastframe = 0;   // its last frame with motion
    double peakshare = 0;
    PictureBox peakbox;
};

struct ClipRun {
    std::vector<SeenEvent> events;
    std::vector<int> forcedkeyframes;  // frames sent as keyframes for being over budget
};

// Makes frame `n` of a scripted clip into *frame.
using ClipScript = std::function<void(int n, cv::Mat* frame)>;

// Streams the clip as OrrelinSrv does (a keyframe first and once a second, deltas between, a
// keyframe instead where a delta would be over budget), rebuilds each message as the hub does and
// feeds it to a detector.
ClipRun runclip(const ClipScript& script, const MotionSettings& settings) {
    MotionDetector detector(settings);
    FrameReceiver receiver;
    ClipRun run;
    cv::Mat frame = createpicture(TestClip::kWidth, TestClip::kHeight);
    cv::Mat previous = createpicture(TestClip::kWidth, TestClip::kHeight);
    cv::Mat nopreview;
    std::vector<uchar> jpegbuffer;
    std::vector<uint8_t> sendbuf(static_cast<size_t>(blocksize(frame)) + kPixelRecordSize);
    const DeltaSettings delta{kServerThreshold, 0, 4};
    for (int n = 0; n <= kClipFrames; ++n) {
        script(n, &frame);
        int size = 0;
        if (n % kKeyframePeriod == 0) {
            size = encodekeyframe(frame, kJpegParams, sendbuf);
        } else {
            EXPECT_EQ(encodedelta(frame, previous, nopreview, delta, kJpegParams, jpegbuffer,
                                  sendbuf, &size),
                      kSuccess);
            if (loadint32le(sendbuf.data()) == kKeyframeMarker) {
                run.forcedkeyframes.push_back(n);
            }
        }
        frame.copyTo(previous);
        size_t read = 0;
        const ReadExactly reader = [&](uint8_t* destination, int count) {
            EXPECT_LE(read + count, static_cast<size_t>(size));
            std::memcpy(destination, sendbuf.data() + read, static_cast<size_t>(count));
            read += static_cast<size_t>(count);
            return kSuccess;
        };
        EXPECT_EQ(receiveframe(reader, receiver), kSuccess);
        const bool keyframe = receiver.header.size == kKeyframeMarker;
        const MotionMeasure measure =
            detector.measure(keyframe, lastpayload(receiver), receiver.image);
        const MotionDetector::Change change = detector.advance(measure, int64_t{n} * kFrameMs);
        if (change == MotionDetector::Change::kStarted) {
            run.events.push_back({static_cast<int>(detector.startms() / kFrameMs), -1, 0, {}});
        } else if (change == MotionDetector::Change::kEnded) {
            SeenEvent& event = run.events.back();
            event.lastframe = static_cast<int>(detector.lastmotionms() / kFrameMs);
            event.peakshare = detector.peakshare();
            event.peakbox = detector.peakbox();
        }
    }
    return run;
}

// The clips' room and the things that happen in it.
const TestClip kStillRoom(ClipScene::kStill);
const TestClip kNoisyRoom(ClipScene::kNoisy);

// Frame `n` of the noisy room without the clips' frame stamp, whose corner changes every frame,
// so that the peak's box is the moving thing's alone.
void unstampedroom(int n, cv::Mat* frame) {
    static const std::vector<cv::Mat> rooms = [] {
        const cv::Mat still = stillpicture(TestClip::kWidth, TestClip::kHeight, 7);
        std::vector<cv::Mat> noisy;
        for (int seed = 0; seed < kKeyframePeriod; ++seed) {
            noisy.push_back(withnoise(still, seed));
        }
        return noisy;
    }();
    rooms[static_cast<size_t>(n) % rooms.size()].copyTo(*frame);
}

// A 64 x 64 red square crossing the noisy room at 8 pixels a frame from frame 20 to 59, then
// standing still where it got to: at 100..476 x 200..264 in all.
void squarecrossing(int n, cv::Mat* frame) {
    unstampedroom(n, frame);
    if (n >= 20) {
        const int x = 100 + 8 * (std::min(n, 59) - 20);
        (*frame)(cv::Rect(x, 200, 64, 64)).setTo(cv::Scalar(40, 40, 200));
    }
}

struct ClipCase {
    const char* name;
    ClipScript script;
    std::vector<MotionZone> ignore;
    std::vector<SeenEvent> events;  // their peaks: at least this share, inside this box
};

class MotionClip : public testing::TestWithParam<ClipCase> {};

TEST_P(MotionClip, GivesItsEventsAndNoOthers) {
    const ClipCase& c = GetParam();
    const ClipRun run = runclip(c.script, MotionSettings{0.005, 3, 1, c.ignore});
    ASSERT_EQ(run.events.size(), c.events.size());
    for (size_t i = 0; i < c.events.size(); ++i) {
        const SeenEvent& seen = run.events[i];
        const SeenEvent& expected = c.events[i];
        EXPECT_EQ(seen.startframe, expected.startframe) << i;
        EXPECT_EQ(seen.lastframe, expected.lastframe) << i;
        EXPECT_GE(seen.peakshare, expected.peakshare) << i;
        const PictureBox& box = seen.peakbox;
        const PictureBox& within = expected.peakbox;
        EXPECT_GE(box.x, within.x - 1e-9) << i;
        EXPECT_GE(box.y, within.y - 1e-9) << i;
        EXPECT_LE(box.x + box.width, within.x + within.width + 1e-9) << i;
        EXPECT_LE(box.y + box.height, within.y + within.height + 1e-9) << i;
    }
    if (std::string(c.name) == "LightSwitchedOn") {
        // Its change went out as keyframes, measured against the picture the hub held.
        EXPECT_EQ(run.forcedkeyframes, (std::vector<int>{20, 21, 22, 23}));
    }
}

// The square's path in fractions of the picture, widened to the cells it touches.
const PictureBox kSquarePath = {96.0 / 640, 192.0 / 480, 384.0 / 640, 80.0 / 480};

INSTANTIATE_TEST_SUITE_P(
    Scripted, MotionClip,
    testing::Values(
        ClipCase{"Still",
                 [](int n, cv::Mat* frame) { kStillRoom.frame(static_cast<uint32_t>(n), frame); },
                 {},
                 {}},
        ClipCase{"CameraNoise",
                 [](int n, cv::Mat* frame) { kNoisyRoom.frame(static_cast<uint32_t>(n), frame); },
                 {},
                 {}},
        // About 1 pixel in 100 passes the server's threshold from one frame to the next.
        ClipCase{"SensorSnow",
                 [](int n, cv::Mat* frame) {
                     static const cv::Mat room =
                         stillpicture(TestClip::kWidth, TestClip::kHeight, 7);
                     withsensorsnow(room, n).copyTo(*frame);
                 },
                 {},
                 {}},
        ClipCase{"MovingObject", squarecrossing, {}, {{20, 59, 0.005, kSquarePath}}},
        ClipCase{"ObjectInAnIgnoredZone", squarecrossing, {{0.1, 0.35, 0.8, 0.25}}, {}},
        // A lamp warming up over four frames, each a whole-picture change that goes out as a
        // keyframe, then lit.
        ClipCase{"LightSwitchedOn",
                 [](int n, cv::Mat* frame) {
                     kStillRoom.frame(static_cast<uint32_t>(n), frame);
                     const int levels = 15 * std::clamp(n - 19, 0, 4);
                     *frame += cv::Scalar(levels, levels, levels);
                 },
                 {},
                 {{20, 23, 0.9, {0, 0, 1, 1}}}},
        // A large square flashed for one frame: two frames of change, one fewer than an event
        // needs, four times over.
        ClipCase{"ShortBlips",
                 [](int n, cv::Mat* frame) {
                     unstampedroom(n, frame);
                     if (n % 20 == 10) {
                         (*frame)(cv::Rect(200, 150, 128, 128)).setTo(cv::Scalar(0, 0, 0));
                     }
                 },
                 {},
                 {}}),
    [](const testing::TestParamInfo<ClipCase>& info) { return info.param.name; });

}  // namespace
