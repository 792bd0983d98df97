// The real OrrelinHub in front of an upstream of the test's own, written byte by byte: an older
// server whose stream begins with deltas, one busy with another client, and hostile ones that
// break a keyframe off, send one that does not decode, trickle, or pad a keyframe and follow it
// with thousands of one-pixel deltas. The hub shows nothing of a connection before its first
// keyframe, never a picture made half of one, gives a trickling message up, says a busy server
// once, and holds a bounded amount of memory.
#include "hub/upstream.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <fstream>
#include <functional>
#include <memory>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <string>
#include <thread>
#include <vector>

#include "common/netutil.h"
#include "tests/hub/hubfixture.h"
#include "tests/support/loopback.h"
#include "tests/support/messages.h"

namespace {

constexpr double kBound = 20;  // seconds: a bound on the hub starting, connecting, answering
constexpr int kWidth = 160;
constexpr int kHeight = 120;

std::string readfile(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

// A keyframe of a field of one colour with a white square at (x, 40), and its JPEG stream.
Bytes fieldjpeg(int x) {
    cv::Mat picture(kHeight, kWidth, CV_8UC3, cv::Scalar(40, 90, 200));
    cv::rectangle(picture, cv::Rect(x, 40, 12, 12), cv::Scalar(250, 250, 250), cv::FILLED);
    return jpegof(picture);
}

// A delta that paints one pixel of the picture.
Bytes onepixel(int x, int y, uint8_t level) {
    return deltamessage(kWidth, kHeight, {{x, y, cv::Vec3b(level, level, level)}});
}

// The resident memory of process `pid` in kB, from /proc; -1 when it cannot be read.
long residentkb(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmRSS:", 0) == 0) {
            return std::stol(line.substr(6));
        }
    }
    return -1;
}

// The hub in front of a listener of the test's own, whose connections the test accepts and
// writes to itself.
class RawUpstream : public HubFixture {
  protected:
    RawUpstream() { listener = listenloopback(&serverport); }
    ~RawUpstream() override {
        hub.reset();
        for (const Socket sock : connections) {
            close(sock);
        }
        close(listener);
    }

    // Accepts the hub's next connection.
    Socket accepthub() {
        const Socket sock = acceptwithin(listener, kBound);
        if (sock != kInvalidSocket) {
            connections.push_back(sock);
        }
        return sock;
    }

    // /snapshot.jpg: "CODE BODY".
    std::string snapshot() const {
        const std::string file = dir.path() + "/snapshot";
        const ToolRun curl =
            run("curl", {"-s", "-o", file, "-w", "%{http_code}", url("/snapshot.jpg")}, kBound);
        return curl.output + " " + readfile(file);
    }

    // Polls /snapshot.jpg until it answers 200 with `jpeg`. True when it did within kBound.
    bool snapshotbecomes(const Bytes& jpeg) const {
        const std::string wanted = "200 " + std::string(jpeg.begin(), jpeg.end());
        for (double waited = 0; waited < kBound; waited += 0.1) {
            if (snapshot() == wanted) {
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return false;
    }

    Socket listener = kInvalidSocket;
    std::vector<Socket> connections;
};

// An older server, or one that joined mid-stream, begins with deltas against a picture the hub
// never had: nothing is served from them, every kind of viewer is held until the first keyframe,
// and the statistics and the page's WebSocket say why.
TEST_F(RawUpstream, ShowsNothingBeforeTheFirstKeyframe) {
    ASSERT_NO_FATAL_FAILURE(launchhub({"--relay", "127.0.0.1:0"}));
    const Socket upstream = accepthub();
    ASSERT_NE(upstream, kInvalidSocket);
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(writeall(upstream, onepixel(10 + i, 10, 255)));
    }
    ASSERT_TRUE(waitforstats("\"waitingforkeyframe\": true", kBound)) << hub->output();
    const std::string stats = run("curl", {"-s", url("/stats.json")}).output;
    EXPECT_NE(stats.find("\"state\": \"streaming\", \"stale\": true"), std::string::npos) << stats;
    EXPECT_NE(stats.find("\"picture\": {\"width\": 0, \"height\": 0}"), std::string::npos) << stats;
    EXPECT_EQ(snapshot(), "503 No picture has come from the camera's server yet.\n");

    const int mjpeg = connectloopback(hubport);
    ASSERT_TRUE(writeall(mjpeg, bytes("GET /stream.mjpg HTTP/1.1\r\nHost: x\r\n\r\n")));
    const int relay = connectloopback(relayport);
    ASSERT_TRUE(waitforstats("\"relay\": 1", kBound));
    const ToolRun ws = run(kPython, {"-c",
                                     "import sys, websocket\n"
                                     "ws = websocket.create_connection(sys.argv[1], timeout=20)\n"
                                     "opcode, data = ws.recv_data()\n"
                                     "print(opcode, data.decode())",
                                     wsurl()});
    EXPECT_EQ(ws.output, "1 No picture yet: waiting for the server's first keyframe.\n");
    ASSERT_TRUE(writeall(upstream, onepixel(20, 10, 255)));
    EXPECT_FALSE(readsmjpegparts(mjpeg, 1, 1));
    EXPECT_TRUE(readexactly(relay, 1, 1).empty());

    // The first keyframe is the first thing every viewer gets.
    const Bytes jpeg = fieldjpeg(30);
    ASSERT_TRUE(writeall(upstream, keyframemessage(jpeg)));
    EXPECT_TRUE(snapshotbecomes(jpeg)) << hub->output();
    EXPECT_TRUE(readsmjpegparts(mjpeg, 1, kBound));
    EXPECT_EQ(readexactly(relay, kFrameHeaderSize + jpeg.size(), kBound), keyframemessage(jpeg));
    EXPECT_TRUE(waitforstats("\"stale\": false", kBound));
    close(mjpeg);
    close(relay);
}

// Ways a connection goes bad after a keyframe of picture A. The hub says why in one line and
// goes on serving A whole, never the bad message's; on the next connection it shows nothing
// before that connection's own keyframe, however many deltas come first.
struct BadConnection {
    const char* name;
    // Writes the bad message on `upstream`; `keepgoing` tells a writer that goes on when to stop.
    std::function<void(Socket upstream, const std::atomic<bool>& keepgoing)> send;
    const char* said;  // the hub's line
};

class HostileUpstream : public RawUpstream, public testing::WithParamInterface<BadConnection> {};

TEST_P(HostileUpstream, LeavesTheLastWholePictureUntilTheNextKeyframe) {
    ASSERT_NO_FATAL_FAILURE(launchhub());
    const Socket first = accepthub();
    ASSERT_NE(first, kInvalidSocket);
    const Bytes a = fieldjpeg(10);
    ASSERT_TRUE(writeall(first, keyframemessage(a)));
    ASSERT_TRUE(snapshotbecomes(a)) << hub->output();

    std::atomic<bool> keepgoing{true};
    std::thread bad([&] { GetParam().send(first, keepgoing); });
    const bool said = hub->waitforoutput(GetParam().said, kMessageTimeLimitMs / 1000 + kBound);
    keepgoing = false;
    bad.join();
    ASSERT_TRUE(said) << hub->output();
    EXPECT_EQ(snapshot(), "200 " + std::string(a.begin(), a.end()));

    const Socket second = accepthub();
    ASSERT_NE(second, kInvalidSocket) << hub->output();
    for (int i = 0; i < 20; ++i) {
        ASSERT_TRUE(writeall(second, onepixel(i, 0, 255)));
    }
    EXPECT_TRUE(waitforstats("\"waitingforkeyframe\": true", kBound)) << hub->output();
    EXPECT_TRUE(waitforstats("\"stale\": true", 0));
    EXPECT_EQ(snapshot(), "200 " + std::string(a.begin(), a.end()));
    const Bytes b = fieldjpeg(80);
    ASSERT_TRUE(writeall(second, keyframemessage(b)));
    EXPECT_TRUE(snapshotbecomes(b)) << hub->output();
    EXPECT_TRUE(waitforstats("\"stale\": false", kBound));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HostileUpstream,
    testing::Values(
        BadConnection{"KeyframeBrokenOff",
                      [](Socket upstream, const std::atomic<bool>&) {
                          const Bytes whole = keyframemessage(fieldjpeg(50));
                          writeall(upstream, Bytes(whole.begin(), whole.begin() + 300));
                          shutdown(upstream, SHUT_RDWR);
                      },
                      "closed the connection."},
        BadConnection{"KeyframeThatDoesNotDecode",
                      [](Socket upstream, const std::atomic<bool>&) {
                          Bytes jpeg = fieldjpeg(50);
                          std::fill(jpeg.begin() + 2, jpeg.end(), 0x55);
                          writeall(upstream, keyframemessage(jpeg));
                      },
                      "cvDecodeImage() failed."},
        // A byte every 9 s: each receive is within the socket's time-out, the message never.
        BadConnection{"MessageTrickled",
                      [](Socket upstream, const std::atomic<bool>& keepgoing) {
                          const Bytes message = keyframemessage(fieldjpeg(50));
                          for (size_t at = 0; at < message.size() && keepgoing; ++at) {
                              writeall(upstream, Bytes{message[at]});
                              for (int waited = 0; waited < 90 && keepgoing; ++waited) {
                                  std::this_thread::sleep_for(std::chrono::milliseconds(100));
                              }
                          }
                      },
                      "took more than 30 s over one message: reconnecting."}),
    [](const testing::TestParamInfo<BadConnection>& info) { return info.param.name; });

// A second hub in the server's queue, behind the client the server serves, hears nothing: it
// says so once and waits for its turn, past the time-out of a receive.
TEST_F(RawUpstream, QueuedBehindAnotherClientSaysSoOnceAndWaits) {
    ASSERT_NO_FATAL_FAILURE(launchhub());
    ASSERT_TRUE(hub->waitforoutput("Connected to the server", kBound)) << hub->output();
    ASSERT_TRUE(hub->waitforoutput("is busy with another client: waiting.\n", kBound))
        << hub->output();
    EXPECT_TRUE(waitforstats("the server is busy with another client", 0));
    sleepmilliseconds(static_cast<int>(kSocketTimeoutMs) + 2000);
    const Socket served = accepthub();  // the connection queued all along
    ASSERT_NE(served, kInvalidSocket);
    const Bytes jpeg = fieldjpeg(40);
    ASSERT_TRUE(writeall(served, keyframemessage(jpeg)));
    EXPECT_TRUE(snapshotbecomes(jpeg)) << hub->output();
    EXPECT_FALSE(hub->waitforoutput("No stream from the server", 1)) << hub->output();
    EXPECT_EQ(countoccurrences(hub->output(), "busy with another client"), 1) << hub->output();
    EXPECT_TRUE(waitforstats("\"reconnects\": 0", 0));
}

// A padded keyframe, then thousands of one-pixel deltas and no viewer: the hub holds one copy of
// the picture and a join backlog no heavier than twice the keyframe, not a picture per delta.
// A viewer joining then still rebuilds the upstream's picture.
TEST_F(RawUpstream, MemoryStaysBoundedUnderOnePixelDeltas) {
    ASSERT_NO_FATAL_FAILURE(launchhub());
    const Socket upstream = accepthub();
    ASSERT_NE(upstream, kInvalidSocket);
    cv::Mat picture(kHeight, kWidth, CV_8UC3, cv::Scalar(40, 90, 200));
    Bytes padded = jpegof(picture);
    // After the end of the image, which decoders pass over: in message bytes the deltas below
    // weigh a third of it, in what they hold more than it.
    const size_t padding = 1 << 20;
    padded.insert(padded.end(), padding, 0);
    ASSERT_TRUE(writeall(upstream, keyframemessage(padded)));
    ASSERT_TRUE(waitforstats("\"keyframes\": 1", kBound)) << hub->output();
    const long before = residentkb(hub->pid());
    const int deltas = 20000;
    for (int i = 0; i < deltas; ++i) {
        const int x = i % kWidth, y = (i / kWidth) % kHeight;
        const uint8_t level = static_cast<uint8_t>(60 + i / kWidth);  // rows the JPEG keeps
        ASSERT_TRUE(writeall(upstream, onepixel(x, y, level)));
        picture.at<cv::Vec3b>(y, x) = cv::Vec3b(level, level, level);
    }
    ASSERT_TRUE(waitforstats("\"deltas\": " + std::to_string(deltas), 60)) << hub->output();
    const long after = residentkb(hub->pid());
    // What the hub states it holds: its pictures, three copies of the keyframe (the reader's
    // buffer, the published frame, the backlog's weight) and the allocator's slack.
    const long boundkb =
        (4L * kWidth * kHeight * 3 + 3L * static_cast<long>(padded.size())) / 1024 + 16 * 1024;
    EXPECT_LT(after - before, boundkb) << "from " << before << " kB to " << after << " kB";

    const std::string png = dir.path() + "/ws.png";
    const ToolRun ws = run(kPython, {kWsClient, wsurl(), png, "1"});
    ASSERT_EQ(ws.status, 0) << ws.output;
    EXPECT_LT(meandifference(cv::imread(png), picture), kJpegTolerance) << ws.output;
}

}  // namespace
