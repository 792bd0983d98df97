// Baselines for the RTSP figures (bench/rtsp.py): this system's own stream of a test clip, as the
// server sends it and a client rebuilds it, and the cost of one JPEG encode of its picture.
//
//   orrelin_rtspfigures stream SCENE FRAMES
//       frames 1 to FRAMES of the clip SCENE (still, noisy, snowy, moving, scripted) sent as the
//       server sends them with its defaults (a keyframe every 25 frames, deltas between, threshold
//       3, quality 95) and read back by the frame reader: prints "bytes_per_frame=B psnr_mean=P
//       psnr_min=M", the PSNR of each rebuilt picture against its source frame.
//   orrelin_rtspfigures jpeg QUALITY
//       prints "jpeg_cpu_ms=T": the processor time of one JPEG encode of the moving clip's
//       picture at QUALITY, as the hub makes one for its snapshot and MJPEG viewers.
#include <sys/socket.h>
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <string>
#include <thread>
#include <vector>

#include "common/framereceiver.h"
#include "common/netutil.h"
#include "common/platform.h"
#include "common/result.h"
#include "server/deltaencoder.h"
#include "tests/support/testclip.h"

namespace {

constexpr int kKeyframeEvery = 25;  // the one-second default period at 25 frames a second
constexpr DeltaSettings kDefaults{3, 0, 4};
constexpr int kServerQuality = 95;

// The messages of frames 1 to `frames` of `clip`, each as the server would send it.
std::vector<std::vector<uint8_t>> servermessages(const TestClip& clip, int frames) {
    const std::vector<int> jpegparams = {cv::IMWRITE_JPEG_QUALITY, kServerQuality};
    std::vector<std::vector<uint8_t>> messages;
    std::vector<uchar> jpegbuffer;
    std::vector<uint8_t> sendbuf;
    cv::Mat frame, previous, detection;
    for (int n = 0; n < frames; ++n) {
        clip.frame(static_cast<uint32_t>(n + 1), &frame);
        int size = 0;
        if (n % kKeyframeEvery == 0) {
            if (!encodejpeg(frame, jpegparams, jpegbuffer)) {
                std::exit(1);
            }
            size = packkeyframe(jpegbuffer, sendbuf);
        } else if (encodedelta(frame, previous, detection, kDefaults, jpegparams, jpegbuffer,
                               sendbuf, &size) != kSuccess) {
            std::exit(1);
        }
        messages.emplace_back(sendbuf.begin(), sendbuf.begin() + size);
        frame.copyTo(previous);
    }
    return messages;
}

int stream(ClipScene scene, int frames) {
    const TestClip clip(scene);
    const std::vector<std::vector<uint8_t>> messages = servermessages(clip, frames);
    int ends[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, ends) != 0) {
        std::printf("socketpair() failed.\n");
        return 1;
    }
    std::thread sender([&] {
        for (const std::vector<uint8_t>& message : messages) {
            sendall(ends[0], message.data(), static_cast<int>(message.size()));
        }
    });
    FrameReceiver receiver;
    double bytes = 0, sum = 0, lowest = 1e9;
    cv::Mat source;
    for (int n = 0; n < frames; ++n) {
        if (receiveframe(ends[1], receiver) != kSuccess) {
            sender.join();
            return 1;
        }
        bytes += static_cast<double>(messages[n].size());
        clip.frame(static_cast<uint32_t>(n + 1), &source);
        const double psnr = cv::PSNR(receiver.image, source);
        sum += psnr;
        lowest = std::min(lowest, psnr);
    }
    sender.join();
    closesocket(ends[0]);
    closesocket(ends[1]);
    std::printf("bytes_per_frame=%.0f psnr_mean=%.2f psnr_min=%.2f\n", bytes / frames, sum / frames,
                lowest);
    return 0;
}

// This process's processor time in milliseconds.
double cpums() {
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return now.tv_sec * 1e3 + now.tv_nsec / 1e6;
}

int jpeg(int quality) {
    constexpr int kEncodes = 100;
    const TestClip clip(ClipScene::kMoving);
    cv::Mat frame;
    clip.frame(1, &frame);
    const std::vector<int> jpegparams = {cv::IMWRITE_JPEG_QUALITY, quality};
    std::vector<uchar> jpegbuffer;
    encodejpeg(frame, jpegparams, jpegbuffer);  // the encoder's first use sets it up
    const double start = cpums();
    for (int n = 0; n < kEncodes; ++n) {
        if (!encodejpeg(frame, jpegparams, jpegbuffer)) {
            return 1;
        }
    }
    std::printf("jpeg_cpu_ms=%.3f\n", (cpums() - start) / kEncodes);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    ClipScene scene;
    if (args.size() == 3 && args[0] == "stream" && parseclipscene(args[1], &scene) &&
        std::atoi(args[2].c_str()) > 0) {
        return stream(scene, std::atoi(args[2].c_str()));
    }
    if (args.size() == 2 && args[0] == "jpeg" && std::atoi(args[1].c_str()) > 0) {
        return jpeg(std::atoi(args[1].c_str()));
    }
    std::printf("usage: orrelin_rtspfigures stream still|noisy|moving FRAMES | jpeg QUALITY\n");
    return 2;
}
