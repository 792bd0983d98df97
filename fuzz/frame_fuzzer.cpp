// Fuzz target: the client reads arbitrary bytes as the stream from the server, one frame message
// after another, until receiveframe() fails; the stream then ends as a closed connection does.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <thread>

#include "common/framereceiver.h"
#include "common/picture.h"
#include "common/result.h"
#include "common/wire.h"

namespace {

// The picture the client starts with: small, so the first message of most inputs changes it.
constexpr int kStartWidth = 8;
constexpr int kStartHeight = 6;

// What every successful receiveframe() leaves: a picture in the wire layout, a receive buffer
// sized for it, and the message's payload within the buffer that received it.
void checkstate(const FrameReceiver& state) {
    const Payload payload = lastpayload(state);
    const std::vector<uint8_t>& buffer =
        state.header.size == kKeyframeMarker ? state.keyframebuf : state.recvbuf;
    if (!haspicturelayout(state.image) ||
        static_cast<int64_t>(state.recvbuf.size()) != blocksize(state.image) + kPixelRecordSize ||
        payload.data != buffer.data() || payload.size > buffer.size()) {
        abort();
    }
}

// Writes all `size` bytes into `sock`, then closes it: the server's side of the connection. A
// reader that stopped early makes the send fail, which ends the writing.
void serve(int sock, const uint8_t* data, size_t size) {
    while (size > 0) {
        const ssize_t sent = send(sock, data, size, MSG_NOSIGNAL);
        if (sent <= 0) {
            break;
        }
        data += sent;
        size -= static_cast<size_t>(sent);
    }
    close(sock);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    int ends[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, ends) != 0) {
        abort();
    }
    std::thread server(serve, ends[1], data, size);

    FrameReceiver state;
    if (makepicture(kStartWidth, kStartHeight, &state.image) != kSuccess ||
        makerecvbuf(state.image, "calloc() failed.\n", &state.recvbuf) != kSuccess) {
        abort();
    }
    while (receiveframe(ends[0], state) == kSuccess) {
        checkstate(state);
    }

    shutdown(ends[0], SHUT_RDWR);  // a writer still blocked on a full buffer gives up
    server.join();
    close(ends[0]);
    return 0;
}
