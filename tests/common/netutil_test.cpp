// The socket utilities over real sockets: exact transfers, peers that dribble, close or vanish.
#include "common/netutil.h"

#include <gtest/gtest.h>

#include <chrono>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include "common/result.h"
#include "tests/support/loopback.h"

namespace {

std::vector<uint8_t> pattern(size_t size) {
    std::vector<uint8_t> bytes(size);
    for (size_t i = 0; i < size; ++i) {
        bytes[i] = static_cast<uint8_t>(i * 7 + i / 251);
    }
    return bytes;
}

template <typename Call>
std::string printedby(Call call) {
    testing::internal::CaptureStdout();
    call();
    return testing::internal::GetCapturedStdout();
}

}  // namespace

TEST(SocketUtilities, RecvallCollectsAPeerThatSendsOneByteAtATime) {
    LoopbackPair c;
    const std::vector<uint8_t> sent = pattern(300);
    std::thread peer([&] {
        for (uint8_t byte : sent) {
            ASSERT_EQ(sendsome(c.peer, &byte, 1), 1);
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    });
    std::vector<uint8_t> received(sent.size() + 8, 0xEE);
    int result = -1;
    const std::string printed = printedby(
        [&] { result = recvall(c.tested, received.data(), static_cast<int>(sent.size())); });
    peer.join();
    EXPECT_EQ(result, kSuccess);
    EXPECT_EQ(printed, "");
    EXPECT_TRUE(std::equal(sent.begin(), sent.end(), received.begin()));
    EXPECT_EQ(received[sent.size()], 0xEE) << "nothing written past the count";
}

TEST(SocketUtilities, SendallFeedsAPeerThatTakesSmallPieces) {
    LoopbackPair c;
    shrinkbuffers(c.tested, 1024);
    shrinkbuffers(c.peer, 1024);
    const std::vector<uint8_t> sent = pattern(16 * 1024);
    std::vector<uint8_t> received;
    std::thread peer([&] {
        uint8_t piece[7];
        while (received.size() < sent.size()) {
            const int got = recvsome(c.peer, piece, 1 + received.size() % sizeof piece);
            if (got <= 0) {
                return;
            }
            received.insert(received.end(), piece, piece + got);
        }
    });
    int result = -1;
    const std::string printed =
        printedby([&] { result = sendall(c.tested, sent.data(), static_cast<int>(sent.size())); });
    peer.join();
    EXPECT_EQ(result, kSuccess);
    EXPECT_EQ(printed, "");
    EXPECT_EQ(received, sent);
}

TEST(SocketUtilities, PeerClosingInTheMiddleOfARecvallIsReportedAsTimedOut) {
    LoopbackPair c;
    ASSERT_TRUE(writeall(c.peer, pattern(10)));
    c.closepeer();
    std::vector<uint8_t> received(100);
    int result = -1;
    const std::string printed =
        printedby([&] { result = recvall(c.tested, received.data(), 100); });
    EXPECT_EQ(result, kTimedOut);
    EXPECT_EQ(printed, "recv() timed out.\n");
}

TEST(SocketUtilities, ExpiredReceiveTimeOutIsAFailure) {
    LoopbackPair c;
    ASSERT_EQ(setrecvtimeout(c.tested, 100), 0);
    uint8_t byte = 0;
    int result = -1;
    const std::string printed = printedby([&] { result = recvall(c.tested, &byte, 1); });
    EXPECT_EQ(result, kFailure);
    EXPECT_EQ(printed, "recv() failed.\n");
}

TEST(SocketUtilities, SendToAClosedPeerIsAFailureAndTheProcessLives) {
    LoopbackPair c;
    c.closepeer();
    const std::vector<uint8_t> bytes = pattern(64 * 1024);
    int result = kSuccess;
    std::string printed;
    // The first sends may still be taken by the kernel; the reset comes back within a few.
    for (int attempt = 0; attempt < 50 && result == kSuccess; ++attempt) {
        printed = printedby(
            [&] { result = sendall(c.tested, bytes.data(), static_cast<int>(bytes.size())); });
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(result, kFailure);
    EXPECT_EQ(printed, "send() failed.\n");
}

TEST(SocketUtilities, CountsOfZeroOrLessMakeNoCall) {
    // An invalid socket and no buffer: any call at all would fail and print.
    for (int count : {0, -1, -700}) {
        int sent = -1, received = -1;
        const std::string printed = printedby([&] {
            sent = sendall(kInvalidSocket, nullptr, count);
            received = recvall(kInvalidSocket, nullptr, count);
        });
        EXPECT_EQ(sent, kSuccess) << count;
        EXPECT_EQ(received, kSuccess) << count;
        EXPECT_EQ(printed, "") << count;
    }
}

TEST(SocketUtilities, OpeningStepsGiveASocketWithTenSecondTimeOuts) {
    Socket sock = kInvalidSocket;
    ASSERT_EQ(openingsteps(&sock), kSuccess);
    unsigned sendms = 0, recvms = 0;
    ASSERT_TRUE(sockettimeouts(sock, &sendms, &recvms));
    EXPECT_EQ(sendms, 10000u);
    EXPECT_EQ(recvms, 10000u);
    // The socket never connected, so its shutdown fails and is passed over.
    int result = -1;
    EXPECT_EQ(printedby([&] { result = closetcpsocket(sock); }), "shutdown() failed.\n");
    EXPECT_EQ(result, kSuccess);
    EXPECT_FALSE(isopensocket(sock)) << "closetcpsocket closes the socket";
}

TEST(SocketUtilities, TimeOutsOnSomethingThatIsNoSocketFailOnce) {
    const NonSocket pipe;
    int result = -1;
    const std::string printed = printedby([&] { result = setsockettimeouts(pipe.handle()); });
    EXPECT_EQ(result, kFailure);
    EXPECT_EQ(printed, "setsockopt() failed.\n");
}

TEST(SocketUtilities, TearingDownAClosedSocketReportsBothSteps) {
    int result = -1;
    const std::string printed = printedby([&] { result = closetcpsocket(kInvalidSocket); });
    EXPECT_EQ(result, kFailure);
    EXPECT_EQ(printed, "shutdown() failed.\nclosesocket() failed.\n");
}

TEST(SocketUtilities, PortTextsKeepTheLow16BitsOfTheirNumber) {
    const struct {
        const char* text;
        uint16_t port;
    } cases[] = {
        {"27254", 27254}, {"abc", 0},  {"-1", 65535}, {"70000", 4464},
        {"  80", 80},     {"+81", 81}, {"443x", 443}, {"", 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(portnumber(c.text), c.port) << c.text;
    }
}

TEST(SocketUtilities, Ipv4AddressTextsAreFourNumbersUpTo255AndNothingElse) {
    const struct {
        const char* text;
        bool valid;
        uint32_t address;
    } cases[] = {
        {"127.0.0.1", true, 0x7f000001},
        {"0.0.0.0", true, 0},
        {"255.255.255.255", true, 0xffffffff},
        {"192.168.001.020", true, 0xc0a80114},
        {"256.0.0.1", false, 0},
        {"1.2.3", false, 0},
        {"1.2.3.4.5", false, 0},
        {"1.2.3.4 ", false, 0},
        {" 1.2.3.4", false, 0},
        {"1..3.4", false, 0},
        {"1.2.3.0004", false, 0},
        {"localhost", false, 0},
        {"::1", false, 0},
        {"", false, 0},
        {"1.2.3.-4", false, 0},
        {"0x7f.0.0.1", false, 0},
    };
    for (const auto& c : cases) {
        uint32_t address = 12345;
        EXPECT_EQ(parseipv4(c.text, &address), c.valid) << c.text;
        EXPECT_EQ(address, c.valid ? c.address : 12345u) << c.text;
    }
}
