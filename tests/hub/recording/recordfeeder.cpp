// The recorder's harness: streams a scripted clip, encoded message by message by the real
// server's encoder, into a CameraRecorder in real time as the hub's upstream thread would, tells
// it of scripted events, and prints what the recorder tells its store (a folder of the harness's
// own), so that tests judge the files with ffprobe and ffmpeg.
//
//   recordfeeder event --folder DIR [--runup S] [--after S] [--before N] [--event N] [--quiet N]
//                      [--events N] [--runup-bytes B] [--first-path P]
//       streams camera "door": the still room for --before frames (30), then the moving ball
//       for --event frames (25), then the room again; an event starts at the ball's first frame,
//       told 2 frames later, and ends at its last, told --quiet frames later (12). --events
//       cycles (1) follow one another. Prints "onset ID STAMP MS" at the ball's first frame,
//       "end ID STAMP MS" at its last and "toldend ID STAMP MS" when the end is told; with
//       --first-path the first clip goes to P (such as /dev/full). Ends once the last clip is
//       done, after "dropped=N shortened=M".
//   recordfeeder continuous --folder DIR --segment S --frames N
//       streams N frames of the moving clip into continuous segments of S seconds.
//   recordfeeder stamps
//       reads raw 640 x 480 BGR frames from standard input and prints "frames=N stamped=M
//       first=STAMP last=STAMP gaps=G": G stamped frames whose stamp is not one after the last.
//
// Every frame is stamped with its number from 1 (tests/support/framestamp.h) and printed as
// "sent STAMP MS" as it goes, MS its time since the Unix epoch, the recorder's own.
// The store's lines: "clippath ID PATH", "clipwritten ID BYTES LASTMS part|done",
// "segmentpath PATH", "segmentwritten PATH BYTES LASTMS part|done", "writefailed PATH WHY".
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <opencv2/imgcodecs.hpp>
#include <string>
#include <vector>

#include "common/picture.h"
#include "common/result.h"
#include "hub/events.h"
#include "hub/recorder.h"
#include "server/deltaencoder.h"
#include "tests/support/framestamp.h"
#include "tests/support/testclip.h"

namespace {

// The value after option `name` in args, or `fallback`.
std::string option(const std::vector<std::string>& args, const std::string& name,
                   const std::string& fallback = "") {
    const auto found = std::find(args.begin(), args.end(), name);
    return found != args.end() && found + 1 != args.end() ? *(found + 1) : fallback;
}

// A store of the harness's own: files in a folder, every call printed.
class FolderStore : public RecordingStore {
  public:
    FolderStore(std::string folder, std::string firstpath)
        : folder_(std::move(folder)), firstpath_(std::move(firstpath)) {}

    std::string clippath(const std::string& camera, uint64_t id) override {
        std::string path = folder_ + "/" + camera + "/events";
        makefolders(path);
        path += "/" + std::to_string(id) + ".mp4";
        if (!firstpath_.empty()) {
            path.swap(firstpath_);
            firstpath_.clear();
        }
        std::printf("clippath %llu %s\n", static_cast<unsigned long long>(id), path.c_str());
        return path;
    }
    void clipwritten(uint64_t id, int64_t bytes, int64_t lastms, bool done) override {
        std::printf("clipwritten %llu %lld %lld %s\n", static_cast<unsigned long long>(id),
                    static_cast<long long>(bytes), static_cast<long long>(lastms),
                    done ? "done" : "part");
    }
    std::string segmentpath(const std::string& camera, int64_t startms) override {
        std::string path = folder_ + "/" + camera + "/segments";
        makefolders(path);
        path += "/" + std::to_string(startms) + ".mp4";
        std::printf("segmentpath %s\n", path.c_str());
        return path;
    }
    void segmentwritten(const std::string& path, int64_t bytes, int64_t lastms,
                        bool done) override {
        std::printf("segmentwritten %s %lld %lld %s\n", path.c_str(), static_cast<long long>(bytes),
                    static_cast<long long>(lastms), done ? "done" : "part");
    }
    void writefailed(const std::string& path, const std::string& why) override {
        std::printf("writefailed %s %s\n", path.c_str(), why.c_str());
    }

  private:
    static void makefolders(const std::string& path) {
        for (size_t slash = path.find('/', 1); slash != std::string::npos;
             slash = path.find('/', slash + 1)) {
            mkdir(path.substr(0, slash).c_str(), 0755);
        }
        mkdir(path.c_str(), 0755);
    }

    const std::string folder_;
    std::string firstpath_;  // where the first clip goes instead, when set
};

// The clip's frames as the server sends them: a keyframe first, deltas after (a keyframe where
// a delta would be over budget), each as the hub publishes it.
class ServerEncoder {
  public:
    FramePtr next(const cv::Mat& frame) {
        int size = 0;
        if (previous_.empty()) {
            previous_ = createpicture(frame.cols, frame.rows);
            size = encodekeyframe(frame, kJpegParams, sendbuf_);
        } else if (encodedelta(frame, previous_, nopreview_, kDelta, kJpegParams, jpegbuffer_,
                               sendbuf_, &size) != kSuccess) {
            size = -1;
        }
        if (size < 0) {
            return nullptr;
        }
        frame.copyTo(previous_);
        auto message = std::make_shared<Frame>();
        message->sequence = ++sequence_;
        message->keyframe = loadint32le(sendbuf_.data()) == kKeyframeMarker;
        message->message.assign(sendbuf_.begin(), sendbuf_.begin() + size);
        message->width = frame.cols;
        message->height = frame.rows;
        return message;
    }

  private:
    const std::vector<int> kJpegParams = {cv::IMWRITE_JPEG_QUALITY, 90};
    const DeltaSettings kDelta{3, 0, 4};  // the server's defaults
    cv::Mat previous_, nopreview_;
    std::vector<uchar> jpegbuffer_;
    std::vector<uint8_t> sendbuf_;
    uint64_t sequence_ = 0;
};

// Streams `frames` frames into `recorder`, one every 40 ms (at once after one that went late,
// so that none is skipped), each printed as "sent STAMP MS". Frame n, stamped n + 1, is made by
// `make(n, stamp, *frame)` and encoded before the streaming starts, so that the server's work
// does not hold it up; `told(n, stamp, ms)` runs after frame n went.
template <typename Make, typename Told>
bool stream(CameraRecorder& recorder, int frames, const Make& make, const Told& told) {
    ServerEncoder encoder;
    cv::Mat frame = createpicture(TestClip::kWidth, TestClip::kHeight);
    cv::Mat made;
    std::vector<FramePtr> messages;
    for (int n = 0; n < frames; ++n) {
        make(n, static_cast<uint32_t>(n + 1), &made);
        made.copyTo(frame);
        messages.push_back(encoder.next(frame));
        if (!messages.back()) {
            return false;
        }
    }
    const double start = monotonicms();
    for (int n = 0; n < frames; ++n) {
        const double wait = start + n * kSlotMs - monotonicms();
        if (wait > 0) {
            usleep(static_cast<useconds_t>(wait * 1000));
        }
        const int64_t ms = epochmilliseconds();
        recorder.onmessage(messages[static_cast<size_t>(n)], ms);
        std::printf("sent %d %lld\n", n + 1, static_cast<long long>(ms));
        told(n, static_cast<uint32_t>(n + 1), ms);
    }
    return true;
}

int event(const std::vector<std::string>& args) {
    const std::string folder = option(args, "--folder");
    if (folder.empty()) {
        return 2;
    }
    RecordSettings settings;
    settings.mode = RecordMode::kEvents;
    settings.runupseconds = std::atof(option(args, "--runup", "1").c_str());
    settings.afterseconds = std::atof(option(args, "--after", "0.5").c_str());
    settings.runupbytes = std::atoll(option(args, "--runup-bytes", "33554432").c_str());
    const int before = std::atoi(option(args, "--before", "30").c_str());
    const int lasting = std::atoi(option(args, "--event", "25").c_str());
    const int quiet = std::atoi(option(args, "--quiet", "12").c_str());
    const int events = std::atoi(option(args, "--events", "1").c_str());
    const int cycle = before + lasting + quiet;
    // After the last cycle, the room until the clip's after-time has surely passed.
    const int frames = events * cycle + static_cast<int>(settings.afterseconds * 25) + 5;

    FolderStore store(folder, option(args, "--first-path"));
    const TestClip room(ClipScene::kStill), ball(ClipScene::kMoving);
    CameraRecorder recorder("door", settings, &store);
    MotionEvent motion;
    motion.camera = "door";
    const bool streamed = stream(
        recorder, frames,
        [&](int n, uint32_t stamp, cv::Mat* frame) {
            const int at = n % cycle;
            (n < events * cycle && at >= before && at < before + lasting ? ball : room)
                .frame(stamp, frame);
        },
        [&](int n, uint32_t stamp, int64_t ms) {
            const int at = n % cycle;
            if (n >= events * cycle) {
                return;
            }
            const auto say = [&](const char* what) {
                std::printf("%s %llu %u %lld\n", what, static_cast<unsigned long long>(motion.id),
                            stamp, static_cast<long long>(ms));
            };
            if (at == before) {
                motion.id = static_cast<uint64_t>(n / cycle + 1);
                motion.startms = ms;
                say("onset");
            } else if (at == before + 2) {
                motion.phase = MotionEvent::Phase::kStart;
                motion.endms = 0;
                recorder.onevent(motion);  // told once the run has its frames
            } else if (at == before + lasting - 1) {
                motion.endms = ms;
                say("end");
            } else if (at == before + lasting - 1 + quiet) {
                motion.phase = MotionEvent::Phase::kEnd;
                recorder.onevent(motion);
                say("toldend");
            }
        });
    const RecorderFigures figures = recorder.figures();
    std::printf("dropped=%llu shortened=%llu\n", static_cast<unsigned long long>(figures.dropped),
                static_cast<unsigned long long>(figures.shortened));
    return streamed ? 0 : 1;
}

int continuous(const std::vector<std::string>& args) {
    const std::string folder = option(args, "--folder");
    const int frames = std::atoi(option(args, "--frames", "0").c_str());
    if (folder.empty() || frames < 1) {
        return 2;
    }
    RecordSettings settings;
    settings.mode = RecordMode::kContinuous;
    settings.segmentseconds = std::atof(option(args, "--segment", "1").c_str());
    FolderStore store(folder, "");
    const TestClip ball(ClipScene::kMoving);
    CameraRecorder recorder("door", settings, &store);
    const bool streamed = stream(
        recorder, frames, [&](int, uint32_t stamp, cv::Mat* frame) { ball.frame(stamp, frame); },
        [](int, uint32_t, int64_t) {});
    return streamed ? 0 : 1;
}

int stamps() {
    cv::Mat frame(TestClip::kHeight, TestClip::kWidth, CV_8UC3);
    const size_t bytes = frame.total() * frame.elemSize();
    int frames = 0, stamped = 0, gaps = 0;
    uint32_t first = 0, last = 0;
    while (std::fread(frame.data, 1, bytes, stdin) == bytes) {
        ++frames;
        uint32_t slot = 0;
        if (readstamp(frame, &slot)) {
            gaps += stamped > 0 && slot != last + 1;
            first = stamped == 0 ? slot : first;
            last = slot;
            ++stamped;
        }
    }
    std::printf("frames=%d stamped=%d first=%u last=%u gaps=%d\n", frames, stamped, first, last,
                gaps);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    setvbuf(stdout, nullptr, _IOLBF, 0);  // each line reaches the test as it is printed
    const std::vector<std::string> args(argv + 1, argv + argc);
    const std::string mode = args.empty() ? "" : args[0];
    if (mode == "stamps") {
        return stamps();
    }
    if (!CameraRecorder::available()) {
        return 1;
    }
    if (mode == "event") {
        return event(args);
    }
    if (mode == "continuous") {
        return continuous(args);
    }
    std::printf("usage: recordfeeder event|continuous|stamps [options] (see its source)\n");
    return 2;
}
