// Clips and per-frame baselines for the whole-program figures of bench/programs.py: writes
// uncompressed clips, and measures what reading, encoding and decoding one of their frames costs.
#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/videoio.hpp>
#include <string>
#include <vector>

#include "bench/scenes.h"
#include "common/config.h"
#include "common/display.h"
#include "common/picture.h"
#include "common/platform.h"
#include "server/capture.h"
#include "server/deltaencoder.h"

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

// Writes `frames` frames of `width` x `height` to `path` as uncompressed video: a still picture
// repeated (`moving` false), or that picture panning with fresh camera noise on every frame. 0,
// or 1 after a message.
int writeclip(const char* path, bool moving, int width, int height, int frames) {
    const cv::Mat still = stillpicture(width, height, 1);
    // Bytes in blue-green-red order as they are, with no conversion on the way in or out.
    const std::string pipeline =
        "appsrc ! video/x-raw,format=BGR ! avimux ! filesink location=" + std::string(path);
    cv::VideoWriter writer(pipeline, cv::CAP_GSTREAMER, 0, kFramesPerSecond,
                           cv::Size(width, height));
    if (!writer.isOpened()) {
        fprintf(stderr, "cannot write %s\n", path);
        return 1;
    }
    cv::Mat frame(height, width, CV_8UC3);
    for (int i = 0; i < frames; ++i) {
        if (moving) {
            const int shift = (i * kPanPixels) % width;
            cv::Mat left = frame.colRange(0, width - shift);
            cv::Mat right = frame.colRange(width - shift, width);
            still.colRange(shift, width).copyTo(left);
            still.colRange(0, shift).copyTo(right);
            withnoise(frame, i + 1).copyTo(frame);
        } else {
            still.copyTo(frame);
        }
        writer.write(frame);
    }
    return 0;
}

// Prints the CPU microseconds per frame of reading `path` as the server reads its source (one
// frame every 40 ms, once through the clip and its reopening), and of one JPEG encoding (the
// server's default quality) and one decoding of its frames. 0, or 1 after a message.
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
        if (!encodejpeg(frames[i], params, streams[i])) {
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
    if (argc == 7 && strcmp(argv[1], "write") == 0) {
        return writeclip(argv[2], strcmp(argv[3], "moving") == 0, atoi(argv[4]), atoi(argv[5]),
                         atoi(argv[6]));
    }
    if (argc == 3 && strcmp(argv[1], "measure") == 0) {
        return measure(argv[2]);
    }
    fprintf(stderr,
            "usage: orrelin_framecost write FILE still|moving WIDTH HEIGHT FRAMES\n"
            "       orrelin_framecost measure FILE\n");
    return 2;
}
