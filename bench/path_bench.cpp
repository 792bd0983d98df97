// One frame through the whole path in one process: the server builds the message and sends it
// over a loopback connection, the client receives and applies or decodes it. Beside it, JPEG
// encode plus decode alone. Each is run with Nagle's algorithm on the sending socket and without.
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <chrono>
#include <opencv2/imgcodecs.hpp>
#include <string>
#include <thread>
#include <vector>

#include "common/framereceiver.h"
#include "common/netutil.h"
#include "common/picture.h"
#include "common/result.h"
#include "common/wire.h"
#include "server/deltaencoder.h"
#include "tests/support/loopback.h"
#include "tests/support/scenes.h"

namespace {

const std::vector<int> kJpegParams = {cv::IMWRITE_JPEG_QUALITY, 95};

enum class Kind { kDelta, kKeyframe };

// The server's and the client's ends of one loopback connection, with their state.
struct Path {
    int server = -1;
    Socket clientsocket = kInvalidSocket;
    FrameReceiver client;
    cv::Mat canvas;
    std::vector<uint8_t> sendbuf;
    std::vector<uchar> jpegbuffer;

    Path(const cv::Mat& frame, bool nodelay) {
        uint16_t port = 0;
        const int listener = listenloopback(&port);
        clientsocket = connectloopback(port);
        server = acceptwithin(listener, 5.0);
        closetcpsocket(listener);
        const int on = nodelay ? 1 : 0;
        setsockopt(server, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        const int room = 16 << 20;  // a whole keyframe fits: the one thread sends, then receives
        setsockopt(server, SOL_SOCKET, SO_SNDBUF, &room, sizeof room);
        client.image = createpicture(frame.cols, frame.rows);
        client.recvbuf.assign(static_cast<size_t>(blocksize(frame)) + kPixelRecordSize, 0);
        canvas = frame.clone();
        sendbuf.assign(client.recvbuf.size(), 0);
    }
    ~Path() {
        closetcpsocket(server);
        closetcpsocket(clientsocket);
    }

    // One frame from build to applied. True when every step succeeded.
    bool carry(const FramePair& pair, Kind kind) {
        int size = 0;
        if (kind == Kind::kKeyframe) {
            if (!encodejpeg(pair.current, kJpegParams, jpegbuffer)) {
                return false;
            }
            size = packkeyframe(jpegbuffer, sendbuf);
        } else if (encodedelta(pair.current, pair.previous, canvas, {3, 0, 4}, kJpegParams,
                               jpegbuffer, sendbuf, &size) != kSuccess) {
            return false;
        }
        return sendall(server, sendbuf.data(), size) == kSuccess &&
               receiveframe(clientsocket, client) == kSuccess;
    }
};

void throughpath(benchmark::State& state, const FramePair& pair, Kind kind) {
    Path path(pair.current, state.range(0) != 0);
    for (auto _ : state) {
        if (!path.carry(pair, kind)) {
            state.SkipWithError("the frame did not get through");
            break;
        }
    }
}

// As throughpath, one frame every 40 ms as the server paces them, timing only the frame.
void pacedpath(benchmark::State& state, const FramePair& pair, Kind kind) {
    Path path(pair.current, state.range(0) != 0);
    for (auto _ : state) {
        std::this_thread::sleep_for(std::chrono::milliseconds(40));
        const auto start = std::chrono::steady_clock::now();
        if (!path.carry(pair, kind)) {
            state.SkipWithError("the frame did not get through");
            break;
        }
        state.SetIterationTime(
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
}

void encodeanddecode(benchmark::State& state, const FramePair& pair) {
    std::vector<uchar> jpeg;
    for (auto _ : state) {
        cv::imencode(".JPEG", pair.current, jpeg, kJpegParams);
        benchmark::DoNotOptimize(cv::imdecode(jpeg, cv::IMREAD_COLOR));
    }
}

const bool kRegistered = [] {
    for (const BenchSize& size : kBenchSizes) {
        const std::string name = size.name;
        for (const auto& [scene, scenename] : kScenes) {
            const FramePair pair = makepair(size, scene);
            benchmark::RegisterBenchmark(("path/delta/" + name + "/" + scenename).c_str(),
                                         throughpath, pair, Kind::kDelta)
                ->ArgName("nodelay")
                ->Arg(0)
                ->Arg(1);
            if (scene == Scene::kOnePercent) {
                benchmark::RegisterBenchmark(("path/paced-delta/" + name + "/" + scenename).c_str(),
                                             pacedpath, pair, Kind::kDelta)
                    ->ArgName("nodelay")
                    ->Arg(0)
                    ->Arg(1)
                    ->UseManualTime()
                    ->Iterations(25);
            }
        }
        const FramePair pair = makepair(size, Scene::kNoise);
        benchmark::RegisterBenchmark(("path/keyframe/" + name).c_str(), throughpath, pair,
                                     Kind::kKeyframe)
            ->ArgName("nodelay")
            ->Arg(0)
            ->Arg(1);
        benchmark::RegisterBenchmark(("path/encode+decode/" + name).c_str(), encodeanddecode, pair);
    }
    return true;
}();

}  // namespace
