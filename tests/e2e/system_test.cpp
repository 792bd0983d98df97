// The whole system as a user runs it: OrrelinSrv and OrrelinCli showing real windows on a virtual
// X display, worked with real key presses and judged by screenshots of those windows.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <opencv2/imgcodecs.hpp>
#include <random>
#include <string>

#include "common/wire.h"
#include "tests/e2e/xsession.h"
#include "tests/support/loopback.h"
#include "tests/support/process.h"

namespace {

// Bounds for a loaded 2-core machine running the sanitizer build; each wait ends as soon as what
// it waits for has happened.
constexpr double kStartSeconds = 60;  // bound on a program getting its window up or connecting
constexpr int kShowSeconds = 60;      // bound on a window showing what it should
constexpr double kExitSeconds = 60;   // bound on a program ending once told to
constexpr int kEscapePresses = 10;    // streams ended by Escape followed at once by another key
constexpr double kEndSeconds = 30;    // far past the frame an Escape ends the stream in
constexpr int kClientWindowX = 700;   // where the client's window goes, beside "Detection"
constexpr int kTextBandRows = 52;     // top rows of the preview, where its red text lines lie
constexpr int kChange = 100;          // how far every channel moves inside the changing region
constexpr int kQuality = 95;          // JPEG quality of the keyframes
// Mean absolute difference per channel between a decoded keyframe and the window showing it.
constexpr double kDisplayTolerance = 0.5;

// A source of two frames that alternate for ever. They differ only inside `changed`, where every
// channel of every pixel differs by kChange. No channel of either is 0 or 255, so painted
// changes and red text can only come from the server.
struct Source {
    cv::Mat first;
    cv::Mat second;
    cv::Rect changed;
};

Source makesource(int width, int height) {
    Source source;
    source.first.create(height, width, CV_8UC3);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            // Varies along both axes and differently per channel, so that a row or a channel
            // put in the wrong place shows up as a large difference.
            source.first.at<cv::Vec3b>(y, x) = cv::Vec3b(
                static_cast<uchar>(20 + 200 * x / width), static_cast<uchar>(20 + 200 * y / height),
                static_cast<uchar>(20 + (x * 3 + y * 5) % 200));
        }
    }
    source.changed = cv::Rect(width / 4, height / 2, width / 4, height / 8);
    source.second = source.first.clone();
    for (int y = source.changed.y; y < source.changed.br().y; ++y) {
        for (int x = source.changed.x; x < source.changed.br().x; ++x) {
            for (uchar& channel : source.second.at<cv::Vec3b>(y, x).val) {
                channel = static_cast<uchar>(channel + kChange <= 235 ? channel + kChange
                                                                      : channel - kChange);
            }
        }
    }
    return source;
}

// Connects a client of our own to the server on `port`, trying again while the server has its
// window up but does not listen yet; -1 when it has not listened within kStartSeconds.
int connectwhenlistening(uint16_t port) {
    int sock = connectloopback(port);
    for (double waited = 0; sock < 0 && waited < kStartSeconds; waited += 0.05) {
        usleep(50000);
        sock = connectloopback(port);
    }
    return sock;
}

std::string sizetext(const cv::Mat& picture) {
    return std::to_string(picture.cols) + " x " + std::to_string(picture.rows);
}

// The picture a keyframe of `frame` decodes to: what the client shows before pixel records.
cv::Mat keyframepicture(const cv::Mat& frame) {
    std::vector<uchar> stream;
    if (!cv::imencode(".jpg", frame, stream, {cv::IMWRITE_JPEG_QUALITY, kQuality})) {
        return cv::Mat();
    }
    return cv::imdecode(stream, cv::IMREAD_COLOR);
}

// Reads one message from `sock` and decodes it when it is a keyframe: the picture, or an empty
// one for a delta message, a stream that does not decode or a connection that ends first.
cv::Mat readkeyframe(int sock) {
    const std::vector<uint8_t> head = readexactly(sock, kFrameHeaderSize, kShowSeconds);
    if (head.size() != kFrameHeaderSize) {
        return cv::Mat();
    }
    const FrameHeader header = unpackframeheader(head.data());
    const int64_t length = int64_t{header.dim1} * header.dim2;
    if (header.size != kKeyframeMarker || length <= 0 || length > (int64_t{1} << 28)) {
        return cv::Mat();
    }
    const std::vector<uint8_t> stream =
        readexactly(sock, static_cast<size_t>(length), kShowSeconds);
    return stream.size() == static_cast<size_t>(length) ? cv::imdecode(stream, cv::IMREAD_COLOR)
                                                        : cv::Mat();
}

// What is wrong with `shot` as the client's window: "" when it shows the source. Outside the
// changing region it is the first keyframe, which may have been of either frame; inside it the
// pixel records have put one of the two frames exactly.
std::string clientmismatch(const cv::Mat& shot, const Source& source) {
    if (shot.size() != source.first.size()) {
        return "window is " + sizetext(shot);
    }
    cv::Mat outside = cv::Mat::ones(shot.size(), CV_8U);
    outside(source.changed).setTo(0);
    double difference = 1e9;
    for (const cv::Mat& frame : {source.first, source.second}) {
        const cv::Mat keyframe = keyframepicture(frame);
        if (keyframe.size() == shot.size()) {
            difference = std::min(difference, cv::norm(shot, keyframe, cv::NORM_L1, outside) /
                                                  (cv::countNonZero(outside) * 3.0));
        }
    }
    if (difference > kDisplayTolerance) {
        return "mean difference " + std::to_string(difference) + " outside the changing region";
    }
    const cv::Mat inside = shot(source.changed);
    if (cv::norm(inside, source.first(source.changed), cv::NORM_INF) != 0 &&
        cv::norm(inside, source.second(source.changed), cv::NORM_INF) != 0) {
        return "the changing region matches neither frame";
    }
    return "";
}

// Pure red pixels, the colour of the preview's text lines, in `rows` of `shot`.
int redpixels(const cv::Mat& shot, cv::Range rows) {
    cv::Mat red;
    cv::inRange(shot.rowRange(rows), cv::Scalar(0, 0, 255), cv::Scalar(0, 0, 255), red);
    return cv::countNonZero(red);
}

// What is wrong with `shot` as the preview of a delta frame: "" when it shows the frame itself,
// its changes painted and the two text lines of a delta message in red.
std::string detectionmismatch(const cv::Mat& shot, const Source& source) {
    if (shot.size() != source.first.size()) {
        return "window is " + sizetext(shot);
    }
    // Around the changing region the painted groups of three bytes may reach one pixel further.
    const cv::Rect reach(source.changed.x - 1, source.changed.y - 1, source.changed.width + 2,
                         source.changed.height + 2);
    cv::Mat unchanged = cv::Mat::zeros(shot.size(), CV_8U);
    unchanged.rowRange(kTextBandRows, shot.rows).setTo(1);
    unchanged(reach).setTo(0);
    if (cv::norm(shot, source.first, cv::NORM_INF, unchanged) != 0) {
        return "the unchanged part is not the frame";
    }
    // Every changed group is painted 0, 255, 0. When rows carry spare bytes the groups do not
    // start at pixel boundaries in every row, so a pixel may read as blue or red instead; inside
    // the region every pixel is one bright primary.
    const bool pixelaligned = widthstep(shot.cols) == int64_t{3} * shot.cols;
    const cv::Rect inner(source.changed.x + 1, source.changed.y + 1, source.changed.width - 2,
                         source.changed.height - 2);
    for (int y = inner.y; y < inner.br().y; ++y) {
        for (int x = inner.x; x < inner.br().x; ++x) {
            const cv::Vec3b pixel = shot.at<cv::Vec3b>(y, x);
            const bool green = pixel == cv::Vec3b(0, 255, 0);
            const bool primary =
                green || pixel == cv::Vec3b(255, 0, 0) || pixel == cv::Vec3b(0, 0, 255);
            if (pixelaligned ? !green : !primary) {
                return "changed pixel at " + std::to_string(x) + ", " + std::to_string(y) +
                       " not painted";
            }
        }
    }
    // The lines stand on rows 16 ("Uncompressed size"), 32 ("Data transmitted") and 48 (the
    // keyframe line, for keyframes only); letters rise about ten rows above them.
    if (redpixels(shot, cv::Range(4, 16)) < 50 || redpixels(shot, cv::Range(20, 32)) < 50) {
        return "text lines missing";
    }
    if (redpixels(shot, cv::Range(40, 48)) != 0) {
        return "keyframe line shown for a delta frame";
    }
    return "";
}

// The local port of the connected `sock`.
uint16_t localport(int sock) {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    getsockname(sock, reinterpret_cast<sockaddr*>(&address), &length);
    return ntohs(address.sin_port);
}

class SystemTest : public ::testing::Test {
  protected:
    // Writes the source and OrrelinSrv.txt (a free port, no periodic keyframes, the divisor
    // budget), starts the server and waits for its preview window.
    void startserver(const Source& source) {
        std::filesystem::create_directories(dir.path() + "/frames");
        std::filesystem::create_directories(dir.path() + "/server");
        ASSERT_TRUE(cv::imwrite(dir.path() + "/frames/0000.png", source.first));
        ASSERT_TRUE(cv::imwrite(dir.path() + "/frames/0001.png", source.second));
        dir.write("server/OrrelinSrv.txt",
                  "% camera, width, height\n0\n640\n480\n"
                  "% threshold, divisor, period, quality, method, timeout\n3\n4\n100000\n" +
                      std::to_string(kQuality) + "\n1\n0\n% port\n" + std::to_string(port) + "\n");
        server = startprogram(programundertest("ORRELIN_TEST_SERVER", ORRELIN_SRV_PATH), "server",
                              {{"ORRELIN_SOURCE", dir.path() + "/frames/%04d.png"}});
        detection = display.findwindow("Detection", kStartSeconds);
        ASSERT_NE(detection, "") << server->output();
    }

    // Writes OrrelinCli.txt (a width x height window, the server's port), starts the client and
    // waits until the server has accepted it (its `accepted`th client) and its window is beside
    // the preview.
    void startclient(int width, int height, int accepted = 1) {
        std::filesystem::create_directories(dir.path() + "/client");
        dir.write("client/OrrelinCli.txt", std::to_string(width) + "\n" + std::to_string(height) +
                                               "\n0\n127.0.0.1\n" + std::to_string(port) + "\n");
        client =
            startprogram(programundertest("ORRELIN_TEST_CLIENT", ORRELIN_CLI_PATH), "client", {});
        ASSERT_TRUE(server->waitforoutput("Accepted connection", kStartSeconds, accepted))
            << server->output() << client->output();
        ASSERT_NE(server->waitforline("Accepted connection", kStartSeconds), "")
            << server->output() << client->output();
        clientwindow = display.findwindow("Client", kStartSeconds);
        ASSERT_NE(clientwindow, "") << client->output();
        ASSERT_TRUE(display.movewindow(clientwindow, kClientWindowX, 0));
    }

    // Takes screenshots of `window` until `mismatch` finds nothing wrong or kShowSeconds have
    // passed; what was wrong with the last one, or "".
    std::string waitforpicture(const std::string& window,
                               const std::function<std::string(const cv::Mat&)>& mismatch) const {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kShowSeconds);
        for (;;) {
            const cv::Mat shot = display.screenshot(window);
            const std::string wrong = shot.empty() ? "no screenshot" : mismatch(shot);
            if (wrong.empty() || std::chrono::steady_clock::now() > deadline) {
                return wrong;
            }
            usleep(200000);
        }
    }

    // Connects a client of our own and checks that the server accepts and serves it: its first
    // message is a keyframe of the source's size, and the next one, with two alternating
    // frames, a delta message that carries exactly the changing region.
    void expectservesnextclient(const Source& source) {
        const int sock = connectloopback(port);
        ASSERT_GE(sock, 0);
        const cv::Mat keyframe = readkeyframe(sock);
        const std::vector<uint8_t> head = readexactly(sock, kFrameHeaderSize, kShowSeconds);
        const std::string accepted = "Accepted connection from host 127.0.0.1 and port " +
                                     std::to_string(localport(sock)) + ".\n";
        close(sock);
        EXPECT_EQ(keyframe.size(), source.first.size()) << server->output();
        ASSERT_EQ(head.size(), size_t{kFrameHeaderSize}) << server->output();
        const FrameHeader header = unpackframeheader(head.data());
        EXPECT_EQ(header.size, kFrameHeaderSize + kPixelRecordSize * source.changed.area());
        EXPECT_EQ(header.dim1, source.first.cols);
        EXPECT_EQ(header.dim2, source.first.rows);
        EXPECT_TRUE(server->waitforoutput(accepted, kShowSeconds)) << server->output();
        EXPECT_FALSE(server->waitforexit(0)) << server->output();
    }

    // Ten streams in a row: `start` begins one and gives the window to press keys in ("" when it
    // could not), Escape and 2 ms later "a" are pressed there at a random point of a frame, and
    // `ended` tells whether the stream ended within kEndSeconds. A stream whose Escape was lost
    // is ended with Escape alone, so that the next one can begin. The number of streams that the
    // first Escape ended.
    int streamsendedbyescapethenkey(const std::function<std::string()>& start,
                                    const std::function<bool()>& ended) const {
        std::mt19937 random(18);
        std::uniform_int_distribution<int> phase(0, 40000);  // microseconds into a frame
        int count = 0;
        for (int press = 0; press < kEscapePresses; ++press) {
            const std::string window = start();
            if (window.empty()) {
                ADD_FAILURE() << "stream " << press + 1 << " did not begin\n" << server->output();
                return count;
            }
            usleep(phase(random));
            if (!display.presskeys(window, {"Escape", "a"}, 2)) {
                ADD_FAILURE() << "the keys could not be pressed";
                return count;
            }
            if (ended()) {
                ++count;
                continue;
            }
            // Lost: end this stream all the same, so that the next one is served.
            for (int retry = 0; retry < 5 && !ended(); ++retry) {
                display.presskey(window, "Escape");
            }
        }
        return count;
    }

    // Starts `program` in the working directory `folder`, showing its window on our display.
    std::unique_ptr<ChildProcess> startprogram(
        const std::string& program, const std::string& folder,
        std::vector<std::pair<std::string, std::string>> environment) const {
        environment.emplace_back("DISPLAY", display.name());
        // The test runner chooses the offscreen toolkit for every test; these windows are real.
        return std::make_unique<ChildProcess>(program, dir.path() + "/" + folder, environment,
                                              std::vector<std::string>{},
                                              std::vector<std::string>{"QT_QPA_PLATFORM"});
    }

    VirtualDisplay display;
    TempDir dir;
    const uint16_t port = freeport();
    std::unique_ptr<ChildProcess> server;
    std::unique_ptr<ChildProcess> client;
    std::string detection;     // the window id of the preview
    std::string clientwindow;  // the window id of "Client"
};

class PictureTest : public SystemTest, public ::testing::WithParamInterface<cv::Size> {};

TEST_P(PictureTest, ArrivesInTheClientAndThePreviewShowsTheChanges) {
    const Source source = makesource(GetParam().width, GetParam().height);
    ASSERT_NO_FATAL_FAILURE(startserver(source));
    // The client's window takes the size its settings give, the source's own.
    ASSERT_NO_FATAL_FAILURE(startclient(GetParam().width, GetParam().height));
    // The real client's port is the system's choice: the line names it as a number.
    const std::string accepted = "Accepted connection from host 127.0.0.1 and port ";
    const size_t at = server->output().find(accepted);
    ASSERT_NE(at, std::string::npos) << server->output();
    const size_t port = at + accepted.size();
    const size_t end = server->output().find_first_not_of("0123456789", port);
    EXPECT_GT(end, port) << server->output();
    EXPECT_EQ(server->output().compare(end, 2, ".\n"), 0) << server->output();

    EXPECT_EQ(waitforpicture(clientwindow,
                             [&](const cv::Mat& shot) { return clientmismatch(shot, source); }),
              "")
        << client->output();
    EXPECT_EQ(waitforpicture(detection,
                             [&](const cv::Mat& shot) { return detectionmismatch(shot, source); }),
              "")
        << server->output();
}

// 642 pixels make rows of 1926 bytes, padded to 1928: groups of three bytes then straddle
// pixels and padding.
INSTANTIATE_TEST_SUITE_P(Sizes, PictureTest,
                         ::testing::Values(cv::Size(320, 240), cv::Size(642, 480)),
                         [](const ::testing::TestParamInfo<cv::Size>& info) {
                             return std::to_string(info.param.width) + "x" +
                                    std::to_string(info.param.height);
                         });

TEST_F(SystemTest, EscapeInDetectionEndsOnlyTheStream) {
    const Source source = makesource(320, 240);
    ASSERT_NO_FATAL_FAILURE(startserver(source));
    ASSERT_NO_FATAL_FAILURE(startclient(320, 240));

    ASSERT_TRUE(display.presskey(detection, "Escape"));
    ASSERT_TRUE(client->waitforexit(kExitSeconds)) << server->output();
    EXPECT_TRUE(client->exited());
    EXPECT_EQ(client->status(), 1) << client->output();

    expectservesnextclient(source);
    // Printed, if at all, before the next client was accepted: all of it has been read by now.
    EXPECT_EQ(countoccurrences(server->output(), "Error while communicating"), 0)
        << server->output();
}

TEST_F(SystemTest, EscapeInClientEndsTheClientAndTheServerWaitsForTheNext) {
    const Source source = makesource(320, 240);
    ASSERT_NO_FATAL_FAILURE(startserver(source));
    ASSERT_NO_FATAL_FAILURE(startclient(320, 240));

    ASSERT_TRUE(display.presskey(clientwindow, "Escape"));
    ASSERT_TRUE(client->waitforexit(kExitSeconds)) << client->output();
    EXPECT_TRUE(client->exited());
    EXPECT_EQ(client->status(), 0) << client->output();
    EXPECT_TRUE(server->waitforoutput(
        "send() failed.\nError while communicating with the client.\n", kExitSeconds))
        << server->output();

    expectservesnextclient(source);
}

// True when the stream on `sock` ends (the server closes the connection) within `seconds`; what
// comes before the end is read and dropped.
bool streamends(int sock, double seconds) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    std::vector<char> sink(1 << 16);
    for (;;) {
        const double left =
            std::chrono::duration<double>(deadline - std::chrono::steady_clock::now()).count();
        pollfd readable{sock, POLLIN, 0};
        if (left <= 0 || poll(&readable, 1, static_cast<int>(left * 1000) + 1) <= 0) {
            return false;
        }
        const ssize_t got = recv(sock, sink.data(), sink.size(), 0);
        if (got <= 0) {
            return got == 0;
        }
    }
}

// Red text lines on a preview of `source`'s size: what a shown "Detection" always holds.
std::string previewmismatch(const cv::Mat& shot, const Source& source) {
    if (shot.size() != source.first.size()) {
        return "window is " + sizetext(shot);
    }
    return redpixels(shot, cv::Range(4, 16)) < 50 ? "text lines missing" : "";
}

// A user who closes the preview gets it back, even on a still scene, where the preview itself
// never changes: the stream goes on, and Escape works in the window that comes back.
TEST_F(SystemTest, ClosedDetectionComesBackAndEscapeWorksInIt) {
    Source source = makesource(320, 240);
    source.second = source.first.clone();
    ASSERT_NO_FATAL_FAILURE(startserver(source));
    ASSERT_NO_FATAL_FAILURE(startclient(320, 240));

    // Closed once the preview has settled: from then on it is the same picture every frame.
    ASSERT_EQ(waitforpicture(detection,
                             [&](const cv::Mat& shot) {
                                 return redpixels(shot, cv::Range(40, 48)) != 0
                                            ? "keyframe line still shown"
                                            : previewmismatch(shot, source);
                             }),
              "");
    ASSERT_TRUE(display.closewindow(detection));
    std::string reopened;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kShowSeconds);
    while (reopened.empty() && std::chrono::steady_clock::now() < deadline) {
        const std::string found = display.findwindow("Detection", 1);
        if (found != detection) {
            reopened = found;
        } else {
            usleep(50000);
        }
    }
    ASSERT_NE(reopened, "") << "the closed window did not come back\n" << server->output();
    EXPECT_EQ(waitforpicture(reopened,
                             [&](const cv::Mat& shot) { return previewmismatch(shot, source); }),
              "");
    EXPECT_FALSE(client->waitforexit(0)) << client->output();

    ASSERT_TRUE(display.presskey(reopened, "Escape"));
    ASSERT_TRUE(client->waitforexit(kExitSeconds)) << server->output();
    EXPECT_EQ(client->status(), 1) << client->output();
    // The next client is served: its first message is a keyframe of the still scene, and after
    // it comes a delta message of no records.
    const int sock = connectloopback(port);
    ASSERT_GE(sock, 0);
    const cv::Mat keyframe = readkeyframe(sock);
    const std::vector<uint8_t> head = readexactly(sock, kFrameHeaderSize, kShowSeconds);
    close(sock);
    EXPECT_EQ(keyframe.size(), source.first.size()) << server->output();
    ASSERT_EQ(head.size(), size_t{kFrameHeaderSize}) << server->output();
    EXPECT_EQ(unpackframeheader(head.data()).size, kFrameHeaderSize);
}

// Escape counts whatever key follows it, however soon: here 2 ms later, at a random point of
// the frame, ten streams in a row; in "Detection" it ends the stream, in "Client" the client.
TEST_F(SystemTest, EscapeFollowedAtOnceByAnotherKeyEndsTheStreamEveryTime) {
    const Source source = makesource(320, 240);
    ASSERT_NO_FATAL_FAILURE(startserver(source));
    int sock = -1;  // a client of our own, one per stream
    const int ended = streamsendedbyescapethenkey(
        [&] {
            if (sock >= 0) {
                close(sock);
            }
            sock = connectwhenlistening(port);
            const bool streaming =
                sock >= 0 && readexactly(sock, kFrameHeaderSize, kShowSeconds).size() ==
                                 size_t{kFrameHeaderSize};
            return streaming ? detection : std::string();
        },
        [&] { return streamends(sock, kEndSeconds); });
    if (sock >= 0) {
        close(sock);
    }
    EXPECT_EQ(ended, kEscapePresses) << server->output();
}

TEST_F(SystemTest, EscapeFollowedAtOnceByAnotherKeyEndsTheClientEveryTime) {
    const Source source = makesource(320, 240);
    ASSERT_NO_FATAL_FAILURE(startserver(source));
    int clients = 0;
    const int ended = streamsendedbyescapethenkey(
        [&] {
            startclient(320, 240, ++clients);
            return HasFatalFailure() ? std::string() : clientwindow;
        },
        [&] {
            return client->waitforexit(kEndSeconds) && client->exited() && client->status() == 0;
        });
    EXPECT_EQ(ended, kEscapePresses) << client->output();
}

// The first `count` frame messages the server on `port` sends to a client of our own, header
// and payload byte for byte, and the seconds they took to come; fewer when the stream broke off.
std::vector<std::vector<uint8_t>> readstream(uint16_t port, int count, double* seconds) {
    const int sock = connectwhenlistening(port);
    std::vector<std::vector<uint8_t>> messages;
    const auto start = std::chrono::steady_clock::now();
    while (sock >= 0 && static_cast<int>(messages.size()) < count) {
        std::vector<uint8_t> message = readexactly(sock, kFrameHeaderSize, kShowSeconds);
        if (message.size() != kFrameHeaderSize) {
            break;
        }
        const FrameHeader header = unpackframeheader(message.data());
        const int64_t length = header.size == kKeyframeMarker
                                   ? int64_t{header.dim1} * header.dim2
                                   : int64_t{header.size} - kFrameHeaderSize;
        const std::vector<uint8_t> payload =
            readexactly(sock, static_cast<size_t>(std::max<int64_t>(length, 0)), kShowSeconds);
        if (static_cast<int64_t>(payload.size()) != length) {
            break;
        }
        message.insert(message.end(), payload.begin(), payload.end());
        messages.push_back(std::move(message));
    }
    *seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (sock >= 0) {
        close(sock);
    }
    return messages;
}

// Without a display the server neither draws nor shows its preview, yet it sends what it sends
// with one, at the same pace: the same source gives the same bytes.
TEST_F(SystemTest, HeadlessServerSendsTheStreamItSendsWithADisplay) {
    constexpr int kFrames = 6;
    constexpr int kMessages = 3 * kFrames;  // the source runs through three times
    std::filesystem::create_directories(dir.path() + "/frames");
    const Source source = makesource(96, 64);
    for (int i = 0; i < kFrames; ++i) {
        cv::Mat frame = source.first.clone();
        frame(cv::Rect(8 * i, 8, 8, 8)).setTo(cv::Scalar(240, 30, 200));  // a few records
        if (i == 3) {
            cv::RNG(7).fill(frame, cv::RNG::UNIFORM, 0, 256);  // over budget: a keyframe
        }
        ASSERT_TRUE(cv::imwrite(dir.path() + cv::format("/frames/%04d.png", i), frame));
    }
    // The JPEG-size budget, no periodic keyframes.
    const std::string settings = "0\n640\n480\n3\n4\n100000\n" + std::to_string(kQuality) +
                                 "\n0\n0\n" + std::to_string(port) + "\n";
    const std::pair<std::string, std::string> frames{"ORRELIN_SOURCE",
                                                     dir.path() + "/frames/%04d.png"};

    std::vector<std::vector<uint8_t>> streams[2];
    for (const bool shown : {true, false}) {
        const std::string folder = shown ? "shown" : "headless";
        std::filesystem::create_directories(dir.path() + "/" + folder);
        dir.write(folder + "/OrrelinSrv.txt", settings);
        std::unique_ptr<ChildProcess> run =
            shown ? startprogram(ORRELIN_SRV_PATH, folder, {frames})
                  : std::make_unique<ChildProcess>(
                        ORRELIN_SRV_PATH, dir.path() + "/" + folder,
                        std::vector<std::pair<std::string, std::string>>{frames},
                        std::vector<std::string>{},
                        std::vector<std::string>{"QT_QPA_PLATFORM", "DISPLAY"});
        double seconds = 0;
        streams[shown] = readstream(port, kMessages, &seconds);
        ASSERT_EQ(streams[shown].size(), size_t{kMessages}) << folder << "\n" << run->output();
        // Every frame but the last is followed by the 40 ms key wait or its pause.
        EXPECT_GE(seconds, (kMessages - 1) * 0.040) << folder;
        if (!shown) {
            EXPECT_TRUE(run->waitforoutput(
                "No display available: the Detection window is not shown.\n", kStartSeconds))
                << run->output();
        }
    }

    int keyframes = 0;
    int records = 0;
    for (int i = 0; i < kMessages; ++i) {
        EXPECT_EQ(streams[false][i], streams[true][i]) << "message " << i;
        const FrameHeader header = unpackframeheader(streams[true][i].data());
        keyframes += header.size == kKeyframeMarker ? 1 : 0;
        records += header.size > kFrameHeaderSize ? 1 : 0;
    }
    EXPECT_GT(keyframes, 1) << "the noisy frame goes out as a keyframe of the change detector";
    EXPECT_GT(records, 0) << "the moving square goes out as pixel records";
}

}  // namespace
