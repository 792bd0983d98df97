// encodedelta as a whole, with either budget method, beside one JPEG encoding of the frame.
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

const std::vector<int> kJpegParams = {cv::IMWRITE_JPEG_QUALITY, 95};  // the default quality

void encodeframe(benchmark::State& state, const FramePair& pair, int method) {
    cv::Mat canvas = pair.current.clone();
    std::vector<uint8_t> sendbuf(static_cast<size_t>(blocksize(pair.current)) + kPixelRecordSize);
    std::vector<uchar> jpegbuffer;
    int size = 0;
    for (auto _ : state) {
        if (encodedelta(pair.current, pair.previous, canvas, {3, method, 4}, kJpegParams,
                        jpegbuffer, sendbuf, &size) != kSuccess) {
            state.SkipWithError("encodedelta failed");
            break;
        }
    }
    state.counters["message_bytes"] = size;
}

void jpegonly(benchmark::State& state, const FramePair& pair) {
    std::vector<uchar> jpegbuffer;
    for (auto _ : state) {
        if (!cv::imencode(".JPEG", pair.current, jpegbuffer, kJpegParams)) {
            state.SkipWithError("imencode failed");
            break;
        }
    }
    state.counters["message_bytes"] = static_cast<double>(jpegbuffer.size());
}

const bool kRegistered = [] {
    for (const BenchSize& size : kBenchSizes) {
        for (const auto& [scene, scenename] : kScenes) {
            const FramePair pair = makepair(size, scene);
            const std::string suffix = std::string(size.name) + "/" + scenename;
            for (const int method : {0, 1}) {
                benchmark::RegisterBenchmark(
                    ("encodedelta/method" + std::to_string(method) + "/" + suffix).c_str(),
                    encodeframe, pair, method);
            }
            benchmark::RegisterBenchmark(("encodedelta/imencode/" + suffix).c_str(), jpegonly,
                                         pair);
        }
    }
    return true;
}();

}  // namespace
