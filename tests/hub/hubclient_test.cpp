// OrrelinCli watching the server through the hub's relay beside a WebSocket viewer: once both
// have passed one of the server's keyframes they hold the same picture, byte for byte.
#include <gtest/gtest.h>

#include <filesystem>
#include <opencv2/imgcodecs.hpp>

#include "tests/e2e/xsession.h"
#include "tests/hub/hubfixture.h"

namespace {

TEST_F(HubFixture, OrrelinCliOnTheRelayShowsWhatTheWebSocketViewerRebuilt) {
    // Each turn of the loop: noise, then the field (both so unlike the frame before that they go
    // as keyframes), a square moving over it in deltas, then six seconds of stillness.
    std::vector<cv::Mat> frames;
    cv::Mat noise(120, 160, CV_8UC3);
    cv::randu(noise, 0, 256);
    frames.push_back(noise);
    for (int i = 0; i < 10; ++i) {
        frames.push_back(squareat(10 + 5 * i));
    }
    frames.insert(frames.end(), 150, frames.back());
    ASSERT_NO_FATAL_FAILURE(writesequence(frames));
    startserver(100000);  // keyframes only where a delta outgrows its budget
    ASSERT_NO_FATAL_FAILURE(starthub({"--relay", "127.0.0.1:0"}));

    VirtualDisplay display;
    std::filesystem::create_directories(dir.path() + "/client");
    dir.write("client/OrrelinCli.txt",
              "160\n120\n0\n127.0.0.1\n" + std::to_string(relayport) + "\n");
    ChildProcess client(ORRELIN_CLI_PATH, dir.path() + "/client", {{"DISPLAY", display.name()}}, {},
                        {"QT_QPA_PLATFORM"});
    const std::string window = display.findwindow("Client", 20);
    ASSERT_NE(window, "") << client.output();
    ASSERT_TRUE(waitforstats("\"relay\": 1", 20)) << client.output() << hub->output();

    // Two keyframes after joining, the second the field's, then a still second.
    const std::string png = dir.path() + "/ws.png";
    const ToolRun ws = run(kPython, {kWsClient, wsurl(), png, "25", "2"});
    ASSERT_EQ(ws.status, 0) << ws.output;
    const cv::Mat shot = display.screenshot(window);
    const cv::Mat rebuilt = cv::imread(png);
    ASSERT_EQ(shot.size(), cv::Size(160, 120));
    ASSERT_EQ(rebuilt.size(), cv::Size(160, 120));
    EXPECT_EQ(cv::norm(shot, rebuilt, cv::NORM_INF), 0) << ws.output;
    // The square's pixels came as records: exact, where the keyframe's JPEG is not.
    EXPECT_EQ(cv::norm(shot(cv::Rect(55, 40, 12, 12)), frames.back()(cv::Rect(55, 40, 12, 12)),
                       cv::NORM_INF),
              0);
    EXPECT_LT(meandifference(shot, frames.back()), kJpegTolerance);
}

}  // namespace
