// The real OrrelinSrv process streaming image sequences to real loopback clients: keyframes,
// clients that leave, close or stop reading, the ways start-up fails, and what it prints where
// no window can be shown, no camera opens or its output has gone.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <opencv2/imgcodecs.hpp>
#include <ostream>
#include <string>
#include <vector>

#include "common/wire.h"
#include "tests/support/loopback.h"
#include "tests/support/process.h"

namespace {

constexpr double kStartSeconds = 20;  // bound on the server's start-up
constexpr double kReadSeconds = 20;   // bound on the wait for one message

// One frame message as a client reads it.
struct Message {
    FrameHeader header{};
    std::vector<uint8_t> payload;
    bool complete = false;
    bool keyframe() const { return header.size == kKeyframeMarker; }
};

Message readmessage(int sock) {
    Message message;
    const std::vector<uint8_t> head = readexactly(sock, kFrameHeaderSize, kReadSeconds);
    if (head.size() != kFrameHeaderSize) {
        return message;
    }
    message.header = unpackframeheader(head.data());
    const int64_t length = message.keyframe() ? int64_t{message.header.dim1} * message.header.dim2
                                              : int64_t{message.header.size} - kFrameHeaderSize;
    if (length < 0 || length > (int64_t{1} << 28)) {
        return message;
    }
    message.payload = readexactly(sock, static_cast<size_t>(length), kReadSeconds);
    message.complete = message.payload.size() == static_cast<size_t>(length);
    return message;
}

// Checks that `message` is complete and well formed for a `width` x `height` source: a keyframe
// whose stream decodes to that size, or a delta for that size.
void expectwellformed(const Message& message, int width, int height) {
    ASSERT_TRUE(message.complete);
    if (message.keyframe()) {
        EXPECT_EQ(message.header.dim1, 1);
        const cv::Mat decoded = cv::imdecode(message.payload, cv::IMREAD_COLOR);
        EXPECT_EQ(decoded.size(), cv::Size(width, height));
    } else {
        EXPECT_EQ(message.header.dim1, width);
        EXPECT_EQ(message.header.dim2, height);
        EXPECT_EQ(message.payload.size() % kPixelRecordSize, 0u);
    }
}

// A server in a directory of its own, streaming an image sequence that it writes there.
class Server : public testing::Test {
  protected:
    // Writes `count` frames of `width` x `height`: a small square moving over a grey field, or
    // noise when `noisy`.
    void writeframes(int width, int height, int count, bool noisy = false) {
        for (int i = 0; i < count; ++i) {
            cv::Mat frame(height, width, CV_8UC3, cv::Scalar(90, 100, 110));
            if (noisy) {
                cv::RNG random(i + 1);
                random.fill(frame, cv::RNG::UNIFORM, 0, 256);
            } else {
                frame(cv::Rect(4 + 2 * i, 4, 4, 4)).setTo(cv::Scalar(250, 250, 250));
            }
            ASSERT_TRUE(cv::imwrite(dir.path() + cv::format("/%04d.png", i), frame));
        }
        width_ = width;
        height_ = height;
    }

    // Writes OrrelinSrv.txt: `period` seconds between keyframes, JPEG-size budget, waits for a
    // writable client of `timeoutms` (0: as long as a send may take).
    void writesettings(int period, int timeoutms = 0) {
        dir.write("OrrelinSrv.txt", "0\n640\n480\n3\n4\n" + std::to_string(period) + "\n95\n0\n" +
                                        std::to_string(timeoutms) + "\n" + std::to_string(port) +
                                        "\n");
    }

    // Starts the server on `source` (empty: the camera of the settings), with ORRELIN_BIND set
    // to `bind` unless that is null, `environment` added and the variables `removed` taken away,
    // its standard output to `stdoutpath` unless that is empty.
    void start(const std::string& source, const char* bind = nullptr,
               std::vector<std::pair<std::string, std::string>> environment = {},
               const std::vector<std::string>& removed = {}, const std::string& stdoutpath = "") {
        environment.emplace_back("ORRELIN_SOURCE", source);
        if (bind != nullptr) {
            environment.emplace_back("ORRELIN_BIND", bind);
        }
        server = std::make_unique<ChildProcess>(
            programundertest("ORRELIN_TEST_SERVER", ORRELIN_SRV_PATH), dir.path(), environment,
            std::vector<std::string>{}, removed, stdoutpath);
    }

    bool windowsserver() const {
        return iswindowsprogram(programundertest("ORRELIN_TEST_SERVER", ORRELIN_SRV_PATH));
    }

    void startstreaming(int period = 1, int timeoutms = 0) {
        writesettings(period, timeoutms);
        start(dir.path() + "/%04d.png");
    }

    // A client connected to the server, retried until the server listens.
    int connectclient() {
        for (double waited = 0; waited < kStartSeconds; waited += 0.05) {
            const int sock = connectloopback(port);
            if (sock >= 0) {
                clients.push_back(sock);
                return sock;
            }
            usleep(50000);
        }
        ADD_FAILURE() << "the server never listened\n" << server->output();
        return -1;
    }

    void closeclient(int sock) {
        close(sock);
        clients.erase(std::find(clients.begin(), clients.end(), sock));
    }

    void TearDown() override {
        for (int sock : clients) {
            close(sock);
        }
    }

    TempDir dir;
    uint16_t port = freeport();
    std::unique_ptr<ChildProcess> server;
    std::vector<int> clients;
    int width_ = 0;
    int height_ = 0;
};

TEST_F(Server, FirstClientStartsWithAKeyframeAndGetsAPeriodicOneLater) {
    writeframes(64, 48, 3);
    startstreaming(1);
    const int client = connectclient();
    ASSERT_GE(client, 0);
    const Message first = readmessage(client);
    expectwellformed(first, width_, height_);
    EXPECT_TRUE(first.keyframe());

    int deltas = 0;
    bool periodic = false;
    for (int i = 0; i < 500 && !periodic; ++i) {
        const Message next = readmessage(client);
        ASSERT_NO_FATAL_FAILURE(expectwellformed(next, width_, height_));
        periodic = next.keyframe();
        deltas += next.keyframe() ? 0 : 1;
    }
    EXPECT_TRUE(periodic) << "a keyframe follows once the period has run out";
    EXPECT_GT(deltas, 0) << "between keyframes the moving square goes out as deltas";
    EXPECT_TRUE(server->waitforoutput("Accepted connection from host 127.0.0.1 and port ", 5));
}

// Every client's stream starts with a keyframe, whatever the period: a client served after
// another has no picture that a delta could apply to. Three clients in turn, with a period that
// never runs out: each gets its own keyframe, then deltas of the moving square.
TEST_F(Server, EveryClientStartsWithAKeyframeWhateverThePeriod) {
    writeframes(64, 48, 3);
    startstreaming(100000);
    for (int served = 0; served < 3; ++served) {
        const int client = connectclient();
        ASSERT_GE(client, 0);
        const Message first = readmessage(client);
        ASSERT_NO_FATAL_FAILURE(expectwellformed(first, width_, height_));
        EXPECT_TRUE(first.keyframe()) << "client " << served;
        for (int i = 0; i < 3; ++i) {
            const Message next = readmessage(client);
            ASSERT_NO_FATAL_FAILURE(expectwellformed(next, width_, height_));
            EXPECT_FALSE(next.keyframe()) << "client " << served << ", message " << i + 1;
        }
        closeclient(client);
    }
}

// The keyframe period as the stream shows it: a period of 0 or less makes every frame a
// keyframe; a period that never runs out leaves only the first, forced one.
struct PeriodCase {
    const char* name;
    int period;
    bool laterkeyframes;  // every message after the first is a keyframe; otherwise each a delta
};

void PrintTo(const PeriodCase& c, std::ostream* out) {
    *out << c.name;
}

class KeyframePeriod : public Server, public testing::WithParamInterface<PeriodCase> {};

TEST_P(KeyframePeriod, DecidesTheKindOfEveryMessageAfterTheFirst) {
    writeframes(64, 48, 3);
    startstreaming(GetParam().period);
    const int client = connectclient();
    ASSERT_GE(client, 0);
    EXPECT_TRUE(readmessage(client).keyframe()) << "the first message of a stream is forced";
    for (int i = 0; i < 20; ++i) {
        const Message next = readmessage(client);
        ASSERT_NO_FATAL_FAILURE(expectwellformed(next, width_, height_));
        EXPECT_EQ(next.keyframe(), GetParam().laterkeyframes) << "message " << i + 1;
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, KeyframePeriod,
                         testing::Values(PeriodCase{"Zero", 0, true},
                                         PeriodCase{"Negative", -3, true},
                                         PeriodCase{"NeverRunsOut", 100000, false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Server, SendsThePicturesBytesWhetherItsFileIsEightOrSixteenBit) {
    // Every level in each channel, in colour: a 16-bit form the video library converts itself
    // arrives a level off for about half the levels, and its keyframe then differs.
    cv::Mat picture(48, 64, CV_8UC3);
    for (int i = 0; i < picture.rows * picture.cols; ++i) {
        const int level = i % 256;
        picture.at<cv::Vec3b>(i / picture.cols, i % picture.cols) =
            cv::Vec3b(level, 255 - level, (level * 7 + 85) % 256);
    }
    cv::Mat deep;
    picture.convertTo(deep, CV_16U, 257);
    ASSERT_TRUE(cv::imwrite(dir.path() + "/eight0000.png", picture));
    ASSERT_TRUE(cv::imwrite(dir.path() + "/sixteen0000.png", deep));
    std::vector<std::vector<uint8_t>> streams;
    for (const char* form : {"eight", "sixteen"}) {
        port = freeport();
        writesettings(1);
        start(dir.path() + "/" + form + "%04d.png");
        const int client = connectclient();
        ASSERT_GE(client, 0);
        const Message first = readmessage(client);
        ASSERT_TRUE(first.complete && first.keyframe()) << form << "\n" << server->output();
        streams.push_back(first.payload);
        closeclient(client);
        server.reset();
    }
    EXPECT_EQ(cv::imdecode(streams[0], cv::IMREAD_COLOR).size(), picture.size());
    EXPECT_TRUE(streams[0] == streams[1]) << "the 16-bit form's keyframe differs";
}

// A connection to `address`:`port`, or -1 when it is refused.
int connectto(const char* address, uint16_t port) {
    const int sock = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    peer.sin_port = htons(port);
    inet_pton(AF_INET, address, &peer.sin_addr);
    if (connect(sock, reinterpret_cast<const sockaddr*>(&peer), sizeof peer) != 0) {
        close(sock);
        return -1;
    }
    return sock;
}

TEST_F(Server, BoundByOrrelinBindItServesThatAddressAlone) {
    writeframes(64, 48, 3);
    writesettings(1);
    start(dir.path() + "/%04d.png", "127.0.0.2");
    int client = -1;
    for (double waited = 0; client < 0 && waited < kStartSeconds; waited += 0.05) {
        client = connectto("127.0.0.2", port);
        if (client < 0) {
            usleep(50000);
        }
    }
    ASSERT_GE(client, 0) << server->output();
    clients.push_back(client);
    expectwellformed(readmessage(client), 64, 48);
    EXPECT_EQ(connectto("127.0.0.1", port), -1);
}

TEST_F(Server, ClientWaitingInTheBacklogIsServedWhenTheFirstCloses) {
    writeframes(64, 48, 3);
    startstreaming(100);
    const int first = connectclient();
    ASSERT_GE(first, 0);
    expectwellformed(readmessage(first), width_, height_);
    const int second = connectclient();
    ASSERT_GE(second, 0);
    closeclient(first);

    const Message message = readmessage(second);
    expectwellformed(message, width_, height_);
    EXPECT_TRUE(message.keyframe()) << "a client served after another starts with a keyframe too";
    ASSERT_TRUE(server->waitforoutput("Accepted connection from host 127.0.0.1", 5, 2));
    const std::string& output = server->output();
    const size_t failed = output.find("send() failed.\n");
    ASSERT_NE(failed, std::string::npos) << output;
    EXPECT_NE(output.find("Error while communicating with the client.\n", failed),
              std::string::npos)
        << output;
    EXPECT_EQ(countoccurrences(output, "Accepted connection from host 127.0.0.1"), 2);
}

TEST_F(Server, ClientConnectingAfterOneClosedMidStreamIsServed) {
    writeframes(64, 48, 3);
    startstreaming(1);
    const int first = connectclient();
    ASSERT_GE(first, 0);
    expectwellformed(readmessage(first), width_, height_);
    closeclient(first);
    ASSERT_TRUE(server->waitforoutput("Error while communicating with the client.\n", kReadSeconds))
        << server->output();
    EXPECT_NE(server->output().find("send() failed.\nError while communicating"), std::string::npos)
        << server->output();

    const int next = connectclient();
    ASSERT_GE(next, 0);
    for (int i = 0; i < 3; ++i) {
        expectwellformed(readmessage(next), width_, height_);
    }
}

TEST_F(Server, ClientThatStopsReadingIsGivenUpAndTheNextIsServed) {
    writeframes(1280, 720, 2, true);  // noise: every frame a keyframe of some megabytes
    startstreaming(1);
    const int stuck = connectclient();
    ASSERT_GE(stuck, 0);
    const int next = connectclient();
    ASSERT_GE(next, 0);

    // Each send may wait 10 seconds before it gives up.
    ASSERT_TRUE(server->waitforoutput("Error while communicating with the client.\n", 60))
        << server->output();
    const std::string& output = server->output();
    EXPECT_TRUE(output.find("send() failed.\nError while") != std::string::npos ||
                output.find("send() timed out.\nError while") != std::string::npos)
        << output;
    expectwellformed(readmessage(next), width_, height_);
}

// A client that stops reading messages small enough for the connection's buffers: every send
// completes, and what stalls is the wait for the connection to take more. Whatever a single wait
// lasts, the client is given up once it has taken nothing for as long as a send may take (10 s),
// and the server serves the next one.
class StalledClient : public Server, public testing::WithParamInterface<int> {};

TEST_P(StalledClient, IsGivenUpAfterTenSecondsOfWaiting) {
    writeframes(64, 48, 2, true);  // noise: every frame a keyframe of some kilobytes
    startstreaming(1, GetParam());
    const int stuck = connectclient();
    ASSERT_GE(stuck, 0);
    expectwellformed(readmessage(stuck), width_, height_);
    const auto stopped = std::chrono::steady_clock::now();

    ASSERT_TRUE(server->waitforoutput("Error while communicating with the client.\n", 60))
        << server->output();
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - stopped).count();
    EXPECT_NE(server->output().find("send() timed out.\nError while communicating"),
              std::string::npos)
        << server->output();
    // Bounds, not a measurement: the wait itself lasts 10 s once the buffers are full.
    EXPECT_GE(seconds, 9.5);
    EXPECT_LE(seconds, 40);
    const int next = connectclient();
    ASSERT_GE(next, 0);
    expectwellformed(readmessage(next), width_, height_);
}

INSTANTIATE_TEST_SUITE_P(Timeouts, StalledClient, testing::Values(0, 300),
                         [](const testing::TestParamInfo<int>& info) {
                             return info.param == 0
                                        ? std::string("WithoutTimeOut")
                                        : "RepeatedTimeOutOf" + std::to_string(info.param) + "ms";
                         });

// A start-up that cannot get as far as streaming, and what it must say.
struct StartupFailure {
    std::string name;
    bool portinuse;                  // something already listens on the configured port
    bool missingsource;              // the frame source does not exist
    const char* bind;                // ORRELIN_BIND, or null for none
    std::vector<std::string> lines;  // expected in the output, in this order
};

void PrintTo(const StartupFailure& c, std::ostream* out) {
    *out << c.name;
}

class StartupFails : public Server, public testing::WithParamInterface<StartupFailure> {};

TEST_P(StartupFails, ReportsWhyAndExitsWithStatusOne) {
    const StartupFailure& c = GetParam();
    writeframes(16, 12, 1);
    writesettings(1);
    int holder = -1;
    if (c.portinuse) {
        holder = listenloopback(&port);
        ASSERT_GE(holder, 0);
    }
    start(c.missingsource ? dir.path() + "/missing.avi" : dir.path() + "/%04d.png", c.bind);
    ASSERT_TRUE(server->waitforexit(kStartSeconds)) << server->output();
    if (holder >= 0) {
        close(holder);
    }
    EXPECT_TRUE(server->exited());
    EXPECT_EQ(server->status(), 1);
    size_t at = 0;
    for (const std::string& line : c.lines) {
        at = server->output().find(line, at);
        ASSERT_NE(at, std::string::npos) << "missing " << line << "in\n" << server->output();
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StartupFails,
    testing::Values(StartupFailure{"PortInUse",
                                   true,
                                   false,
                                   nullptr,
                                   {"bind() failed.\n", "Error launching the server.\n"}},
                    StartupFailure{
                        "NoCamera", false, true, nullptr, {"Error opening the webcam.\n"}},
                    StartupFailure{"BindToAHostName",
                                   false,
                                   false,
                                   "localhost",
                                   {"ORRELIN_BIND is not an IPv4 address: localhost.\n",
                                    "Error launching the server.\n"}},
                    StartupFailure{"BindToAnAddressOfAnotherMachine",
                                   false,
                                   false,
                                   "192.0.2.1",
                                   {"bind() failed.\n", "Error launching the server.\n"}},
                    StartupFailure{"BindToTheBroadcastAddress",
                                   false,
                                   false,
                                   "255.255.255.255",
                                   {"ORRELIN_BIND is a broadcast or multicast address, not one to "
                                    "listen on: 255.255.255.255.\n",
                                    "Error launching the server.\n"}},
                    StartupFailure{"BindToTheFirstMulticastGroup",
                                   false,
                                   false,
                                   "224.0.0.1",
                                   {"ORRELIN_BIND is a broadcast or multicast address, not one to "
                                    "listen on: 224.0.0.1.\n",
                                    "Error launching the server.\n"}},
                    StartupFailure{"BindToTheLastMulticastGroup",
                                   false,
                                   false,
                                   "239.255.255.255",
                                   {"ORRELIN_BIND is a broadcast or multicast address, not one to "
                                    "listen on: 239.255.255.255.\n",
                                    "Error launching the server.\n"}},
                    StartupFailure{"BindToAReservedAddressPastTheMulticastGroups",
                                   false,
                                   false,
                                   "240.0.0.1",
                                   {"bind() failed.\n", "Error launching the server.\n"}}),
    [](const testing::TestParamInfo<StartupFailure>& info) { return info.param.name; });

// The imaging library's own warnings tell of what the server says itself (no camera here) or of
// nothing a user needs (each time an image sequence starts again, in the Windows build): the
// server prints its own lines alone unless OPENCV_LOG_LEVEL asks for more.
// Checks that `output` holds none of the imaging library's warning or information lines, which
// begin "[ WARN:" or "[ INFO:".
void expectnoimaginglibraryline(const std::string& output) {
    for (const char* level : {"[ WARN:", "[ INFO:"}) {
        EXPECT_EQ(output.find(level), std::string::npos) << output;
    }
}

TEST_F(Server, WithoutACameraPrintsItsOwnLineAlone) {
    dir.write("OrrelinSrv.txt", "9\n640\n480\n3\n4\n1\n95\n0\n0\n" + std::to_string(port) + "\n");
    // Under the sanitizers: the photo camera library's probing leaks, through a driver that it
    // unloads, which only the slow unwinder walks far enough for the suppressions to name it.
    const char* sanitizer = getenv("ASAN_OPTIONS");
    start("", nullptr,
          {{"ASAN_OPTIONS", (sanitizer != nullptr ? std::string(sanitizer) + ":" : "") +
                                "fast_unwind_on_malloc=0"}},
          {"OPENCV_LOG_LEVEL"});
    ASSERT_TRUE(server->waitforexit(kStartSeconds)) << server->output();
    EXPECT_EQ(server->status(), 1);
    // Its one line comes first, with no line of the imaging library's before or after it. (A
    // sanitizer's report of the libraries' leaks may follow it.)
    EXPECT_EQ(server->output().rfind("Error opening the webcam.\n", 0), 0u) << server->output();
    expectnoimaginglibraryline(server->output());
}

TEST_F(Server, PrintsNoImagingLibraryWarningAsItsSequenceStartsAgain) {
    writeframes(16, 12, 2);
    writesettings(1);
    start(dir.path() + "/%04d.png", nullptr, {}, {"OPENCV_LOG_LEVEL"});
    const int client = connectclient();
    ASSERT_GE(client, 0);
    for (int i = 0; i < 20; ++i) {  // the two frames ten times over
        ASSERT_TRUE(readmessage(client).complete) << server->output();
    }
    closeclient(client);
    EXPECT_TRUE(server->waitforoutput("Error while communicating with the client.\n", kReadSeconds))
        << server->output();
    expectnoimaginglibraryline(server->output());
}

// A toolkit platform named in QT_QPA_PLATFORM that cannot start here would abort the server at
// its first window call: it runs without a window instead, as on any machine without a display.
struct PlatformCase {
    const char* name;
    const char* platform;
    const char* display;  // DISPLAY, or nullptr for none
};

void PrintTo(const PlatformCase& c, std::ostream* out) {
    *out << c.name;
}

const PlatformCase kPlatformCases[] = {
    {"XcbWithoutADisplay", "xcb", nullptr},
    {"XcbWithADisplayNobodyServes", "xcb", ":31999"},
    {"WaylandWithoutACompositor", "wayland", nullptr},
    {"EachOfAListCannotStart", "wayland-egl;xcb", nullptr},
};

class ServerOnAPlatformThatCannotStart : public Server,
                                         public testing::WithParamInterface<PlatformCase> {};

TEST_P(ServerOnAPlatformThatCannotStart, StreamsWithoutAWindow) {
    if (windowsserver()) {
        GTEST_SKIP() << "the toolkit platforms are those of Linux builds";
    }
    const PlatformCase& c = GetParam();
    writeframes(16, 12, 2);
    writesettings(1);
    std::vector<std::pair<std::string, std::string>> environment = {
        {"QT_QPA_PLATFORM", c.platform}};
    std::vector<std::string> removed = {"WAYLAND_DISPLAY", "WAYLAND_SOCKET"};
    if (c.display != nullptr) {
        environment.emplace_back("DISPLAY", c.display);
    } else {
        removed.push_back("DISPLAY");
    }
    start(dir.path() + "/%04d.png", nullptr, environment, removed);
    const int client = connectclient();
    ASSERT_GE(client, 0);
    for (int i = 0; i < 3; ++i) {
        ASSERT_NO_FATAL_FAILURE(expectwellformed(readmessage(client), width_, height_))
            << server->output();
    }
    EXPECT_TRUE(
        server->waitforoutput("No display available: the Detection window is not shown.\n", 1))
        << server->output();
    EXPECT_FALSE(server->waitforexit(0.2)) << server->output();
}

INSTANTIATE_TEST_SUITE_P(Cases, ServerOnAPlatformThatCannotStart, testing::ValuesIn(kPlatformCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A standard output whose reader has left (`OrrelinSrv > fifo`, the reader gone) must not end
// the stream: what the server prints then is dropped.
TEST_F(Server, KeepsStreamingAfterItsOutputWentAway) {
    writeframes(16, 12, 2);
    writesettings(1);
    const std::string fifo = dir.path() + "/output";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    int reader =
        open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);  // lets the server's opening pass
    ASSERT_GE(reader, 0);
    start(dir.path() + "/%04d.png", nullptr, {}, {}, fifo);
    const int first = connectclient();
    ASSERT_GE(first, 0);
    ASSERT_TRUE(readmessage(first).complete);
    // The line of the first client reaches the reader; then the reader leaves.
    std::string read;
    pollfd readable{reader, POLLIN, 0};
    while (read.find("Accepted connection from host 127.0.0.1") == std::string::npos &&
           poll(&readable, 1, static_cast<int>(kReadSeconds * 1000)) == 1) {
        char chunk[200];
        const ssize_t got = ::read(reader, chunk, sizeof chunk);
        ASSERT_GT(got, 0) << read;
        read.append(chunk, static_cast<size_t>(got));
    }
    ASSERT_NE(read.find("Accepted connection from host 127.0.0.1"), std::string::npos) << read;
    close(reader);
    // Its stream goes on past the next lines, which have nowhere to go: the first client's end
    // and the second client's acceptance.
    ASSERT_TRUE(readmessage(first).complete);
    closeclient(first);
    const int second = connectclient();
    ASSERT_GE(second, 0);
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(readmessage(second).complete) << server->output();
    }
    EXPECT_FALSE(server->waitforexit(0.2))
        << "ended by " << (server->exited() ? "exit " : "signal ") << server->status();
}

}  // namespace
