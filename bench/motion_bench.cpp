// The hub's motion detector per message (a still scene's empty delta, camera noise, a moving
// object, a keyframe compared cell by cell) beside one cv::imencode of the same frame.
#include <benchmark/benchmark.h>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <string>
#include <vector>

#include "common/framereceiver.h"
#include "common/picture.h"
#include "common/result.h"
#include "hub/motion.h"
#include "server/deltaencoder.h"
#include "tests/support/scenes.h"

namespace {

const std::vector<int> kJpegParams = {cv::IMWRITE_JPEG_QUALITY, 95};

enum class MotionScene { kStill, kNoise, kMoving, kKeyframe };

// The frame the detector is given after the message, and the message's records, as the server's
// encoder makes them from the frame before.
struct MotionMessage {
    cv::Mat picture;
    std::vector<uint8_t> records;
    bool keyframe = false;
};

MotionMessage makemessage(int width, int height, MotionScene scene) {
    const cv::Mat room = stillpicture(width, height, 7);
    cv::Mat before = createpicture(width, height);
    cv::Mat after = createpicture(width, height);
    withsensorsnow(room, 1).copyTo(before);
    withsensorsnow(room, 2).copyTo(after);
    if (scene == MotionScene::kStill) {
        before.copyTo(after);
    } else if (scene == MotionScene::kMoving) {
        const int side = height / 8;  // a square an eighth of the height, moved by a tenth of it
        before(cv::Rect(width / 4, height / 3, side, side)).setTo(cv::Scalar(40, 40, 200));
        after(cv::Rect(width / 4 + side / 10, height / 3, side, side))
            .setTo(cv::Scalar(40, 40, 200));
    }
    MotionMessage message;
    message.picture = after;
    message.keyframe = scene == MotionScene::kKeyframe;
    if (!message.keyframe) {
        std::vector<uint8_t> sendbuf(static_cast<size_t>(blocksize(after)) + kPixelRecordSize);
        std::vector<uchar> jpegbuffer;
        cv::Mat nopreview;
        int size = 0;
        encodedelta(after, before, nopreview, DeltaSettings{3, 1, 1}, kJpegParams, jpegbuffer,
                    sendbuf, &size);
        message.records.assign(sendbuf.begin() + kFrameHeaderSize, sendbuf.begin() + size);
    }
    return message;
}

// One measure a message, the detector having seen the picture before it.
void measuremotion(benchmark::State& state, BenchSize size, MotionScene scene) {
    const MotionMessage message = makemessage(size.width, size.height, scene);
    MotionDetector detector(MotionSettings{});
    detector.measure(true, Payload{nullptr, 0}, message.picture);
    const Payload records{message.records.data(), message.records.size()};
    for (auto _ : state) {
        benchmark::DoNotOptimize(detector.measure(message.keyframe, records, message.picture));
    }
    state.counters["records"] = static_cast<double>(message.records.size() / kPixelRecordSize);
}

void imencodeframe(benchmark::State& state, BenchSize size) {
    const MotionMessage message = makemessage(size.width, size.height, MotionScene::kNoise);
    std::vector<uchar> jpeg;
    for (auto _ : state) {
        cv::imencode(".jpg", message.picture, jpeg, kJpegParams);
    }
}

const int registered = [] {
    const std::pair<MotionScene, const char*> scenes[] = {{MotionScene::kStill, "still"},
                                                          {MotionScene::kNoise, "noise"},
                                                          {MotionScene::kMoving, "moving"},
                                                          {MotionScene::kKeyframe, "keyframe"}};
    for (const BenchSize& size : kBenchSizes) {
        for (const auto& [scene, name] : scenes) {
            benchmark::RegisterBenchmark(("motion/" + std::string(name) + "/" + size.name).c_str(),
                                         measuremotion, size, scene);
        }
        benchmark::RegisterBenchmark(("motion/imencode/" + std::string(size.name)).c_str(),
                                     imencodeframe, size);
    }
    return 0;
}();

}  // namespace
