// Frames into the server's picture: layout kept whatever the source delivers, sources that end
// start again without leaving anything open behind, and sources that cannot be opened.
#include "server/capture.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/videoio.hpp>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "common/picture.h"
#include "common/result.h"
#include "tests/support/loopback.h"
#include "tests/support/process.h"

namespace {

// One delivered frame and what the server's picture must look like after it.
struct StoreCase {
    std::string name;
    std::function<cv::Mat()> captured;
    cv::Size expected;  // size of the picture afterwards
    cv::Vec3b pixel;    // its pixel at (0, 0)
};

void PrintTo(const StoreCase& c, std::ostream* out) {
    *out << c.name;
}

// A 5 x 3 picture, as the first frame: rows padded to 16 bytes.
cv::Mat firstframe() {
    cv::Mat frame;
    EXPECT_TRUE(storeframe(cv::Mat(3, 5, CV_8UC3, cv::Scalar(1, 2, 3)), frame));
    return frame;
}

std::vector<StoreCase> storecases() {
    return {
        {"SameSizeBgr",
         [] { return cv::Mat(3, 5, CV_8UC3, cv::Scalar(10, 20, 30)); },
         {5, 3},
         {10, 20, 30}},
        {"LargerFrameIsScaledIntoTheFirstSize",
         [] { return cv::Mat(30, 50, CV_8UC3, cv::Scalar(10, 20, 30)); },
         {5, 3},
         {10, 20, 30}},
        {"SmallerFrameIsScaledIntoTheFirstSize",
         [] { return cv::Mat(1, 2, CV_8UC3, cv::Scalar(10, 20, 30)); },
         {5, 3},
         {10, 20, 30}},
        {"GreyIsConverted",
         [] { return cv::Mat(3, 5, CV_8UC1, cv::Scalar(77)); },
         {5, 3},
         {77, 77, 77}},
        {"BgraIsConverted",
         [] { return cv::Mat(3, 5, CV_8UC4, cv::Scalar(10, 20, 30, 40)); },
         {5, 3},
         {10, 20, 30}},
        {"SixteenBitIsConverted",
         [] { return cv::Mat(3, 5, CV_16UC3, cv::Scalar(2560, 5120, 7680)); },
         {5, 3},
         {10, 20, 30}},
        {"SixteenBitLevelsRoundToTheNearestEightBitLevel",
         [] { return cv::Mat(3, 5, CV_16UC3, cv::Scalar(200 * 257, 129 * 257, 65535)); },
         {5, 3},
         {200, 129, 255}},
        {"GreySixteenBitOfAnotherSize",
         [] { return cv::Mat(7, 9, CV_16UC1, cv::Scalar(25600)); },
         {5, 3},
         {100, 100, 100}},
    };
}

class StoreFrame : public testing::TestWithParam<StoreCase> {};

TEST_P(StoreFrame, KeepsTheFirstFramesSizeAndLayoutInPlace) {
    cv::Mat frame = firstframe();
    const uchar* memory = frame.data;
    ASSERT_TRUE(storeframe(GetParam().captured(), frame));
    EXPECT_TRUE(haspicturelayout(frame));
    EXPECT_EQ(frame.size(), GetParam().expected);
    EXPECT_EQ(frame.data, memory) << "written into the same picture, not a new one";
    EXPECT_EQ(frame.at<cv::Vec3b>(0, 0), GetParam().pixel);
    EXPECT_EQ(frame.at<cv::Vec3b>(2, 4), GetParam().pixel);
}

INSTANTIATE_TEST_SUITE_P(Cases, StoreFrame, testing::ValuesIn(storecases()),
                         [](const testing::TestParamInfo<StoreCase>& info) {
                             return info.param.name;
                         });

TEST(StoreFrameRefuses, EmptyAndUnconvertibleFramesLeaveThePictureAsItWas) {
    for (const cv::Mat& refused : {cv::Mat(), cv::Mat(3, 5, CV_8UC2, cv::Scalar(9, 9))}) {
        cv::Mat frame = firstframe();
        EXPECT_FALSE(storeframe(refused, frame));
        EXPECT_EQ(frame.at<cv::Vec3b>(1, 1), cv::Vec3b(1, 2, 3));
    }
    cv::Mat none;
    EXPECT_FALSE(storeframe(cv::Mat(), none));
    EXPECT_TRUE(none.empty());
}

TEST(StoreFrameFirst, AFrameBeyondThePictureLimitIsScaledDownToFit) {
    cv::Mat frame;
    ASSERT_TRUE(storeframe(cv::Mat(10, 2 * kMaxPictureSide, CV_8UC3, cv::Scalar(5, 6, 7)), frame));
    EXPECT_EQ(frame.size(), cv::Size(kMaxPictureSide, 5));
    EXPECT_TRUE(haspicturelayout(frame));
}

// A source named in ORRELIN_SOURCE for the length of one test.
class NamedSource : public testing::Test {
  protected:
    void TearDown() override { unsetenv("ORRELIN_SOURCE"); }
    int open(const std::string& location) {
        setenv("ORRELIN_SOURCE", location.c_str(), 1);
        ServerConfig config{};
        config.width = 640;
        config.height = 480;
        testing::internal::CaptureStdout();
        const int result = opensource(source, config);
        printed = testing::internal::GetCapturedStdout();
        return result;
    }
    TempDir dir;
    FrameSource source;
    std::string printed;
};

TEST_F(NamedSource, ASequenceThatEndsStartsAgainFromItsFirstFrame) {
    const std::vector<uint8_t> shades = {30, 90, 150};
    for (size_t i = 0; i < shades.size(); ++i) {
        ASSERT_TRUE(cv::imwrite(dir.path() + cv::format("/%04zu.png", i),
                                cv::Mat(6, 10, CV_8UC3, cv::Scalar::all(shades[i]))));
    }
    ASSERT_EQ(open(dir.path() + "/%04d.png"), kSuccess);
    cv::Mat frame;
    for (size_t i = 0; i < 2 * shades.size() + 1; ++i) {
        ASSERT_EQ(captureframe(source, frame), kSuccess) << "capture " << i;
        EXPECT_EQ(frame.at<cv::Vec3b>(3, 5), cv::Vec3b::all(shades[i % shades.size()]))
            << "capture " << i;
    }
}

TEST_F(NamedSource, FramesOfThePicturesSizeGoStraightIntoIt) {
    // 8 pixels a row fill whole 4-byte words: the picture's rows lie back to back as a source's
    // do, and every frame after the first is written into the picture itself.
    const std::vector<uint8_t> shades = {30, 90, 150, 210};
    for (size_t i = 0; i < shades.size(); ++i) {
        ASSERT_TRUE(cv::imwrite(dir.path() + cv::format("/%04zu.png", i),
                                cv::Mat(6, 8, CV_8UC3, cv::Scalar::all(shades[i]))));
    }
    ASSERT_EQ(open(dir.path() + "/%04d.png"), kSuccess);
    cv::Mat frame;
    ASSERT_EQ(captureframe(source, frame), kSuccess);
    const uchar* memory = frame.data;
    for (size_t i = 1; i < 2 * shades.size() + 1; ++i) {
        ASSERT_EQ(captureframe(source, frame), kSuccess) << "capture " << i;
        EXPECT_TRUE(haspicturelayout(frame) && frame.size() == cv::Size(8, 6)) << "capture " << i;
        EXPECT_EQ(frame.data, memory) << "capture " << i;
        EXPECT_TRUE(source.captured.empty()) << "no frame of the source's own kept, capture " << i;
        EXPECT_EQ(frame.at<cv::Vec3b>(5, 7), cv::Vec3b::all(shades[i % shades.size()]))
            << "capture " << i;
    }
}

TEST_F(NamedSource, APipelineOfTheRequestedSizeWritesIntoThePictureItself) {
    ASSERT_EQ(open("videotestsrc pattern=ball ! video/x-raw,format=BGR,width=640,height=480 ! "
                   "appsink"),
              kSuccess);
    cv::Mat frame;
    ASSERT_EQ(captureframe(source, frame), kSuccess);
    const uchar* memory = frame.data;
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(captureframe(source, frame), kSuccess) << "capture " << i;
        EXPECT_EQ(frame.data, memory);
        EXPECT_TRUE(source.captured.empty()) << "no frame of the source's own is kept";
    }
    EXPECT_GT(cv::norm(frame, cv::NORM_INF), 0);  // the ball and its background were written
}

TEST_F(NamedSource, APipelineOfFixedSizeKeepsItsOwnSize) {
    // Asked for 640 x 480, such a pipeline stops; the source must still deliver its own frames.
    ASSERT_EQ(open("videotestsrc pattern=ball ! video/x-raw,width=32,height=24 ! videoconvert ! "
                   "appsink"),
              kSuccess);
    cv::Mat frame;
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(captureframe(source, frame), kSuccess) << "capture " << i;
    }
    EXPECT_EQ(frame.size(), cv::Size(32, 24));
    EXPECT_TRUE(haspicturelayout(frame));
}

TEST_F(NamedSource, RawFramesFromAPipeOfTheRequestedSizeArriveWholeAndInOrder) {
    // Frames that differ at every byte, so that a frame begun at the wrong byte shows.
    std::vector<cv::Mat> frames;
    for (int i = 0; i < 4; ++i) {
        cv::Mat frame(480, 640, CV_8UC3);
        cv::randu(frame, 0, 256);
        frames.push_back(frame);
    }
    int ends[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, ends), 0);
    std::thread writer([&] {
        for (const cv::Mat& frame : frames) {
            const size_t bytes = frame.total() * frame.elemSize();
            for (size_t sent = 0; sent < bytes;) {
                const ssize_t n = send(ends[1], frame.data + sent, bytes - sent, MSG_NOSIGNAL);
                if (n <= 0) {
                    return;  // the reader has gone
                }
                sent += static_cast<size_t>(n);
            }
        }
    });
    ASSERT_EQ(open("fdsrc fd=" + std::to_string(ends[0]) +
                   " ! rawvideoparse width=640 height=480 format=bgr ! appsink"),
              kSuccess)
        << printed;
    cv::Mat frame;
    for (size_t i = 0; i < frames.size(); ++i) {
        ASSERT_EQ(captureframe(source, frame), kSuccess) << "capture " << i;
        EXPECT_EQ(cv::norm(frame, frames[i], cv::NORM_INF), 0) << "frame " << i;
    }
    source.video.release();
    shutdown(ends[0], SHUT_RDWR);
    writer.join();
    close(ends[0]);
    close(ends[1]);
}

// A pipeline of fixed size other than the one requested, which ends after a few frames, and how
// to make what it reads.
struct LoopingCase {
    const char* name;
    int frames;  // frames of one run through the source
    std::string (*pipeline)(const TempDir& dir);
};

void PrintTo(const LoopingCase& c, std::ostream* out) {
    *out << c.name;
}

const LoopingCase kLoopingCases[] = {
    {"OneTestFrame", 1,
     [](const TempDir&) -> std::string {
         return "videotestsrc num-buffers=1 ! video/x-raw,width=32,height=24 ! videoconvert ! "
                "appsink";
     }},
    // A demuxer keeps a thread and the file open for as long as its pipeline lives.
    {"FileThroughADemuxer", 3,
     [](const TempDir& dir) {
         const std::string clip = dir.path() + "/clip.avi";
         cv::VideoWriter writer(clip, cv::CAP_FFMPEG, cv::VideoWriter::fourcc('M', 'J', 'P', 'G'),
                                25, cv::Size(32, 24));
         EXPECT_TRUE(writer.isOpened());
         for (int i = 0; i < 3; ++i) {
             writer.write(cv::Mat(24, 32, CV_8UC3, cv::Scalar::all(60 * i)));
         }
         return "filesrc location=" + clip + " ! avidemux ! jpegdec ! videoconvert ! appsink";
     }},
};

class LoopingPipeline : public NamedSource, public testing::WithParamInterface<LoopingCase> {
  protected:
    // Captures until the source has started again `restarts` times, at about the pace of a
    // session (its key wait): a stopped pipeline left behind keeps its threads for good only when
    // they have had time to run.
    void loop(int restarts) {
        for (int i = 0; i < restarts * GetParam().frames; ++i) {
            ASSERT_EQ(captureframe(source, frame), kSuccess) << "capture " << i;
            std::this_thread::sleep_for(std::chrono::milliseconds(40));
        }
    }
    cv::Mat frame;
};

TEST_P(LoopingPipeline, StartsAgainWithDescriptorsAndThreadsFlat) {
    const std::string pipeline = GetParam().pipeline(dir);
    ASSERT_EQ(open(pipeline), kSuccess) << printed;
    loop(5);  // the source has refused the requested size and settled
    const int files = openfilecount(getpid());
    const int threads = threadcount(getpid());
    loop(40);
    EXPECT_EQ(frame.size(), cv::Size(32, 24));
    EXPECT_EQ(openfilecount(getpid()), files);
    // The capture library's pool may start a thread of its own; a left-behind pipeline adds one
    // or more for each restart.
    EXPECT_LE(threadcount(getpid()), threads + 2);
}

INSTANTIATE_TEST_SUITE_P(Cases, LoopingPipeline, testing::ValuesIn(kLoopingCases),
                         [](const auto& info) { return std::string(info.param.name); });

// One form of a picture's file: its samples' depth and channels.
struct PictureForm {
    const char* name;
    bool sixteenbit;  // each 8-bit level x written as x * 257
    bool colour;      // three channels of different levels; otherwise grey
};

void PrintTo(const PictureForm& c, std::ostream* out) {
    *out << c.name;
}

// A 16 x 16 picture holding every 8-bit level once in each channel: grey, or colour channels
// that run through the levels in different orders.
cv::Mat everylevel(bool colour) {
    cv::Mat picture(16, 16, CV_8UC3);
    for (int level = 0; level < 256; ++level) {
        const int other = colour ? 255 - level : level;
        const int third = colour ? (level * 7 + 85) % 256 : level;
        picture.at<cv::Vec3b>(level / 16, level % 16) = cv::Vec3b(level, other, third);
    }
    return picture;
}

class PictureForms : public NamedSource, public testing::WithParamInterface<PictureForm> {};

TEST_P(PictureForms, GiveThePicturesOwnBytes) {
    const cv::Mat picture = everylevel(GetParam().colour);
    cv::Mat written = picture;
    if (!GetParam().colour) {
        cv::extractChannel(picture, written, 0);
    }
    if (GetParam().sixteenbit) {
        written.convertTo(written, CV_16U, 257);
    }
    ASSERT_TRUE(cv::imwrite(dir.path() + "/0000.png", written));
    ASSERT_EQ(open(dir.path() + "/%04d.png"), kSuccess) << printed;
    cv::Mat frame;
    for (int i = 0; i < 2; ++i) {  // the first picture, and again once the sequence restarts
        ASSERT_EQ(captureframe(source, frame), kSuccess) << "capture " << i;
        ASSERT_EQ(frame.size(), picture.size());
        std::vector<std::string> wrong;
        for (int level = 0; level < 256; ++level) {
            const cv::Vec3b got = frame.at<cv::Vec3b>(level / 16, level % 16);
            const cv::Vec3b want = picture.at<cv::Vec3b>(level / 16, level % 16);
            if (got != want) {
                wrong.push_back(cv::format("%d,%d,%d for %d,%d,%d", got[0], got[1], got[2], want[0],
                                           want[1], want[2]));
            }
        }
        EXPECT_TRUE(wrong.empty()) << wrong.size() << " pixels wrong, first " << wrong.front();
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, PictureForms,
                         testing::Values(PictureForm{"EightBitGrey", false, false},
                                         PictureForm{"SixteenBitGrey", true, false},
                                         PictureForm{"EightBitColour", false, true},
                                         PictureForm{"SixteenBitColour", true, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(NamedSource, AMissingSourceCannotBeOpened) {
    EXPECT_EQ(open(dir.path() + "/missing.avi"), kFailure);
    EXPECT_EQ(printed, "Error opening the webcam.\n");
    EXPECT_FALSE(source.video.isOpened());
}

}  // namespace
