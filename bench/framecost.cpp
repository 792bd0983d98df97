// Clips and per-frame baselines for the whole-program figures of bench/programs.py: writes
// uncompressed clips, and measures what reading, encoding and decoding one of their frames costs
// (OpenCV's own JPEG encoding and decoding, the fixed unit the programs are measured in).
#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/videoio.hpp>
#include <string>
#include <utility>
#include <vector>

#include "common/config.h"
#include "common/display.h"
#include "common/picture.h"
#include "common/platform.h"
#include "server/capture.h"
#include "tests/support/scenes.h"

namespace {

constexpr int kFramesPerSecond = 25;
constexpr int kPanPixels = 4;       // how far the moving clip's picture shifts each frame
constexpr int kQuality = 95;        // the servers' default JPEG quality
constexpr int kFramePeriodMs = 40;  // the servers' pace: each read finds cold caches, as there

// CPU seconds of this whole process, every thread counted.
double processcpuseconds() {
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + now.tv_nsec * 1e-9;
}

// The kinds of clip written for the whole-program figures.
enum class Clip {
    kStill,     // one textured picture repeated
    kMoving,    // that picture panning 4 pixels a frame, fresh camera noise on every frame
    kRoom,      // the run command's room, under fresh sensor snow every frame
    kBall,      // the room under snow, with the run command's ball crossing it
    kLiveRoom,  // the room under a camera's noise (sigma 1.3 levels)
    kLive,      // that room with the ball crossing it
};

constexpr double kLiveNoiseSigma = 1.3;  // levels: a real camera's noise in a still room

// Writes `frames` frames of `width` x `height` of `clip` to `path` as uncompressed video, or as
// bare frames one after another when `path` ends in ".bgr" (what a raw pipe carries); the room
// comes from the picture file `room` (for every clip but kStill and kMoving). 0, or 1 after a
// message.
int writeclip(const char* path, Clip clip, int width, int height, int frames, const char* room) {
    cv::Mat still;
    if (clip == Clip::kRoom || clip == Clip::kBall || clip == Clip::kLiveRoom ||
        clip == Clip::kLive) {
        still = cv::imread(room, cv::IMREAD_COLOR);
        if (still.cols != width || still.rows != height) {
            fprintf(stderr, "%s is not a %d x %d picture\n", room, width, height);
            return 1;
        }
    } else {
        still = stillpicture(width, height, 1);
    }
    // Bytes in blue-green-red order as they are, with no conversion on the way in or out.
    const std::string name = path;
    const bool bare = name.size() > 4 && name.compare(name.size() - 4, 4, ".bgr") == 0;
    const std::string pipeline = "appsrc ! video/x-raw,format=BGR ! " +
                                 std::string(bare ? "" : "avimux ! ") + "filesink location=" + name;
    cv::VideoWriter writer(pipeline, cv::CAP_GSTREAMER, 0, kFramesPerSecond,
                           cv::Size(width, height));
    if (!writer.isOpened()) {
        fprintf(stderr, "cannot write %s\n", path);
        return 1;
    }
    cv::Mat frame(height, width, CV_8UC3);
    for (int i = 0; i < frames; ++i) {
        switch (clip) {
            case Clip::kStill:
                still.copyTo(frame);
                break;
            case Clip::kMoving: {
                const int shift = (i * kPanPixels) % width;
                cv::Mat left = frame.colRange(0, width - shift);
                cv::Mat right = frame.colRange(width - shift, width);
                still.colRange(shift, width).copyTo(left);
                still.colRange(0, shift).copyTo(right);
                withnoise(frame, i + 1).copyTo(frame);
                break;
            }
            case Clip::kRoom:
            case Clip::kBall:
                withsensorsnow(still, i + 1).copyTo(frame);
                if (clip == Clip::kBall) {
                    drawball(frame, i);
                }
                break;
            case Clip::kLiveRoom:
            case Clip::kLive:
                withnoise(still, i + 1, kLiveNoiseSigma).copyTo(frame);
                if (clip == Clip::kLive) {
                    drawball(frame, i);
                }
                break;
        }
        writer.write(frame);
    }
    return 0;
}

// Prints the CPU microseconds per frame of reading `path` as the server reads its source (one
// frame every 40 ms, once through the clip and its reopening), and of one JPEG encoding with
// cv::imencode (the server's default quality) and one decoding with cv::imdecode of its frames. 0,
// or 1 after a message.
int measure(const char* path) {
    prepareimagethreads();  // OpenCV's threads as the programs have them
    setenv("ORRELIN_SOURCE", path, 1);
    ServerConfig config{};
    FrameSource source;
    cv::Mat frame;
    if (opensource(source, config) != 0 || captureframe(source, frame) != 0) {
        return 1;
    }
    const int clipframes = static_cast<int>(source.video.get(cv::CAP_PROP_FRAME_COUNT));
    const int reads = std::max(clipframes, 1);
    double readseconds = 0;
    for (int i = 0; i < reads; ++i) {
        sleepmilliseconds(kFramePeriodMs);
        const double start = processcpuseconds();
        if (captureframe(source, frame) != 0) {
            return 1;
        }
        readseconds += processcpuseconds() - start;
    }
    const double readus = readseconds * 1e6 / reads;
    std::vector<cv::Mat> frames;
    for (int i = 0; i < clipframes; ++i) {
        if (captureframe(source, frame) != 0) {
            return 1;
        }
        frames.push_back(frame.clone());
    }

    const std::vector<int> params{cv::IMWRITE_JPEG_QUALITY, kQuality};
    std::vector<std::vector<uchar>> streams(frames.size());
    double start = processcpuseconds();
    for (size_t i = 0; i < frames.size(); ++i) {
        if (!cv::imencode(".jpg", frames[i], streams[i], params)) {
            fprintf(stderr, "a frame does not encode\n");
            return 1;
        }
    }
    const double encodeus = (processcpuseconds() - start) * 1e6 / frames.size();

    start = processcpuseconds();
    for (const std::vector<uchar>& stream : streams) {
        if (cv::imdecode(stream, cv::IMREAD_COLOR).empty()) {
            fprintf(stderr, "a frame does not decode\n");
            return 1;
        }
    }
    const double decodeus = (processcpuseconds() - start) * 1e6 / streams.size();
    printf("read_us %.1f\nencode_us %.1f\ndecode_us %.1f\nwidth %d\nheight %d\n", readus, encodeus,
           decodeus, frame.cols, frame.rows);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::pair<const char*, Clip>> clips = {
        {"still", Clip::kStill}, {"moving", Clip::kMoving},     {"room", Clip::kRoom},
        {"ball", Clip::kBall},   {"liveroom", Clip::kLiveRoom}, {"live", Clip::kLive}};
    if ((argc == 7 || argc == 8) && strcmp(argv[1], "write") == 0) {
        for (const auto& [name, clip] : clips) {
            if (strcmp(argv[3], name) == 0) {
                return writeclip(argv[2], clip, atoi(argv[4]), atoi(argv[5]), atoi(argv[6]),
                                 argc == 8 ? argv[7] : "");
            }
        }
    }
    if (argc == 3 && strcmp(argv[1], "measure") == 0) {
        return measure(argv[2]);
    }
    fprintf(stderr,
            "usage: orrelin_framecost write FILE still|moving WIDTH HEIGHT FRAMES\n"
            "       orrelin_framecost write FILE room|ball|liveroom|live WIDTH HEIGHT FRAMES "
            "ROOM_PICTURE\n"
            "       orrelin_framecost measure FILE\n");
    return 2;
}
