// The measuring client of the link measurement: connects to OrrelinSrv as OrrelinCli does,
// rebuilds the picture with the client's own receiver, and after each message reads the frame
// stamp (tests/support/framestamp.h) from the rebuilt picture: how long ago the source made the
// frame the client now holds. After WARMUP seconds it counts for SECONDS more, then prints one line
// of figures (name=value) and ends with status 0; a failure ends it with 1.
//
//   linkprobe ADDRESS PORT WARMUP SECONDS
#include <sys/socket.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "client/clientstate.h"
#include "client/connection.h"
#include "common/framereceiver.h"
#include "common/netutil.h"
#include "common/result.h"
#include "common/wire.h"
#include "tests/support/framestamp.h"

namespace {

constexpr int kWaitMs = 1000;  // one wait for data; the measured time is checked between waits

// What was counted after the warm-up.
struct Tally {
    long messages = 0;
    long keyframes = 0;
    long long bytes = 0;  // whole messages, headers included
    long long keyframebytes = 0;
    long unreadable = 0;       // pictures whose stamp could not be read
    std::vector<double> lags;  // milliseconds, one a readable picture
};

// The `share` quantile of `sorted`, or 0 when it is empty.
double quantile(const std::vector<double>& sorted, double share) {
    if (sorted.empty()) {
        return 0;
    }
    return sorted[std::min(sorted.size() - 1, static_cast<size_t>(share * sorted.size()))];
}

// The length of the message whose header is next on the connection, without taking it off, and
// whether it is a keyframe. False when the connection ended first.
bool peekmessage(Socket sock, long long* length, bool* keyframe) {
    uint8_t bytes[kFrameHeaderSize];
    if (recv(sock, bytes, sizeof bytes, MSG_PEEK | MSG_WAITALL) != kFrameHeaderSize) {
        return false;
    }
    const FrameHeader header = unpackframeheader(bytes);
    *keyframe = header.size == kKeyframeMarker;
    *length = *keyframe ? kFrameHeaderSize + static_cast<long long>(header.dim1) * header.dim2
                        : header.size;
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 5) {
        fprintf(stderr, "usage: linkprobe ADDRESS PORT WARMUP SECONDS\n");
        return 2;
    }
    setvbuf(stdout, nullptr, _IOLBF, 0);
    client.config = ClientConfig{640, 480, 0, {}, {}};
    snprintf(client.config.address, sizeof client.config.address, "%s", argv[1]);
    snprintf(client.config.port, sizeof client.config.port, "%s", argv[2]);
    const double warmupms = atof(argv[3]) * 1000;
    const double measuredms = atof(argv[4]) * 1000;
    if (makepicture(client.config.width, client.config.height, &client.receiver.image) !=
            kSuccess ||
        makerecvbuf(client.receiver.image, "calloc() failed.\n", &client.receiver.recvbuf) !=
            kSuccess ||
        opentcpclient(client.config, &client.connsocket) != kSuccess) {
        return 1;
    }

    Tally tally;
    const double start = monotonicms();
    for (double now = start; now < start + warmupms + measuredms; now = monotonicms()) {
        const int ready = waitreadable(client.connsocket, kWaitMs);
        if (ready < 0) {
            return 1;
        }
        if (ready == 0) {
            continue;
        }
        long long length = 0;
        bool keyframe = false;
        if (!peekmessage(client.connsocket, &length, &keyframe)) {
            printf("linkprobe: the stream ended.\n");
            return 1;
        }
        if (receiveframe(client.connsocket, client.receiver) != kSuccess) {
            return 1;
        }
        const double received = monotonicms();
        if (received < start + warmupms) {
            continue;
        }
        ++tally.messages;
        tally.bytes += length;
        if (keyframe) {
            ++tally.keyframes;
            tally.keyframebytes += length;
        }
        uint32_t slot = 0;
        if (readstamp(client.receiver.image, &slot)) {
            tally.lags.push_back(received - static_cast<double>(slot) * kSlotMs);
        } else {
            ++tally.unreadable;
        }
    }
    closetcpsocket(client.connsocket);

    std::sort(tally.lags.begin(), tally.lags.end());
    const double seconds = measuredms / 1000;
    printf(
        "messages_per_s=%.1f kB_per_s=%.1f keyframes_per_s=%.2f keyframe_byte_share=%.3f "
        "lag_median_ms=%.0f lag_p90_ms=%.0f lag_max_ms=%.0f unreadable=%ld\n",
        tally.messages / seconds, tally.bytes / seconds / 1000, tally.keyframes / seconds,
        tally.bytes > 0 ? static_cast<double>(tally.keyframebytes) / tally.bytes : 0.0,
        quantile(tally.lags, 0.5), quantile(tally.lags, 0.9),
        tally.lags.empty() ? 0.0 : tally.lags.back(), tally.unreadable);
    return 0;
}
