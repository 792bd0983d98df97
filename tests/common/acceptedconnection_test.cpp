// A connection the server accepts: the time-outs it has, and how much it takes in for a client
// that never reads.
#include <gtest/gtest.h>

#include <vector>

#include "common/platform.h"
#include "tests/support/loopback.h"

namespace {

// Frames a stalled client may have queued for it before the server stops writing. Beyond this,
// a client that stops reading keeps the one client slot for as long as queued frames take to
// fill the buffers, minutes to hours for a still picture, before its send time-out can start.
constexpr size_t kMostQueuedBytes = 1024 * 1024;

// Writes to `sock` while it reports itself writable; the bytes it took, up to `limit`.
size_t fillwhilewritable(Socket sock, size_t limit) {
    const std::vector<uint8_t> chunk(16 * 1024, 0x5A);
    size_t taken = 0;
    while (taken < limit && waitwritable(sock, 100) > 0) {
        const int sent = sendsome(sock, chunk.data(), static_cast<int>(chunk.size()));
        if (sent <= 0) {
            break;
        }
        taken += static_cast<size_t>(sent);
    }
    return taken;
}

// The session's sends are bounded by the time-outs that the listening socket was given.
TEST(AcceptedConnection, HasTheListeningSocketsTimeOuts) {
    uint16_t port = 0;
    const Socket listener = listenloopback(&port);
    ASSERT_NE(listener, kInvalidSocket);
    ASSERT_EQ(setsendtimeout(listener, 1500), 0);
    ASSERT_EQ(setrecvtimeout(listener, 2500), 0);
    const Socket client = connectloopback(port);
    ASSERT_NE(client, kInvalidSocket);
    PeerAddress peer{};
    peer.length = sizeof peer.bytes;
    const Socket accepted = acceptconnection(listener, &peer);
    ASSERT_NE(accepted, kInvalidSocket);
    unsigned sendms = 0, recvms = 0;
    EXPECT_TRUE(sockettimeouts(accepted, &sendms, &recvms));
    EXPECT_EQ(sendms, 1500u);
    EXPECT_EQ(recvms, 2500u);
    for (Socket sock : {accepted, client, listener}) {
        closesocket(sock);
    }
}

TEST(AcceptedConnection, StopsTakingDataSoonAfterItsClientStopsReading) {
    uint16_t port = 0;
    const Socket listener = listenloopback(&port);
    ASSERT_NE(listener, kInvalidSocket);
    const Socket client = connectloopback(port);  // connects and never reads
    ASSERT_NE(client, kInvalidSocket);
    PeerAddress peer{};
    peer.length = sizeof peer.bytes;
    const Socket accepted = acceptconnection(listener, &peer);
    ASSERT_NE(accepted, kInvalidSocket);
    ASSERT_EQ(setsendtimeout(accepted, 200), 0);  // a full queue ends a send here at once

    const size_t queued = fillwhilewritable(accepted, 64 * kMostQueuedBytes);
    EXPECT_GT(queued, 0u);
    EXPECT_LE(queued, kMostQueuedBytes);

    // Once the client reads again, the connection takes data again.
    EXPECT_EQ(readexactly(client, queued, 10).size(), queued);
    EXPECT_GT(waitwritable(accepted, 5000), 0);
    for (Socket sock : {accepted, client, listener}) {
        closesocket(sock);
    }
}

}  // namespace
