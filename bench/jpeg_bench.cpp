// Keyframes and captures before and after the JPEG codec and the copies it saves: the imaging
// library's encoder and decoder beside the codec, each as the programs used it before (the
// stream copied behind the header, the decoded picture copied into the client's) and as they use
// it now, and a capture copied into the picture beside one read straight into it.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <opencv2/core/utils/logger.hpp>
#include <opencv2/imgcodecs.hpp>
#include <string>
#include <vector>

#include "common/config.h"
#include "common/jpegcodec.h"
#include "common/picture.h"
#include "common/result.h"
#include "common/wire.h"
#include "server/capture.h"
#include "server/deltaencoder.h"
#include "tests/support/scenes.h"

namespace {

const std::vector<int> kJpegParams = {cv::IMWRITE_JPEG_QUALITY, 95};  // the default quality

// A room with camera noise, as a keyframe of a real camera sees it.
cv::Mat roomframe(const BenchSize& size) {
    return makepair(size, Scene::kNoise).current;
}

std::vector<uint8_t> sendbufferfor(const cv::Mat& frame) {
    return std::vector<uint8_t>(static_cast<size_t>(blocksize(frame)) + kPixelRecordSize, 0);
}

void encodeimencode(benchmark::State& state, const cv::Mat& frame) {
    std::vector<uchar> stream;
    for (auto _ : state) {
        cv::imencode(".JPEG", frame, stream, kJpegParams);
    }
    state.counters["stream_bytes"] = static_cast<double>(stream.size());
}

void encodecodec(benchmark::State& state, const cv::Mat& frame) {
    std::vector<uint8_t> stream;
    int64_t length = 0;
    for (auto _ : state) {
        length = encodejpegstream(frame, 95, stream, 0);
    }
    state.counters["stream_bytes"] = static_cast<double>(length);
}

// The server's keyframe before: the imaging library's stream, then copied behind the header.
void keyframebefore(benchmark::State& state, const cv::Mat& frame) {
    std::vector<uchar> stream;
    std::vector<uint8_t> sendbuf = sendbufferfor(frame);
    for (auto _ : state) {
        cv::imencode(".JPEG", frame, stream, kJpegParams);
        benchmark::DoNotOptimize(packkeyframe(stream, sendbuf));
    }
}

// The server's keyframe now: encoded straight behind the header.
void keyframeafter(benchmark::State& state, const cv::Mat& frame) {
    std::vector<uint8_t> sendbuf = sendbufferfor(frame);
    for (auto _ : state) {
        benchmark::DoNotOptimize(encodekeyframe(frame, kJpegParams, sendbuf));
    }
}

void decodeimdecode(benchmark::State& state, const cv::Mat& frame) {
    std::vector<uchar> stream;
    cv::imencode(".JPEG", frame, stream, kJpegParams);
    for (auto _ : state) {
        benchmark::DoNotOptimize(cv::imdecode(stream, cv::IMREAD_COLOR));
    }
}

// The client's keyframe before: decoded into a picture of the library's, then copied into the
// client's own.
void decodebefore(benchmark::State& state, const cv::Mat& frame) {
    std::vector<uchar> stream;
    cv::imencode(".JPEG", frame, stream, kJpegParams);
    cv::Mat picture = createpicture(frame.cols, frame.rows);
    for (auto _ : state) {
        cv::imdecode(stream, cv::IMREAD_COLOR | cv::IMREAD_IGNORE_ORIENTATION).copyTo(picture);
    }
}

// The client's keyframe now: decoded straight into its picture.
void decodeafter(benchmark::State& state, const cv::Mat& frame) {
    std::vector<uchar> stream;
    cv::imencode(".JPEG", frame, stream, kJpegParams);
    cv::Mat picture = createpicture(frame.cols, frame.rows);
    for (auto _ : state) {
        if (!decodejpegstream(stream.data(), stream.size(), picture)) {
            state.SkipWithError("stream refused");
            break;
        }
    }
}

// A frame source of one colour and the benchmark's size, which costs little to make, so that
// the copy into the picture shows.
bool openflatsource(const BenchSize& size, FrameSource& source) {
    const std::string pipeline = cv::format(
        "videotestsrc pattern=solid-color foreground-color=0xff336699 ! "
        "video/x-raw,format=BGR,width=%d,height=%d ! appsink sync=false",
        size.width, size.height);
    // The capture library's warnings about a live pipeline would fill the benchmark's output.
    cv::utils::logging::setLogLevel(cv::utils::logging::LOG_LEVEL_ERROR);
    setenv("ORRELIN_SOURCE", pipeline.c_str(), 1);
    ServerConfig config{};
    config.width = size.width;
    config.height = size.height;
    const bool opened = opensource(source, config) == kSuccess;
    unsetenv("ORRELIN_SOURCE");
    return opened;
}

// The capture before (`straight` false): the source's frame read into memory of its own, then
// copied into the picture; and now: read straight into the picture.
void captureframes(benchmark::State& state, const BenchSize& size, bool straight) {
    FrameSource source;
    cv::Mat frame;
    if (!openflatsource(size, source) || captureframe(source, frame) != kSuccess) {
        state.SkipWithError("no frame source");
        return;
    }
    for (auto _ : state) {
        const bool captured =
            straight ? captureframe(source, frame) == kSuccess
                     : source.video.read(source.captured) && storeframe(source.captured, frame);
        if (!captured) {
            state.SkipWithError("no frame");
            break;
        }
    }
}

const bool kRegistered = [] {
    for (const BenchSize& size : kBenchSizes) {
        const cv::Mat frame = roomframe(size);
        const std::string suffix = std::string("/") + size.name;
        const std::vector<std::pair<const char*, void (*)(benchmark::State&, const cv::Mat&)>>
            kinds = {
                {"jpeg/encode/imencode", encodeimencode}, {"jpeg/encode/codec", encodecodec},
                {"jpeg/keyframe/before", keyframebefore}, {"jpeg/keyframe/after", keyframeafter},
                {"jpeg/decode/imdecode", decodeimdecode}, {"jpeg/decodeinto/before", decodebefore},
                {"jpeg/decodeinto/after", decodeafter},
        };
        for (const auto& [name, run] : kinds) {
            benchmark::RegisterBenchmark((name + suffix).c_str(), run, frame)
                ->Unit(benchmark::kMicrosecond);
        }
        for (const bool straight : {false, true}) {
            benchmark::RegisterBenchmark(
                ((straight ? "capture/after" : "capture/before") + suffix).c_str(), captureframes,
                size, straight)
                ->Unit(benchmark::kMicrosecond);
        }
    }
    return true;
}();

}  // namespace
