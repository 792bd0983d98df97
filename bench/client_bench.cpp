// The client's work per message: applying pixel records, and a keyframe's receive and decode
// beside cv::imdecode alone.
#include <benchmark/benchmark.h>

#include <opencv2/imgcodecs.hpp>
#include <string>
#include <vector>

#include "common/framereceiver.h"
#include "common/netutil.h"
#include "common/picture.h"
#include "common/recordapplier.h"
#include "common/result.h"
#include "common/wire.h"
#include "server/deltaencoder.h"
#include "tests/support/loopback.h"
#include "tests/support/scenes.h"

namespace {

const std::vector<int> kJpegParams = {cv::IMWRITE_JPEG_QUALITY, 95};

// k records spread over a 640 x 480 picture, in descending order as the server writes them.
void applyrecords(benchmark::State& state) {
    const int count = static_cast<int>(state.range(0));
    cv::Mat picture = createpicture(640, 480);
    const int64_t block = blocksize(picture);
    std::vector<uint8_t> payload(static_cast<size_t>(count) * kPixelRecordSize);
    const int64_t stride = (block / 3) / count * 3;
    const uint8_t colour[3] = {10, 20, 30};
    for (int i = 0; i < count; ++i) {
        packpixelrecord(payload.data() + i * kPixelRecordSize,
                        static_cast<int32_t>(block - 3 - stride * i), colour);
    }
    for (auto _ : state) {
        if (applypixelrecords(payload.data(), count, picture.data, block) != kSuccess) {
            state.SkipWithError("records refused");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations() * count);
}
BENCHMARK(applyrecords)->Name("client/apply")->Arg(100)->Arg(1000)->Arg(10000)->Arg(100000);

// A connected loopback pair with the client's state on one end.
struct LoopbackClient {
    int server = -1;
    Socket connsocket = kInvalidSocket;
    FrameReceiver state;
    explicit LoopbackClient(const cv::Size& size) {
        uint16_t port = 0;
        const int listener = listenloopback(&port);
        connsocket = connectloopback(port);
        server = acceptwithin(listener, 5.0);
        closetcpsocket(listener);
        state.image = createpicture(size.width, size.height);
        state.recvbuf.assign(static_cast<size_t>(blocksize(state.image)) + kPixelRecordSize, 0);
    }
    ~LoopbackClient() {
        closetcpsocket(server);
        closetcpsocket(connsocket);
    }
};

void receivekeyframe(benchmark::State& state, const FramePair& pair) {
    LoopbackClient client(pair.current.size());
    std::vector<uchar> jpeg;
    cv::imencode(".JPEG", pair.current, jpeg, kJpegParams);
    std::vector<uint8_t> message;
    packkeyframe(jpeg, message);
    for (auto _ : state) {
        state.PauseTiming();
        const bool written = writeall(client.server, message);
        state.ResumeTiming();
        if (!written || receiveframe(client.connsocket, client.state) != kSuccess) {
            state.SkipWithError("keyframe not received");
            break;
        }
    }
}

void decodeonly(benchmark::State& state, const FramePair& pair) {
    std::vector<uchar> jpeg;
    cv::imencode(".JPEG", pair.current, jpeg, kJpegParams);
    for (auto _ : state) {
        benchmark::DoNotOptimize(cv::imdecode(jpeg, cv::IMREAD_COLOR));
    }
}

const bool kRegistered = [] {
    for (const BenchSize& size : kBenchSizes) {
        const FramePair pair = makepair(size, Scene::kNoise);
        benchmark::RegisterBenchmark(("client/keyframe/" + std::string(size.name)).c_str(),
                                     receivekeyframe, pair);
        benchmark::RegisterBenchmark(("client/imdecode/" + std::string(size.name)).c_str(),
                                     decodeonly, pair);
    }
    return true;
}();

}  // namespace
