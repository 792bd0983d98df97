// The real OrrelinHub between a real OrrelinSrv streaming an image sequence and clients nobody
// here wrote: curl, ffprobe, ffmpeg, GStreamer and a Python WebSocket viewer, on loopback ports
// of the tests' own choosing.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <memory>
#include <opencv2/imgcodecs.hpp>
#include <string>
#include <vector>

#include "common/wire.h"
#include "hub/mjpeg.h"
#include "tests/hub/hubfixture.h"
#include "tests/support/loopback.h"

namespace {

// One frame the hub sent over WebSocket: its opcode (-1 when none came in time) and payload.
struct WsFrame {
    int opcode = -1;
    std::vector<uint8_t> payload;
};

WsFrame readwsframe(int sock, double seconds) {
    const std::vector<uint8_t> head = readexactly(sock, 2, seconds);
    if (head.size() != 2) {
        return {};
    }
    uint64_t length = head[1] & 0x7f;  // a server's frames are not masked
    if (length >= 126) {
        const std::vector<uint8_t> extended = readexactly(sock, length == 126 ? 2 : 8, seconds);
        length = 0;
        for (const uint8_t byte : extended) {
            length = length << 8 | byte;
        }
    }
    WsFrame frame;
    frame.payload = readexactly(sock, static_cast<size_t>(length), seconds);
    if (frame.payload.size() == length) {
        frame.opcode = head[0] & 0x0f;
    }
    return frame;
}

// Runs ordinary clients against the live hub and judges it by what they print, save or receive,
// and by its own statistics. The tests that need a stream call startall first, which returns once
// a snapshot is served; after that the hub's port and URLs are valid. Command-line tools cover
// whole requests, while raw sockets stand in for viewers that must stay open, read slowly or say
// nothing. Later cases limit the viewers, signal the hub and restart the server while viewers are
// connected.
TEST_F(HubFixture, SnapshotIsOneJpegOfThePicture) {
    ASSERT_NO_FATAL_FAILURE(startall());
    const std::string file = dir.path() + "/snapshot.jpg";
    // The body goes to the file, so the captured output holds only the status code and content
    // type and can be compared exactly.
    const ToolRun curl =
        run("curl", {"-s", "-o", file, "-w", "%{http_code} %{content_type}", url("/snapshot.jpg")});
    EXPECT_EQ(curl.output, "200 image/jpeg");
    const ToolRun probe = run(
        "ffprobe",
        {"-v", "error", "-show_entries", "stream=codec_name,width,height", "-of", "csv=p=0", file});
    EXPECT_EQ(probe.output, "mjpeg,160,120\n");
    // An unreadable file gives an empty Mat, whose difference of 1e9 fails here too.
    EXPECT_LT(nearestdifference(cv::imread(file)), kJpegTolerance);
}

TEST_F(HubFixture, MjpegStreamIsReadByFfprobeAndFfmpeg) {
    ASSERT_NO_FATAL_FAILURE(startall());
    const ToolRun probe =
        run("ffprobe", {"-v", "error", "-show_entries", "stream=codec_name,width,height", "-of",
                        "csv=p=0", url("/stream.mjpg")});
    EXPECT_EQ(probe.output, "mjpeg,160,120\n");
    std::filesystem::create_directories(dir.path() + "/frames");
    // The stream has no end of its own; the limit of 20 frames is what lets ffmpeg finish with
    // status 0 instead of running into the time bound.
    const ToolRun ffmpeg = run("ffmpeg", {"-v", "error", "-i", url("/stream.mjpg"), "-frames:v",
                                          "20", dir.path() + "/frames/%02d.png"});
    EXPECT_EQ(ffmpeg.status, 0) << ffmpeg.output;
    int frames = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path() + "/frames")) {
        const cv::Mat picture = cv::imread(entry.path().string());
        EXPECT_EQ(picture.size(), cv::Size(160, 120)) << entry.path();
        ++frames;
    }
    // The files are counted because a zero exit status alone does not show that all 20 pictures
    // were written.
    EXPECT_EQ(frames, 20);
}

TEST_F(HubFixture, MjpegStreamIsReadByGstreamer) {
    ASSERT_NO_FATAL_FAILURE(startall());
    // The identity element ends the stream after 15 buffers, so the pipeline exits by itself. It
    // sits behind jpegdec, so what it counts are decoded pictures, not just parts split off by the
    // demuxer.
    const ToolRun gst =
        run("gst-launch-1.0",
            {"-q", "souphttpsrc", "location=" + url("/stream.mjpg"), "!", "multipartdemux", "!",
             "jpegdec", "!", "identity", "eos-after=15", "!", "fakesink"});
    EXPECT_EQ(gst.status, 0) << gst.output;
}

TEST_F(HubFixture, WebSocketViewerRebuildsThePicture) {
    ASSERT_NO_FATAL_FAILURE(startall());
    const std::string png = dir.path() + "/ws.png";
    const ToolRun ws = run(kPython, {kWsClient, wsurl(), png, "60"});
    ASSERT_EQ(ws.status, 0) << ws.output;
    // The space after 60 keeps a longer number, such as 600, from matching.
    EXPECT_NE(ws.output.find("messages 60 "), std::string::npos) << ws.output;
    EXPECT_NE(ws.output.find(" width 160 height 120"), std::string::npos) << ws.output;
    const cv::Mat picture = cv::imread(png);
    ASSERT_EQ(picture.size(), cv::Size(160, 120));
    EXPECT_LT(nearestdifference(picture), kJpegTolerance);  // one of the frames, after JPEG
}

TEST_F(HubFixture, StatisticsCountWhatCameAndWhoWatches) {
    ASSERT_NO_FATAL_FAILURE(startall());
    const std::string stats = run("curl", {"-s", url("/stats.json")}).output;
    EXPECT_NE(stats.find("\"state\": \"streaming\", \"stale\": false"), std::string::npos) << stats;
    EXPECT_NE(stats.find("\"picture\": {\"width\": 160, \"height\": 120}"), std::string::npos)
        << stats;
    const ToolRun json = run(kPython, {"-c",
                                       "import json,sys; d=json.load(open(sys.argv[1])); "
                                       "print(d['messages']['keyframes'] > 0, d['viewers']['ws'])",
                                       dir.write("stats.json", stats)});
    EXPECT_EQ(json.output, "True 0\n");
    const std::string metrics = run("curl", {"-s", url("/metrics")}).output;
    EXPECT_NE(metrics.find("orrelinhub_upstream_state{camera=\"camera\",state=\"streaming\"} 1\n"),
              std::string::npos)
        << metrics;
    EXPECT_NE(metrics.find("# TYPE orrelinhub_messages_total counter\n"), std::string::npos);
}

// Five MJPEG viewers cost what one does: each changed picture is encoded once, a keyframe never.
TEST_F(HubFixture, MjpegViewersShareOneEncodePerPicture) {
    ASSERT_NO_FATAL_FAILURE(startall());
    std::vector<int> viewers;
    for (int i = 0; i < 5; ++i) {
        viewers.push_back(connectloopback(hubport));
        ASSERT_TRUE(
            writeall(viewers.back(), bytes("GET /stream.mjpg HTTP/1.1\r\nHost: x\r\n\r\n")));
    }
    for (int viewer : viewers) {
        // The viewers are read in turn, so the later ones wait unread while the earlier ones take
        // their 30 parts.
        EXPECT_TRUE(readsmjpegparts(viewer, 30, 20));
    }
    // Counted while the sockets are still open; closing them first would let the number drop.
    EXPECT_EQ(statsvalue("viewers", "mjpeg"), 5);
    const long long encodes = statsvalue("jpegencodes", "");
    for (int viewer : viewers) {
        close(viewer);
    }
    // Read after the encodes: every delta counted here came no later than its encode.
    const long long deltas = statsvalue("messages", "deltas");
    EXPECT_GT(encodes, 0);
    // With 40 deltas at most 40 encodes are allowed, where five viewers encoding separately could
    // reach 200. Keyframes need none, as their own stream is passed on.
    EXPECT_LE(encodes, deltas);
}

// A viewer that takes nothing for seconds holds no one up; it misses frames, counted, and gets
// the newest picture once it reads again.
TEST_F(HubFixture, SlowMjpegViewerSkipsFramesAndSlowsNoOne) {
    ASSERT_NO_FATAL_FAILURE(startall());
    const int slow = connectloopback(hubport);
    // Small buffers are set before the request goes out, so that unread parts soon fill them and
    // the hub has to skip frames rather than leave them queued in the system.
    shrinkbuffers(slow, 4096);
    ASSERT_TRUE(writeall(slow, bytes("GET /stream.mjpg HTTP/1.1\r\nHost: x\r\n\r\n")));
    const int fast = connectloopback(hubport);
    ASSERT_TRUE(writeall(fast, bytes("GET /stream.mjpg HTTP/1.1\r\nHost: x\r\n\r\n")));
    // Reading 100 parts here does two things: it shows that the unread viewer delays no one, and
    // it gives that viewer time to fall behind before the skipped count is read.
    EXPECT_TRUE(readsmjpegparts(fast, 100, 30));
    EXPECT_GT(statsvalue("skipped", "mjpeg"), 0);
    // Clears out what was queued while the viewer was idle, so that the parts counted next are
    // ones read after it resumed.
    drain(slow);
    EXPECT_TRUE(readsmjpegparts(slow, 3, 10));
    close(fast);
    close(slow);
}

// A WebSocket viewer that falls behind is sent a keyframe of the newest picture instead of the
// deltas it missed, and rebuilds the picture all the same.
TEST_F(HubFixture, SlowWebSocketViewerIsSentAFreshKeyframe) {
    ASSERT_NO_FATAL_FAILURE(startall());
    const std::string png = dir.path() + "/ws.png";
    const ToolRun ws = run(kPython, {kWsClient, wsurl(), png, "40", "0", "4"});
    ASSERT_EQ(ws.status, 0) << ws.output;
    // Shows that the viewer really missed messages; without this the picture check below could
    // pass on a run where nothing was skipped. An absent count is -1 and fails as well.
    EXPECT_GT(statsvalue("skipped", "ws"), 0);
    EXPECT_LT(nearestdifference(cv::imread(png)), kJpegTolerance);
}

TEST_F(HubFixture, RefusesWhatItDoesNotServe) {
    ASSERT_NO_FATAL_FAILURE(startall({"--max-viewers", "1"}));
    const int viewer = connectloopback(hubport);
    ASSERT_GE(viewer, 0);
    ASSERT_TRUE(writeall(viewer, bytes("GET /stream.mjpg HTTP/1.1\r\nHost: x\r\n\r\n")));
    // Waiting for the first bytes of the response makes sure the only place is taken before curl
    // asks for another stream; otherwise the 503 case would be a race.
    ASSERT_FALSE(readexactly(viewer, 17, 10).empty());  // streaming: it holds the one place
    // Each case ends with its URL, which the loop prints on failure. The first needs the occupied
    // place, and the last shows that a full hub still answers requests that are not streams. The
    // filler header of 9000 characters is there to exceed what the hub accepts, hence 431.
    const struct {
        std::vector<std::string> arguments;
        std::string code;
    } cases[] = {
        {{url("/stream.mjpg")}, "503"},
        {{url("/nothing-here")}, "404"},
        {{"-X", "POST", url("/")}, "405"},
        {{url("/ws")}, "426"},
        {{"-H", "X-Filler: " + std::string(9000, 'a'), url("/")}, "431"},
        {{url("/stats.json")}, "200"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> arguments = {"-s", "-o", "/dev/null", "-w", "%{http_code}"};
        arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
        EXPECT_EQ(run("curl", arguments).output, c.code) << c.arguments.back();
    }
    close(viewer);
}

// HEAD is answered on every path GET is, with GET's status and head and no body: the request
// sent after it on the same connection is answered right after that head. A stream's HEAD gets
// the stream's head, then the end of the connection, and counts as no viewer.
TEST_F(HubFixture, HeadGetsTheHeadOfWhatGetWouldGetAndNoBody) {
    ASSERT_NO_FATAL_FAILURE(startall());
    const struct {
        std::string path, status, type;
    } cases[] = {
        {"/", "200 OK", "text/html; charset=utf-8"},
        {"/app.js", "200 OK", "text/javascript"},
        {"/snapshot.jpg", "200 OK", "image/jpeg"},
        {"/stats.json", "200 OK", "application/json"},
        {"/metrics", "200 OK", "text/plain; version=0.0.4; charset=utf-8"},
        {"/ws", "426 Upgrade Required", "text/plain; charset=utf-8"},
        {"/nothing-here", "404 Not Found", "text/plain; charset=utf-8"},
    };
    for (const auto& c : cases) {
        const int sock = connectloopback(hubport);
        ASSERT_TRUE(writeall(sock, bytes("HEAD " + c.path +
                                         " HTTP/1.1\r\nHost: x\r\n\r\n"
                                         "GET /nothing-here HTTP/1.1\r\nHost: x\r\n"
                                         "Connection: close\r\n\r\n")));
        const std::vector<uint8_t> got = readexactly(sock, 1 << 20, 10);
        close(sock);
        const std::string answer(got.begin(), got.end());
        const size_t headend = answer.find("\r\n\r\n") + 4;
        ASSERT_NE(headend, std::string::npos + 4) << c.path << "\n" << answer;
        const std::string head = answer.substr(0, headend);
        EXPECT_EQ(head.find("HTTP/1.1 " + c.status + "\r\n"), 0u) << head;
        EXPECT_NE(head.find("\r\nContent-Type: " + c.type + "\r\n"), std::string::npos) << head;
        const size_t length = head.find("\r\nContent-Length: ");
        ASSERT_NE(length, std::string::npos) << head;
        EXPECT_GT(std::stoul(head.substr(length + 18)), 0u) << head;
        EXPECT_EQ(answer.find("HTTP/1.1 404 Not Found\r\n", headend), headend) << answer;
    }
    // The page's length is the one GET sends.
    const int page = connectloopback(hubport);
    ASSERT_TRUE(writeall(page, bytes("HEAD / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")));
    const std::vector<uint8_t> pagehead = readexactly(page, 1 << 20, 10);
    close(page);
    const std::string pagebody = run("curl", {"-s", url("/")}).output;
    EXPECT_NE(std::string(pagehead.begin(), pagehead.end())
                  .find("\r\nContent-Length: " + std::to_string(pagebody.size()) + "\r\n"),
              std::string::npos);

    const int stream = connectloopback(hubport);
    ASSERT_TRUE(writeall(stream, bytes("HEAD /stream.mjpg HTTP/1.1\r\nHost: x\r\n\r\n")));
    const std::vector<uint8_t> streamhead = readexactly(stream, 1 << 20, 10);
    EXPECT_EQ(std::string(streamhead.begin(), streamhead.end()), mjpegresponsehead());
    EXPECT_EQ(recv(stream, nullptr, 0, MSG_DONTWAIT), 0);  // closed by the hub
    close(stream);
    EXPECT_EQ(statsvalue("viewers", "mjpeg"), 0);
}

// A viewer's close is answered with its own code when that code may be sent, and with 1002 (a
// protocol error) when it may not; then the hub ends the connection.
TEST_F(HubFixture, WebSocketCloseIsAnsweredWithItsCodeOrAProtocolError) {
    ASSERT_NO_FATAL_FAILURE(startall());
    const struct {
        uint16_t sent, answered;
    } cases[] = {{1000, 1000},  {1001, 1001}, {4999, 4999}, {3000, 3000}, {5000, 1002},
                 {65535, 1002}, {999, 1002},  {1005, 1002}, {2999, 1002}};
    for (const auto& c : cases) {
        const int sock = connectloopback(hubport);
        const std::string origin = "http://127.0.0.1:" + std::to_string(hubport);
        ASSERT_TRUE(
            writeall(sock, bytes("GET /ws HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(hubport) +
                                 "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                                 "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                                 "Sec-WebSocket-Version: 13\r\nOrigin: " +
                                 origin + "\r\n\r\n")));
        std::string head;
        while (head.find("\r\n\r\n") == std::string::npos) {
            const std::vector<uint8_t> byte = readexactly(sock, 1, 10);
            ASSERT_EQ(byte.size(), 1u) << head;
            head += static_cast<char>(byte[0]);
        }
        ASSERT_EQ(head.find("HTTP/1.1 101 "), 0u) << head;
        ASSERT_EQ(readwsframe(sock, 10).opcode, 2);  // streaming
        const uint8_t mask[4] = {0x1f, 0x2e, 0x3d, 0x4c};
        const uint8_t code[2] = {static_cast<uint8_t>(c.sent >> 8),
                                 static_cast<uint8_t>(c.sent & 0xff)};
        ASSERT_TRUE(writeall(sock, {0x88, 0x82, mask[0], mask[1], mask[2], mask[3],
                                    static_cast<uint8_t>(code[0] ^ mask[0]),
                                    static_cast<uint8_t>(code[1] ^ mask[1])}));
        WsFrame frame;
        do {
            frame = readwsframe(sock, 10);
        } while (frame.opcode == 2);
        ASSERT_EQ(frame.opcode, 8) << c.sent;
        ASSERT_GE(frame.payload.size(), 2u);
        EXPECT_EQ(frame.payload[0] << 8 | frame.payload[1], c.answered) << c.sent;
        EXPECT_TRUE(readexactly(sock, 1, 10).empty()) << c.sent;  // and nothing more
        close(sock);
    }
}

// The client connects but writes nothing, so the end of the connection has to come from the hub.
TEST_F(HubFixture, ConnectionThatSendsNoRequestIsClosed) {
    ASSERT_NO_FATAL_FAILURE(startall());
    const int idle = connectloopback(hubport);
    ASSERT_GE(idle, 0);
    // Nothing comes, then the end of the connection, well before the bound of this wait.
    EXPECT_TRUE(readexactly(idle, 1, 15).empty());
    EXPECT_EQ(recv(idle, nullptr, 0, MSG_DONTWAIT), 0);
    close(idle);
}

// Adds a signal number as parameter to the fixture, so that one test body runs once for each
// signal, with a fresh server and hub each time.
class HubSignal : public HubFixture, public testing::WithParamInterface<int> {};

TEST_P(HubSignal, EndsTheHubWithStatusZero) {
    ASSERT_NO_FATAL_FAILURE(startall());
    const int viewer = connectloopback(hubport);
    ASSERT_TRUE(writeall(viewer, bytes("GET /stream.mjpg HTTP/1.1\r\nHost: x\r\n\r\n")));
    hub->sendsignal(GetParam());
    ASSERT_TRUE(hub->waitforexit(10)) << hub->output();
    EXPECT_TRUE(hub->exited());
    EXPECT_EQ(hub->status(), 0) << hub->output();
    // A stop is no failure: the hub has nothing more to say of its upstream.
    const std::string& output = hub->output();
    ASSERT_NE(output.find("Stopping.\n"), std::string::npos) << output;
    EXPECT_EQ(output.substr(output.find("Stopping.\n")), "Stopping.\n");
    close(viewer);
}

INSTANTIATE_TEST_SUITE_P(Signals, HubSignal, testing::Values(SIGINT, SIGTERM),
                         [](const testing::TestParamInfo<int>& info) {
                             // Names the cases after their signals, giving
                             // EndsTheHubWithStatusZero/SIGINT where the default would be an index
                             // such as /0.
                             return info.param == SIGINT ? "SIGINT" : "SIGTERM";
                         });

TEST_F(HubFixture, CommandLineRefusalIsOneLineAndStatusTwo) {
    ChildProcess refused(programundertest("ORRELIN_TEST_HUB", ORRELIN_HUB_PATH), dir.path(), {},
                         {"--listen", "0.0.0.0:0"});
    ASSERT_TRUE(refused.waitforexit(10));
    EXPECT_EQ(refused.status(), 2);
    EXPECT_EQ(countoccurrences(refused.output(), "\n"), 1) << refused.output();
    EXPECT_NE(refused.output().find("--users"), std::string::npos);
    EXPECT_NE(refused.output().find("--no-auth"), std::string::npos);
}

// A port someone else holds ends the start with the failed call and the address it was for,
// the page's or the relay's, whichever is taken.
TEST(HubPorts, ATakenPortIsNamedWithWhatItWasFor) {
    TempDir dir;
    uint16_t taken = 0;
    const Socket holder = listenloopback(&taken);
    ASSERT_NE(holder, kInvalidSocket);
    const std::string address = "127.0.0.1:" + std::to_string(taken);
    const struct {
        std::vector<std::string> arguments;
        std::string line;
    } cases[] = {
        {{"--listen", address}, "Cannot listen on " + address + ".\n"},
        {{"--listen", "127.0.0.1:0", "--relay", address},
         "Cannot listen on " + address + " for the relay.\n"},
    };
    for (const auto& c : cases) {
        ChildProcess hub(programundertest("ORRELIN_TEST_HUB", ORRELIN_HUB_PATH), dir.path(), {},
                         c.arguments);
        ASSERT_TRUE(hub.waitforexit(20)) << hub.output();
        EXPECT_EQ(hub.status(), 1) << hub.output();
        EXPECT_EQ(hub.output(), "bind() failed: Address already in use.\n" + c.line);
    }
    close(holder);
}

// Viewers of every kind stay connected while the server is gone and get pictures again, by
// themselves, once it is back.
TEST_F(HubFixture, ViewersStayConnectedWhileTheServerRestarts) {
    ASSERT_NO_FATAL_FAILURE(startall({"--relay", "127.0.0.1:0"}));
    const int mjpeg = connectloopback(hubport);
    ASSERT_TRUE(writeall(mjpeg, bytes("GET /stream.mjpg HTTP/1.1\r\nHost: x\r\n\r\n")));
    // Unlike the HTTP viewer, the relay client sends no request: frame messages are read as soon
    // as it has connected.
    const int relay = connectloopback(relayport);
    ASSERT_GE(relay, 0);
    EXPECT_TRUE(readsmjpegparts(mjpeg, 3, 10));
    EXPECT_TRUE(readsmessages(relay, 3, 10));

    server.reset();  // killed
    EXPECT_TRUE(waitforstats("\"stale\": true", 15));
    // Parts already queued would otherwise be counted as new by the check below. The relay socket
    // is emptied by whole messages instead, so that the next header is read from its first byte.
    drain(mjpeg);
    skipmessages(relay);
    EXPECT_FALSE(readsmjpegparts(mjpeg, 1, 2));  // nothing new while it is gone
    // The server comes back on the same port and with the same sequence, while the hub and both
    // sockets are left alone; the reads that follow therefore prove that the old connections carry
    // pictures again.
    ASSERT_NO_FATAL_FAILURE(startserver());
    EXPECT_TRUE(waitforstats("\"stale\": false", 20)) << hub->output();
    EXPECT_TRUE(readsmjpegparts(mjpeg, 3, 10));
    EXPECT_TRUE(readsmessages(relay, 3, 10));
    EXPECT_NE(run("curl", {"-s", url("/stats.json")}).output.find("\"reconnects\": 1"),
              std::string::npos);
    close(mjpeg);
    close(relay);
}

}  // namespace
