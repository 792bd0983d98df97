// The platform layer's socket waits on real loopback sockets: ready, timed out or refused, and
// for sockets of any value; a piped standard input widened to hold a frame.
#include "common/platform.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <fstream>
#include <vector>

#ifndef _WIN32
#include <sys/resource.h>
#include <unistd.h>
#endif
#if defined(__linux__)
#include <fcntl.h>
#endif

#include "tests/support/loopback.h"

namespace {

TEST(SocketWaits, TellReadyFromTimedOutFromRefused) {
    LoopbackPair pair;
    ASSERT_NE(pair.peer, kInvalidSocket);
    const uint8_t byte = 1;
    ASSERT_EQ(sendsome(pair.peer, &byte, 1), 1);
    const Socket quiet = pair.peer;  // nothing has been sent to it
    const struct {
        const char* name;
        bool readable;  // waitreadable, else waitwritable
        Socket sock;
        int milliseconds;
        int sign;  // of the result: 1 ready, 0 timed out, -1 refused
    } cases[] = {
        {"data waiting", true, pair.tested, 1000, 1},
        {"data waiting, no time to wait", true, pair.tested, 0, 1},
        {"data waiting, the longest wait", true, pair.tested, INT_MAX, 1},
        {"room to send, the longest wait", false, quiet, INT_MAX, 1},
        {"nothing sent", true, quiet, 50, 0},
        {"nothing sent, no time to wait", true, quiet, 0, 0},
        {"room to send", false, quiet, 1000, 1},
        {"negative time-out", true, pair.tested, -1, -1},
        {"negative time-out, writing", false, quiet, -1000, -1},
        {"no socket", true, kInvalidSocket, 10, -1},
    };
    for (const auto& c : cases) {
        const int result = c.readable ? waitreadable(c.sock, c.milliseconds)
                                      : waitwritable(c.sock, c.milliseconds);
        EXPECT_EQ((result > 0) - (result < 0), c.sign) << c.name << ": " << result;
    }
}

// Windows counts the sockets of a set, not the values they have, so a socket opened after many
// others is watched like the first one.
TEST(SocketWaits, WatchASocketOpenedAfterManyOthers) {
    std::vector<LoopbackPair> earlier(40);
    LoopbackPair pair;
    ASSERT_NE(pair.peer, kInvalidSocket);
    const uint8_t byte = 1;
    ASSERT_EQ(sendsome(pair.peer, &byte, 1), 1);
    EXPECT_GT(waitreadable(pair.tested, 5000), 0);
    EXPECT_GT(waitwritable(pair.tested, 5000), 0);
}

#if defined(__linux__)
TEST(StandardInput, APipeIsWidenedToHoldAFrameAsFarAsTheSystemAllows) {
    int most = 0;
    std::ifstream("/proc/sys/fs/pipe-max-size") >> most;
    ASSERT_GT(most, 0);
    const int frame = 640 * 480 * 3;
    const int saved = dup(STDIN_FILENO);
    for (int wanted : {frame, 2 * most}) {
        int ends[2];
        ASSERT_EQ(pipe(ends), 0);
        ASSERT_EQ(dup2(ends[0], STDIN_FILENO), STDIN_FILENO);
        widenstdinpipe(wanted);
        EXPECT_GE(fcntl(STDIN_FILENO, F_GETPIPE_SZ), std::min(wanted, most)) << wanted;
        close(ends[0]);
        close(ends[1]);
    }
    dup2(saved, STDIN_FILENO);
    close(saved);
}
#endif

#ifndef _WIN32
// select() watches no descriptor past FD_SETSIZE (1,024), and the hub raises its descriptor
// limit beyond that, so that its upstream socket may come past it.
TEST(SocketWaits, WatchADescriptorPastOneThousandAndTwentyFour) {
    constexpr int kHighDescriptor = 1500;
    rlimit limit{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
    if (limit.rlim_max <= kHighDescriptor) {
        GTEST_SKIP() << "the hard descriptor limit is " << limit.rlim_max;
    }
    const rlimit before = limit;
    limit.rlim_cur = limit.rlim_max;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &limit), 0);
    LoopbackPair pair;
    ASSERT_EQ(dup2(pair.tested, kHighDescriptor), kHighDescriptor);
    EXPECT_EQ(waitreadable(kHighDescriptor, 0), 0) << "nothing sent yet";
    EXPECT_GT(waitwritable(kHighDescriptor, 5000), 0);
    const uint8_t byte = 1;
    ASSERT_EQ(sendsome(pair.peer, &byte, 1), 1);
    EXPECT_GT(waitreadable(kHighDescriptor, 5000), 0);
    close(kHighDescriptor);
    setrlimit(RLIMIT_NOFILE, &before);
}
#endif

}  // namespace
