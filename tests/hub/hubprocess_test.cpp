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
#include "tests/hub/hubfixture.h"
#include "tests/support/loopback.h"

namespace {

TEST_F(HubFixture, SnapshotIsOneJpegOfThePicture) {
    ASSERT_NO_FATAL_FAILURE(startall());
    const std::string file = dir.path() + "/snapshot.jpg";
    const ToolRun curl =
        run("curl", {"-s", "-o", file, "-w", "%{http_code} %{content_type}", url("/snapshot.jpg")});
    EXPECT_EQ(curl.output, "200 image/jpeg");
    const ToolRun probe = run(
        "ffprobe",
        {"-v", "error", "-show_entries", "stream=codec_name,width,height", "-of", "csv=p=0", file});
    EXPECT_EQ(probe.output, "mjpeg,160,120\n");
    EXPECT_LT(nearestdifference(cv::imread(file)), kJpegTolerance);
}

TEST_F(HubFixture, MjpegStreamIsReadByFfprobeAndFfmpeg) {
    ASSERT_NO_FATAL_FAILURE(startall());
    const ToolRun probe =
        run("ffprobe", {"-v", "error", "-show_entries", "stream=codec_name,width,height", "-of",
                        "csv=p=0", url("/stream.mjpg")});
    EXPECT_EQ(probe.output, "mjpeg,160,120\n");
    std::filesystem::create_directories(dir.path() + "/frames");
    const ToolRun ffmpeg = run("ffmpeg", {"-v", "error", "-i", url("/stream.mjpg"), "-frames:v",
                                          "20", dir.path() + "/frames/%02d.png"});
    EXPECT_EQ(ffmpeg.status, 0) << ffmpeg.output;
    int frames = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path() + "/frames")) {
        const cv::Mat picture = cv::imread(entry.path().string());
        EXPECT_EQ(picture.size(), cv::Size(160, 120)) << entry.path();
        ++frames;
    }
    EXPECT_EQ(frames, 20);
}

TEST_F(HubFixture, MjpegStreamIsReadByGstreamer) {
    ASSERT_NO_FATAL_FAILURE(startall());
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
    EXPECT_NE(metrics.find("orrelinhub_upstream_state{state=\"streaming\"} 1\n"), std::string::npos)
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
        EXPECT_TRUE(readsmjpegparts(viewer, 30, 20));
    }
    EXPECT_EQ(statsvalue("viewers", "mjpeg"), 5);
    const long long encodes = statsvalue("jpegencodes", "");
    for (int viewer : viewers) {
        close(viewer);
    }
    // Read after the encodes: every delta counted here came no later than its encode.
    const long long deltas = statsvalue("messages", "deltas");
    EXPECT_GT(encodes, 0);
    EXPECT_LE(encodes, deltas);
}

// A viewer that takes nothing for seconds holds no one up; it misses frames, counted, and gets
// the newest picture once it reads again.
TEST_F(HubFixture, SlowMjpegViewerSkipsFramesAndSlowsNoOne) {
    ASSERT_NO_FATAL_FAILURE(startall());
    const int slow = connectloopback(hubport);
    shrinkbuffers(slow, 4096);
    ASSERT_TRUE(writeall(slow, bytes("GET /stream.mjpg HTTP/1.1\r\nHost: x\r\n\r\n")));
    const int fast = connectloopback(hubport);
    ASSERT_TRUE(writeall(fast, bytes("GET /stream.mjpg HTTP/1.1\r\nHost: x\r\n\r\n")));
    EXPECT_TRUE(readsmjpegparts(fast, 100, 30));
    EXPECT_GT(statsvalue("skipped", "mjpeg"), 0);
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
    EXPECT_GT(statsvalue("skipped", "ws"), 0);
    EXPECT_LT(nearestdifference(cv::imread(png)), kJpegTolerance);
}

TEST_F(HubFixture, RefusesWhatItDoesNotServe) {
    ASSERT_NO_FATAL_FAILURE(startall({"--max-viewers", "1"}));
    const int viewer = connectloopback(hubport);
    ASSERT_GE(viewer, 0);
    ASSERT_TRUE(writeall(viewer, bytes("GET /stream.mjpg HTTP/1.1\r\nHost: x\r\n\r\n")));
    ASSERT_FALSE(readexactly(viewer, 17, 10).empty());  // streaming: it holds the one place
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

TEST_F(HubFixture, ConnectionThatSendsNoRequestIsClosed) {
    ASSERT_NO_FATAL_FAILURE(startall());
    const int idle = connectloopback(hubport);
    ASSERT_GE(idle, 0);
    // Nothing comes, then the end of the connection, well before the bound of this wait.
    EXPECT_TRUE(readexactly(idle, 1, 15).empty());
    EXPECT_EQ(recv(idle, nullptr, 0, MSG_DONTWAIT), 0);
    close(idle);
}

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

// Viewers of every kind stay connected while the server is gone and get pictures again, by
// themselves, once it is back.
TEST_F(HubFixture, ViewersStayConnectedWhileTheServerRestarts) {
    ASSERT_NO_FATAL_FAILURE(startall({"--relay", "127.0.0.1:0"}));
    const int mjpeg = connectloopback(hubport);
    ASSERT_TRUE(writeall(mjpeg, bytes("GET /stream.mjpg HTTP/1.1\r\nHost: x\r\n\r\n")));
    const int relay = connectloopback(relayport);
    ASSERT_GE(relay, 0);
    EXPECT_TRUE(readsmjpegparts(mjpeg, 3, 10));
    EXPECT_TRUE(readsmessages(relay, 3, 10));

    server.reset();  // killed
    EXPECT_TRUE(waitforstats("\"stale\": true", 15));
    drain(mjpeg);
    skipmessages(relay);
    EXPECT_FALSE(readsmjpegparts(mjpeg, 1, 2));  // nothing new while it is gone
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
