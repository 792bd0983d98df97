// The real hub's RTSP output between a real server and real clients: ffprobe and ffmpeg read the
// server's picture as H.264 from rtsp://…/live, /stats.json counts the RTSP client, and a hub
// whose GStreamer lacks x264 names the package in one line and goes on serving everything else.
// (The output's own behaviour, clients and publishing are tested on its harness, tests/hub/rtsp.)
// A Windows hub under test (ORRELIN_TEST_HUB) has no RTSP: there each case checks the refusal.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <opencv2/core.hpp>

#include "tests/hub/hubfixture.h"

namespace {

namespace fs = std::filesystem;

constexpr double kStartSeconds = 20;
// Mean difference per channel of the H.264 picture from its source: the JPEG tolerance of the
// hub's other outputs, which x264 at its constant quality keeps to as well.
constexpr double kH264Tolerance = kJpegTolerance;

class HubRtsp : public HubFixture {
  protected:
    // True for a Windows hub, after checking that it refuses `arguments` at start with its line.
    bool refusedwithoutrtsp(const std::vector<std::string>& arguments) {
        const std::string program = programundertest("ORRELIN_TEST_HUB", ORRELIN_HUB_PATH);
        if (!iswindowsprogram(program)) {
            return false;
        }
        ChildProcess refused(program, dir.path(), {}, arguments);
        EXPECT_TRUE(refused.waitforexit(kStartSeconds));
        EXPECT_EQ(refused.status(), 1);
        EXPECT_NE(refused.output().find("This build of OrrelinHub has no RTSP: --rtsp-port and "
                                        "--rtsp-publish cannot be used."),
                  std::string::npos)
            << refused.output();
        return true;
    }

    uint16_t rtspport = freeport();
    std::string rtspurl() const { return "rtsp://127.0.0.1:" + std::to_string(rtspport) + "/live"; }
};

TEST_F(HubRtsp, FfprobeAndFfmpegReadTheServersPictureAsH264) {
    if (refusedwithoutrtsp({"--rtsp-port", std::to_string(rtspport)})) {
        return;
    }
    ASSERT_NO_FATAL_FAILURE(startall({"--rtsp-port", std::to_string(rtspport)}));
    EXPECT_EQ(hub->waitforline("RTSP at", kStartSeconds), "RTSP at " + rtspurl());

    const ToolRun probe =
        run("ffprobe",
            {"-v", "error", "-rtsp_transport", "tcp", "-select_streams", "v", "-show_entries",
             "stream=codec_name,width,height", "-of", "csv=p=0", rtspurl()});
    EXPECT_EQ(probe.status, 0) << probe.output;
    EXPECT_EQ(probe.output, "h264,160,120\n") << hub->output();

    const std::string raw = dir.path() + "/rtsp.raw";
    const ToolRun decode =
        run("ffmpeg", {"-nostdin", "-v", "error", "-rtsp_transport", "tcp", "-i", rtspurl(),
                       "-frames:v", "25", "-f", "rawvideo", "-pix_fmt", "bgr24", "-y", raw});
    ASSERT_EQ(decode.status, 0) << decode.output;
    std::ifstream file(raw, std::ios::binary);
    cv::Mat picture(120, 160, CV_8UC3);
    int frames = 0;
    while (file.read(reinterpret_cast<char*>(picture.data), picture.total() * 3)) {
        ++frames;
        EXPECT_LT(nearestdifference(picture), kH264Tolerance) << "frame " << frames;
    }
    EXPECT_EQ(frames, 25);
}

TEST_F(HubRtsp, StatisticsCountTheRtspClient) {
    if (refusedwithoutrtsp({"--rtsp-publish", "rtsp://127.0.0.1:9/record"})) {
        return;
    }
    ASSERT_NO_FATAL_FAILURE(startall({"--rtsp-port", std::to_string(rtspport)}));
    ChildProcess player(
        "gst-launch-1.0", dir.path(), {},
        {"-q", "rtspsrc", "location=" + rtspurl(), "!", "rtph264depay", "!", "fakesink"});
    EXPECT_TRUE(waitforstats("\"rtsp\": 1", kStartSeconds)) << player.output();
    player.sendsignal(SIGINT);
    EXPECT_TRUE(player.waitforexit(10));
    EXPECT_TRUE(waitforstats("\"rtsp\": 0", kStartSeconds));
}

TEST_F(HubRtsp, WithoutX264TheHubSaysWhichPackageAndServesTheRest) {
    if (refusedwithoutrtsp({"--rtsp-port"})) {
        return;
    }
    // Every GStreamer plugin of the system but x264, in a folder and a registry of the test's own.
    const fs::path plugins = dir.path() + "/plugins";
    fs::create_directories(plugins);
    const ToolRun folder = run("pkg-config", {"--variable=pluginsdir", "gstreamer-1.0"});
    ASSERT_EQ(folder.status, 0) << folder.output;
    for (const fs::directory_entry& plugin :
         fs::directory_iterator(folder.output.substr(0, folder.output.find('\n')))) {
        if (plugin.path().filename() != "libgstx264.so") {
            fs::create_symlink(plugin.path(), plugins / plugin.path().filename());
        }
    }
    startserver();
    hub = std::make_unique<ChildProcess>(
        programundertest("ORRELIN_TEST_HUB", ORRELIN_HUB_PATH), dir.path(),
        std::vector<std::pair<std::string, std::string>>{
            {"GST_PLUGIN_SYSTEM_PATH_1_0", plugins.string()},
            {"GST_PLUGIN_PATH_1_0", ""},
            {"GST_REGISTRY_1_0", dir.path() + "/registry.bin"}},
        std::vector<std::string>{"--listen", "127.0.0.1:0", "--upstream",
                                 "127.0.0.1:" + std::to_string(serverport), "--rtsp-port",
                                 std::to_string(rtspport)});
    const std::string serving = "Serving http://127.0.0.1:";
    const std::string line = hub->waitforline(serving, kStartSeconds);
    ASSERT_NE(line, "") << hub->output();
    hubport = static_cast<uint16_t>(std::atoi(line.c_str() + serving.size()));
    EXPECT_EQ(hub->waitforline("RTSP is off", kStartSeconds),
              "RTSP is off: GStreamer's x264enc element is missing; install "
              "gstreamer1.0-plugins-ugly.");
    ASSERT_TRUE(waitforstats("\"state\": \"streaming\"", kStartSeconds)) << hub->output();
    const ToolRun snapshot =
        run("curl", {"-s", "-o", "/dev/null", "-w", "%{http_code}", url("/snapshot.jpg")});
    EXPECT_EQ(snapshot.output, "200") << hub->output();
    const ToolRun probe = run("ffprobe", {"-v", "error", "-rtsp_transport", "tcp", rtspurl()});
    EXPECT_NE(probe.status, 0) << "no RTSP server should listen";
}

// A service starts with 1,024 descriptors, which a thousand connections use up; the hub raises
// its soft limit to the hard one.
TEST_F(HubRtsp, StartsWithItsDescriptorLimitRaisedToTheHardOne) {
    if (iswindowsprogram(programundertest("ORRELIN_TEST_HUB", ORRELIN_HUB_PATH))) {
        GTEST_SKIP() << "Windows has no such limit";
    }
    constexpr rlim_t kServiceLimit = 1024;
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    if (saved.rlim_max <= kServiceLimit) {
        GTEST_SKIP() << "the hard limit is " << saved.rlim_max;
    }
    const rlimit service{kServiceLimit, saved.rlim_max};
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &service), 0);  // inherited by the programs started now
    startall({"--rtsp-port", std::to_string(rtspport)});
    setrlimit(RLIMIT_NOFILE, &saved);
    ASSERT_NE(hub, nullptr);
    std::ifstream limits("/proc/" + std::to_string(hub->pid()) + "/limits");
    std::string line;
    while (std::getline(limits, line) && line.rfind("Max open files", 0) != 0) {
    }
    unsigned long soft = 0, hard = 0;
    ASSERT_EQ(std::sscanf(line.c_str(), "Max open files %lu %lu", &soft, &hard), 2) << line;
    EXPECT_EQ(soft, hard);
    EXPECT_EQ(hard, saved.rlim_max);
}

}  // namespace
