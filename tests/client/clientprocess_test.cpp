// The real OrrelinCli against a scripted server on loopback: it ends with status 1 and the line
// that says why when a message is refused, when the server closes or drops the connection
// unaccepted, when there is no server, and when its settings ask for a window no picture may
// fill; queued behind the server's current client, it waits to be served; without a display, or
// on a toolkit platform that cannot start, it makes no window and reads the stream as it does
// with one. A standard output that went away ends nothing, and its lines end as its system's
// programs end them.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "common/netutil.h"
#include "tests/support/badinputs.h"
#include "tests/support/loopback.h"
#include "tests/support/messages.h"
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

    using ChildEnvironment = std::vector<std::pair<std::string, std::string>>;

    // Starts the client with a width x height picture (4 x 2 unless told) and a wait of
    // `timeoutms` for data, connecting to 127.0.0.1 at `port`, on the toolkit's offscreen
    // platform unless `environment` and `removed` say otherwise, its standard output to
    // `stdoutpath` unless that is empty.
    void startclient(uint16_t port, int timeoutms = 0, int width = kBadInputWidth,
                     int height = kBadInputHeight,
                     const ChildEnvironment& environment = {{"QT_QPA_PLATFORM", "offscreen"}},
                     const std::vector<std::string>& removed = {},
                     const std::string& stdoutpath = "") {
        dir.write("OrrelinCli.txt", std::to_string(width) + "\n" + std::to_string(height) + "\n" +
                                        std::to_string(timeoutms) + "\n127.0.0.1\n" +
                                        std::to_string(port) + "\n");
        process = std::make_unique<ChildProcess>(
            programundertest("ORRELIN_TEST_CLIENT", ORRELIN_CLI_PATH), dir.path(), environment,
            std::vector<std::string>{}, removed, stdoutpath);
    }

    bool windowsclient() const {
        return iswindowsprogram(programundertest("ORRELIN_TEST_CLIENT", ORRELIN_CLI_PATH));
    }

    // Listens on a free port, starts the client against it (startclient() with `environment`
    // and `removed`) and accepts its connection.
    void connectclient(int timeoutms = 0,
                       const ChildEnvironment& environment = {{"QT_QPA_PLATFORM", "offscreen"}},
                       const std::vector<std::string>& removed = {}) {
        uint16_t port = 0;
        listener = listenloopback(&port);
        ASSERT_GE(listener, 0);
        startclient(port, timeoutms, kBadInputWidth, kBadInputHeight, environment, removed);
        connection = acceptwithin(listener, kConnectWithinSeconds);
        ASSERT_GE(connection, 0) << process->output();
    }

    // Expects the client to end by itself, within `seconds`, with status 1 after printing `line`.
    void expectfailurewith(const std::string& line, double seconds = kExitWithinSeconds) {
        ASSERT_TRUE(process->waitforexit(seconds)) << process->output();
        EXPECT_TRUE(process->exited()) << "ended by signal " << process->status();
        EXPECT_EQ(process->status(), 1);
        EXPECT_TRUE(process->waitforoutput(line, 1)) << process->output();
    }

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

// A Windows program's lines end in CR LF, as Windows tools reading a redirected file expect;
// elsewhere in LF alone.
TEST_F(RealClient, EndsItsLinesAsItsSystemDoes) {
    startclient(freeport());
    expectfailurewith("connect() failed.\n");
    const std::string& raw = process->rawoutput();
    if (windowsclient()) {
        EXPECT_EQ(countoccurrences(raw, "\r\n"), countoccurrences(raw, "\n")) << raw;
        EXPECT_NE(raw.find("connect() failed.\r\n"), std::string::npos) << raw;
    } else {
        EXPECT_EQ(raw.find('\r'), std::string::npos) << raw;
    }
}

// A standard output whose reader has left must not end the client by a signal: its last line
// is dropped, and it ends with the status of the failure.
TEST_F(RealClient, WhoseOutputWentAwayEndsWithItsStatus) {
    uint16_t port = 0;
    listener = listenloopback(&port);
    ASSERT_GE(listener, 0);
    const std::string fifo = dir.path() + "/output";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    startclient(port, 0, kBadInputWidth, kBadInputHeight, {{"QT_QPA_PLATFORM", "offscreen"}}, {},
                fifo);
    connection = acceptwithin(listener, kConnectWithinSeconds);
    ASSERT_GE(connection, 0) << process->output();
    close(reader);  // the client has opened its end: it is connected
    shutdown(connection, SHUT_RDWR);
    ASSERT_TRUE(process->waitforexit(kExitWithinSeconds)) << process->output();
    EXPECT_TRUE(process->exited()) << "ended by signal " << process->status();
    EXPECT_EQ(process->status(), 1);
}

// Without XDG_RUNTIME_DIR the window toolkit makes a runtime folder in the temporary folder and
// leaves it there; a test's program gets one of its own, gone once the program has ended.
TEST_F(RealClient, LeavesNothingInTheTemporaryFolder) {
    const char* runtime = getenv("XDG_RUNTIME_DIR");
    const std::string kept = runtime != nullptr ? runtime : "";
    unsetenv("XDG_RUNTIME_DIR");
    const TempDir temporary;
    dir.write("OrrelinCli.txt", "4\n2\n0\n127.0.0.1\n" + std::to_string(freeport()) + "\n");
    process = std::make_unique<ChildProcess>(
        ORRELIN_CLI_PATH, dir.path(),
        ChildEnvironment{{"QT_QPA_PLATFORM", "offscreen"}, {"TMPDIR", temporary.path()}});
    expectfailurewith("connect() failed.\n");
    process.reset();
    if (runtime != nullptr) {
        setenv("XDG_RUNTIME_DIR", kept.c_str(), 1);
    }
    EXPECT_TRUE(std::filesystem::is_empty(temporary.path()));
}

const cv::Vec3b kRed(0, 0, 255);

// Keyframes and delta messages of four picture sizes, the last one 9 x 7.
Bytes everysizestream() {
    return joined({keyframemessage(jpegof(patternpicture(4, 2, 1))),
                   deltamessage(6, 3, {{5, 2, kRed}}), headerbytes(12, 5, 3),
                   keyframemessage(jpegof(patternpicture(9, 7, 2))),
                   deltamessage(9, 7, {{8, 6, kRed}, {0, 0, kRed}})});
}

TEST_F(RealClient, ShowsEverySizeItIsSentThenEndsWhenTheServerCloses) {
    connectclient();
    ASSERT_TRUE(writeall(connection, everysizestream()));
    shutdown(connection, SHUT_RDWR);
    expectfailurewith("recv() timed out.\n");
    EXPECT_EQ(process->output().find("failed."), std::string::npos) << process->output();
    EXPECT_EQ(process->output().find("Bad frame message"), std::string::npos) << process->output();
}

// A configured size that no picture may have, as width and height.
class RealClientOfOversizedWindow : public RealClient,
                                    public testing::WithParamInterface<std::pair<int, int>> {};

TEST_P(RealClientOfOversizedWindow, EndsWithItsLineBeforeAnyWindowTakesThatSize) {
    startclient(freeport(), 0, GetParam().first, GetParam().second);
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

// The server's system answered the handshake but never queued the connection, as it does when a
// burst of clients finds the queue full, and then forgot it with the listener: nothing tells the
// client, which only reads, but its own probes, which the server's system answers with a reset.
TEST_F(RealClient, EndsWhenTheServerDropsAConnectionItNeverAccepted) {
    uint16_t port = 0;
    listener = listenwithoutqueueing(&port);
    ASSERT_GE(listener, 0);
    startclient(port);
    for (int waited = 0; waited < kConnectWithinSeconds * 20 && !halfopento(port); ++waited) {
        sleepmilliseconds(50);
    }
    ASSERT_TRUE(halfopento(port)) << process->output();
    close(listener);
    listener = -1;
    ASSERT_TRUE(process->waitforexit(kKeepaliveIdleSeconds + kExitWithinSeconds))
        << process->output();
    EXPECT_TRUE(process->exited()) << "ended by signal " << process->status();
    EXPECT_EQ(process->status(), 1);
    // The reset fails the receive; Wine reports it to the Windows client as the end of the stream.
    const bool underwine =
        iswindowsprogram(programundertest("ORRELIN_TEST_CLIENT", ORRELIN_CLI_PATH));
    const std::string& printed = process->output();
    EXPECT_NE(printed.find(underwine ? "recv() timed out.\n" : "recv() failed.\n"),
              std::string::npos)
        << printed;
    EXPECT_EQ(printed.find("connect() failed."), std::string::npos) << printed;
}

// A connection in the server's queue is answered by the server's system whenever it is probed,
// so the client waits as long as it takes, saying once that the server is busy, and is then
// served as usual.
TEST_F(RealClient, QueuedBehindTheServersClientWaitsPastEveryProbeThenIsServed) {
    uint16_t port = 0;
    listener = listenloopback(&port);
    ASSERT_GE(listener, 0);
    startclient(port);
    pollfd queued{listener, POLLIN, 0};
    ASSERT_EQ(poll(&queued, 1, static_cast<int>(kConnectWithinSeconds * 1000)), 1)
        << process->output();
    // Long enough for a dead peer to have been given up for good.
    sleepmilliseconds((kKeepaliveIdleSeconds + kKeepaliveProbes * kKeepaliveIntervalSeconds + 5) *
                      1000);
    ASSERT_FALSE(process->waitforexit(0)) << process->output();
    // It said once, a few seconds in, why nothing comes.
    process->waitforoutput("busy with another client", 1, 2);  // reads what came, and a second
    EXPECT_EQ(countoccurrences(process->output(), "is busy with another client: waiting.\n"), 1)
        << process->output();

    connection = acceptwithin(listener, 1);
    ASSERT_GE(connection, 0);
    ASSERT_TRUE(writeall(connection, keyframemessage(jpegof(patternpicture(4, 2, 1)))));
    shutdown(connection, SHUT_RDWR);
    expectfailurewith("recv() timed out.\n");
    EXPECT_EQ(process->output().find("failed."), std::string::npos) << process->output();
}

// The window toolkit's platform plugins that the process `pid` has loaded, as /proc lists its
// mappings: the toolkit loads one when the first window is made, and keeps it to the end.
std::vector<std::string> platformplugins(pid_t pid) {
    std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
    std::vector<std::string> plugins;
    for (std::string line; std::getline(maps, line);) {
        const size_t at = line.find("/platforms/");
        if (at != std::string::npos &&
            std::find(plugins.begin(), plugins.end(), line.substr(at)) == plugins.end()) {
            plugins.push_back(line.substr(at));
        }
    }
    return plugins;
}

// The ways a client has no display to show its window on: none at all, the offscreen platform,
// or a toolkit platform named in QT_QPA_PLATFORM that cannot start here, which would abort the
// client at its first window call.
struct HeadlessCase {
    const char* name;
    std::vector<std::pair<std::string, std::string>> environment;
    std::vector<std::string> removed;
    std::string printed;  // what the client says of its window, if anything
};

void PrintTo(const HeadlessCase& c, std::ostream* out) {
    *out << c.name;
}

class HeadlessClient : public RealClient, public testing::WithParamInterface<HeadlessCase> {};

// Without a display the client makes no window and paints nothing, yet keeps its pace (the
// 3-second wait before it connects) and reads every message in order as it does with a window:
// pictures of new sizes from keyframes and deltas, records applied to them, until the last
// message, whose record lies outside the picture its size names. (The Windows client always has
// a display, so these cases are the Linux client's.)
TEST_P(HeadlessClient, MakesNoWindowAndReadsTheStreamToItsEnd) {
    const HeadlessCase& c = GetParam();
    const auto started = std::chrono::steady_clock::now();
    connectclient(0, c.environment, c.removed);
    EXPECT_GE(std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count(),
              2.9)
        << "connected before the start-up wait was over";
    // A window would have been made before the wait, its platform loaded with it.
    EXPECT_EQ(platformplugins(process->pid()), std::vector<std::string>{}) << process->output();
    ASSERT_TRUE(writeall(connection, everysizestream()));
    // Showing any of those pictures would make the window now: watched for a second.
    for (int sample = 0; sample < 20 && !process->waitforexit(0.05); ++sample) {
        ASSERT_EQ(platformplugins(process->pid()), std::vector<std::string>{}) << process->output();
    }
    ASSERT_TRUE(writeall(connection, joined({headerbytes(19, 9, 7), recordbytes(196, kRed)})));
    expectfailurewith(
        "Bad frame message: pixel record offset 196 lies outside the 196-byte "
        "picture.\n");
    const std::string& printed = process->output();
    EXPECT_EQ(countoccurrences(printed, "failed."), 0) << printed;
    EXPECT_EQ(countoccurrences(printed, "Bad frame message"), 1) << printed;
    if (!c.printed.empty()) {
        EXPECT_EQ(countoccurrences(printed, c.printed), 1) << printed;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HeadlessClient,
    testing::Values(HeadlessCase{"NoDisplay",
                                 {},
                                 {"DISPLAY", "QT_QPA_PLATFORM", "WAYLAND_DISPLAY"},
                                 "No display available: the Client window is not shown.\n"},
                    HeadlessCase{"OffscreenPlatform", {{"QT_QPA_PLATFORM", "offscreen"}}, {}, ""},
                    HeadlessCase{"XcbWithoutADisplay",
                                 {{"QT_QPA_PLATFORM", "xcb"}},
                                 {"DISPLAY", "WAYLAND_DISPLAY", "WAYLAND_SOCKET"},
                                 "No display available: the Client window is not shown.\n"},
                    HeadlessCase{"XcbWithADisplayNobodyServes",
                                 {{"QT_QPA_PLATFORM", "xcb"}, {"DISPLAY", ":31999"}},
                                 {"WAYLAND_DISPLAY", "WAYLAND_SOCKET"},
                                 "No display available: the Client window is not shown.\n"},
                    HeadlessCase{"WaylandWithoutACompositor",
                                 {{"QT_QPA_PLATFORM", "wayland"}},
                                 {"DISPLAY", "WAYLAND_DISPLAY", "WAYLAND_SOCKET"},
                                 "No display available: the Client window is not shown.\n"},
                    HeadlessCase{"EachOfAListOfPlatformsCannotStart",
                                 {{"QT_QPA_PLATFORM", "wayland-egl;xcb"}},
                                 {"DISPLAY", "WAYLAND_DISPLAY", "WAYLAND_SOCKET"},
                                 "No display available: the Client window is not shown.\n"}),
    [](const auto& info) { return std::string(info.param.name); });

class RealClientRefuses : public RealClient, public testing::WithParamInterface<BadInput> {};

TEST_P(RealClientRefuses, EndsWithStatusOneAndItsLine) {
    const BadInput& c = GetParam();
    connectclient();
    ASSERT_TRUE(writeall(connection, c.message));
    // The connection stays open: the client ends on the message itself, not on a close.
    expectfailurewith(c.printed);
    EXPECT_EQ(process->output().find("recv() "), std::string::npos) << process->output();
}

// The wait for data as the time-out setting makes it: 0 waits as long as it takes, a positive
// time-out is waited again and again; either way a message or a close that comes late ends the
// wait. A negative time-out makes the wait fail at once.
enum class Late { kMessage, kClose, kNothing };
struct WaitCase {
    const char* name;
    int timeoutms;
    Late late;  // what the server does after a pause longer than any single wait above
    std::string printed;
};

void PrintTo(const WaitCase& c, std::ostream* out) {
    *out << c.name;
}

class RealClientWaits : public RealClient, public testing::WithParamInterface<WaitCase> {};

TEST_P(RealClientWaits, ForWhatComesLate) {
    const WaitCase& c = GetParam();
    connectclient(c.timeoutms);
    if (c.late != Late::kNothing) {
        // The client must still be waiting after the pause, not ended.
        EXPECT_FALSE(process->waitforexit(1.5)) << process->output();
    }
    if (c.late == Late::kMessage) {
        ASSERT_TRUE(writeall(connection, headerbytes(12, 0, 2)));
    } else if (c.late == Late::kClose) {
        shutdown(connection, SHUT_RDWR);
    }
    if (c.late == Late::kNothing) {
        // Ends by itself with nothing sent, and says nothing of its own.
        ASSERT_TRUE(process->waitforexit(kExitWithinSeconds)) << process->output();
        EXPECT_EQ(process->status(), 1);
        EXPECT_EQ(process->output().find("recv() "), std::string::npos) << process->output();
    } else {
        expectfailurewith(c.printed);
    }
}

const std::string kNoWidth = "Bad frame message: a delta picture of 0 x 2 pixels is outside 1 to " +
                             std::to_string(kMaxPictureSide) + " a side.\n";

INSTANTIATE_TEST_SUITE_P(
    Cases, RealClientWaits,
    testing::Values(WaitCase{"WithoutTimeOutAMessage", 0, Late::kMessage, kNoWidth},
                    WaitCase{"WithoutTimeOutAClose", 0, Late::kClose, "recv() timed out.\n"},
                    WaitCase{"RepeatedTimeOutAMessage", 200, Late::kMessage, kNoWidth},
                    WaitCase{"RepeatedTimeOutAClose", 200, Late::kClose, "recv() timed out.\n"},
                    WaitCase{"NegativeTimeOutFails", -5, Late::kNothing, ""}),
    [](const auto& info) { return std::string(info.param.name); });

INSTANTIATE_TEST_SUITE_P(Cases, RealClientRefuses, testing::ValuesIn(badinputs()),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
