// Bytes on the wire: frame sequences of three kinds of scene sent as this server sends them
// (a keyframe first and every 25 frames, deltas between), beside the same frames as JPEG
// keyframes only, at the same quality.
#include <benchmark/benchmark.h>

#include <opencv2/imgcodecs.hpp>
#include <string>
#include <vector>

#include "common/picture.h"
#include "common/result.h"
#include "common/wire.h"
#include "server/deltaencoder.h"
#include "tests/support/scenes.h"

namespace {

const std::vector<int> kJpegParams = {cv::IMWRITE_JPEG_QUALITY, 95};
constexpr int kFrames = 50;
constexpr int kKeyframeEvery = 25;  // the default one-second period at 25 frames a second

void streambytes(benchmark::State& state, Motion motion) {
    const std::vector<cv::Mat> frames = makesequence(motion, 640, 480, kFrames);
    std::vector<uint8_t> sendbuf(static_cast<size_t>(blocksize(frames[0])) + kPixelRecordSize);
    std::vector<uchar> jpegbuffer;
    double streamed = 0;
    double jpegonly = 0;
    int keyframes = 0;
    for (auto _ : state) {
        streamed = jpegonly = keyframes = 0;
        for (int n = 0; n < kFrames; ++n) {
            int size = 0;
            if (!encodejpeg(frames[n], kJpegParams, jpegbuffer)) {
                state.SkipWithError("imencode failed");
                return;
            }
            jpegonly += kFrameHeaderSize + static_cast<double>(jpegbuffer.size());
            if (n % kKeyframeEvery == 0) {
                size = packkeyframe(jpegbuffer, sendbuf);
            } else {
                cv::Mat canvas = frames[n].clone();
                if (encodedelta(frames[n], frames[n - 1], canvas, {3, 0, 4}, kJpegParams,
                                jpegbuffer, sendbuf, &size) != kSuccess) {
                    state.SkipWithError("encodedelta failed");
                    return;
                }
            }
            keyframes += unpackframeheader(sendbuf.data()).size == kKeyframeMarker;
            streamed += size;
        }
    }
    state.counters["stream_bytes_per_frame"] = streamed / kFrames;
    state.counters["jpeg_bytes_per_frame"] = jpegonly / kFrames;
    state.counters["keyframes"] = keyframes;
}

const bool kRegistered = [] {
    for (const auto& [motion, name] : kMotions) {
        benchmark::RegisterBenchmark(("wire/640x480/" + std::string(name)).c_str(), streambytes,
                                     motion)
            ->Iterations(1)
            ->Unit(benchmark::kMillisecond);
    }
    return true;
}();

}  // namespace
