// The real OrrelinCli against a scripted server on loopback: it ends with status 1 and the line
// that says why when a message is refused, when the server closes, when there is no server, and
// when its settings ask for a window no picture may fill.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <memory>
#include <string>

#include "tests/client/badinputs.h"
#include "tests/client/messages.h"
#include "tests/support/loopback.h"
#include "tests/support/process.h"

namespace {

// Bounds, never expectations: the client waits 3 seconds before it connects.
constexpr double kConnectWithinSeconds = 20;
constexpr double kExitWithinSeconds = 20;

class RealClient : public testing::Test {
  protected:
    void TearDown() override {
        process.reset();  // the client first, then the server's sockets
        for (int sock : {connection, listener}) {
            if (sock >= 0) {
                close(sock);
            }
        }
    }

    // Starts the client with a width x height picture (4 x 2 unless told), connecting to
    // 127.0.0.1 at `port`.
    void startclient(uint16_t port, int width = kBadInputWidth, int height = kBadInputHeight) {
        dir.write("OrrelinCli.txt", std::to_string(width) + "\n" + std::to_string(height) +
                                        "\n0\n127.0.0.1\n" + std::to_string(port) + "\n");
        process = std::make_unique<ChildProcess>(
            ORRELIN_CLI_PATH, dir.path(), ChildEnvironment{{"QT_QPA_PLATFORM", "offscreen"}});
    }

    // Listens on a free port, starts the client against it and accepts its connection.
    void connectclient() {
        uint16_t port = 0;
        listener = listenloopback(&port);
        ASSERT_GE(listener, 0);
        startclient(port);
        connection = acceptwithin(listener, kConnectWithinSeconds);
        ASSERT_GE(connection, 0) << process->output();
    }

    // Expects the client to end by itself with status 1 after printing `line`.
    void expectfailurewith(const std::string& line) {
        ASSERT_TRUE(process->waitforexit(kExitWithinSeconds)) << process->output();
        EXPECT_TRUE(process->exited()) << "ended by signal " << process->status();
        EXPECT_EQ(process->status(), 1);
        EXPECT_TRUE(process->waitforoutput(line, 1)) << process->output();
    }

    using ChildEnvironment = std::vector<std::pair<std::string, std::string>>;
    TempDir dir;
    std::unique_ptr<ChildProcess> process;
    int listener = -1;
    int connection = -1;  // the scripted server's end
};

TEST_F(RealClient, WithoutAServerFailsToConnect) {
    startclient(freeport());
    expectfailurewith("connect() failed.\n");
    EXPECT_EQ(process->output().find("Bad frame message"), std::string::npos);
}

TEST_F(RealClient, ShowsEverySizeItIsSentThenEndsWhenTheServerCloses) {
    connectclient();
    const cv::Vec3b red(0, 0, 255);
    ASSERT_TRUE(writeall(
        connection,
        joined({keyframemessage(jpegof(patternpicture(4, 2, 1))), deltamessage(6, 3, {{5, 2, red}}),
                headerbytes(12, 5, 3), keyframemessage(jpegof(patternpicture(9, 7, 2))),
                deltamessage(9, 7, {{8, 6, red}, {0, 0, red}})})));
    shutdown(connection, SHUT_RDWR);
    expectfailurewith("recv() timed out.\n");
    EXPECT_EQ(process->output().find("failed."), std::string::npos) << process->output();
    EXPECT_EQ(process->output().find("Bad frame message"), std::string::npos) << process->output();
}

// A configured size that no picture may have, as width and height.
class RealClientOfOversizedWindow : public RealClient,
                                    public testing::WithParamInterface<std::pair<int, int>> {};

TEST_P(RealClientOfOversizedWindow, EndsWithItsLineBeforeAnyWindowTakesThatSize) {
    startclient(freeport(), GetParam().first, GetParam().second);
    // Sampled until it ends: a window of such a size would hold gigabytes for seconds.
    long peakkb = 0;
    for (int waited = 0; waited < kExitWithinSeconds * 20 && !process->waitforexit(0.05);
         ++waited) {
        peakkb = std::max(peakkb, residentkilobytes(process->pid()));
    }
    expectfailurewith("cvCreateImage() failed.\n");
    EXPECT_LT(peakkb, 1024 * 1024) << "kilobytes resident at most";
    EXPECT_EQ(process->output().find("connect() failed."), std::string::npos) << process->output();
}

INSTANTIATE_TEST_SUITE_P(Sizes, RealClientOfOversizedWindow,
                         testing::Values(std::make_pair(30000, 30000), std::make_pair(INT_MAX, 480),
                                         std::make_pair(640, INT_MAX), std::make_pair(0, 480)),
                         [](const auto& info) {
                             return std::to_string(info.param.first) + "x" +
                                    std::to_string(info.param.second);
                         });

class RealClientRefuses : public RealClient, public testing::WithParamInterface<BadInput> {};

TEST_P(RealClientRefuses, EndsWithStatusOneAndItsLine) {
    const BadInput& c = GetParam();
    connectclient();
    ASSERT_TRUE(writeall(connection, c.message));
    // The connection stays open: the client ends on the message itself, not on a close.
    expectfailurewith(c.printed);
    EXPECT_EQ(process->output().find("recv() "), std::string::npos) << process->output();
}

INSTANTIATE_TEST_SUITE_P(Cases, RealClientRefuses, testing::ValuesIn(badinputs()),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
