// One real OrrelinHub in front of three real OrrelinSrv, one camera each: every path of a camera
// serves that camera's own picture, and one camera's server going away and coming back leaves the
// others' viewers streaming.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <string>
#include <thread>
#include <vector>

#include "tests/hub/hubfixture.h"
#include "tests/support/loopback.h"

namespace {

constexpr const char* kNames[] = {"door", "yard", "garage"};
constexpr size_t kCameras = 3;
constexpr double kStartSeconds = 20;
// The longest pause between two MJPEG parts of a camera whose server stays: many frame times of
// the server's, room for a loaded 2-core machine and the sanitizers, and well under the first
// back-off (1 s) plus a reconnect that a shared stall would show.
constexpr double kLongestGapSeconds = 0.9;

using Clock = std::chrono::steady_clock;

// Camera `camera`'s field, its red a level of its own, with a 12 x 12 white square at (x, 40).
cv::Mat camerascene(size_t camera, int x) {
    cv::Mat frame(120, 160, CV_8UC3);
    for (int row = 0; row < frame.rows; ++row) {
        for (int column = 0; column < frame.cols; ++column) {
            frame.at<cv::Vec3b>(row, column) =
                cv::Vec3b(static_cast<uchar>(40 + column), static_cast<uchar>(40 + row),
                          static_cast<uchar>(40 + 80 * camera));
        }
    }
    cv::rectangle(frame, cv::Rect(x, 40, 12, 12), cv::Scalar(250, 250, 250), cv::FILLED);
    return frame;
}

class ThreeCameras : public HubFixture {
  protected:
    ThreeCameras() {
        for (size_t camera = 0; camera < kCameras; ++camera) {
            for (int i = 0; i < 20; ++i) {
                scenes[camera].push_back(camerascene(camera, 10 + 6 * i));
            }
            ports[camera] = freeport();
        }
    }

    // Starts the three servers and the hub with one camera for each, then waits until every
    // camera has its picture.
    void startcameras(const std::vector<std::string>& extra = {}) {
        std::vector<std::string> arguments;
        for (size_t camera = 0; camera < kCameras; ++camera) {
            ASSERT_NO_FATAL_FAILURE(writesequencein(kNames[camera], scenes[camera]));
            servers[camera] = launchserver(kNames[camera], ports[camera]);
            arguments.insert(arguments.end(),
                             {"--camera", std::string(kNames[camera]) +
                                              "=127.0.0.1:" + std::to_string(ports[camera])});
        }
        arguments.insert(arguments.end(), extra.begin(), extra.end());
        ASSERT_NO_FATAL_FAILURE(launchhub(arguments));
        for (size_t camera = 0; camera < kCameras; ++camera) {
            ASSERT_TRUE(streams(camera, kStartSeconds, extra)) << hub->output();
        }
    }

    // Waits until camera `camera` streams with its picture, asking with the `extra` arguments of
    // curl (credentials).
    bool streams(size_t camera, double seconds, const std::vector<std::string>& extra = {}) const {
        std::vector<std::string> arguments = {"-s"};
        if (!extra.empty()) {
            arguments.insert(arguments.end(), extra.begin(), extra.end());
        }
        const auto deadline = Clock::now() + std::chrono::duration<double>(seconds);
        const std::string live = "\"state\": \"streaming\", \"stale\": false";
        while (Clock::now() < deadline) {
            std::vector<std::string> ask = arguments;
            ask.push_back(url(path(camera, "stats.json")));
            const std::string stats = run("curl", ask, 10).output;
            if (stats.find(live) != std::string::npos &&
                stats.find("\"width\": 160") != std::string::npos) {
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return false;
    }

    static std::string path(size_t camera, const std::string& under) {
        return "/cam/" + std::string(kNames[camera]) + "/" + under;
    }

    // The mean difference of `picture` from the nearest frame of camera `camera`.
    double differencefrom(size_t camera, const cv::Mat& picture) const {
        double nearest = 1e9;
        for (const cv::Mat& frame : scenes[camera]) {
            nearest = std::min(nearest, meandifference(picture, frame));
        }
        return nearest;
    }

    // Expects `picture` to be one of camera `camera`'s frames and none of the others'.
    void expectcamera(size_t camera, const cv::Mat& picture, const std::string& what) const {
        for (size_t other = 0; other < kCameras; ++other) {
            if (other == camera) {
                EXPECT_LT(differencefrom(other, picture), kJpegTolerance) << what;
            } else {
                EXPECT_GT(differencefrom(other, picture), 5 * kJpegTolerance) << what;
            }
        }
    }

    std::vector<cv::Mat> scenes[kCameras];
    uint16_t ports[kCameras] = {};
    std::unique_ptr<ChildProcess> servers[kCameras];
};

TEST_F(ThreeCameras, EveryPathOfACameraServesItsOwnPicture) {
    ASSERT_NO_FATAL_FAILURE(startcameras());
    for (size_t camera = 0; camera < kCameras; ++camera) {
        const std::string name = kNames[camera];
        const std::string jpeg = dir.path() + "/" + name + ".jpg";
        EXPECT_EQ(run("curl", {"-s", "-o", jpeg, "-w", "%{http_code} %{content_type}",
                               url(path(camera, "snapshot.jpg"))})
                      .output,
                  "200 image/jpeg");
        expectcamera(camera, cv::imread(jpeg), name + " snapshot");

        const std::string part = dir.path() + "/" + name + "-mjpeg.png";
        const ToolRun ffmpeg = run("ffmpeg", {"-v", "error", "-i", url(path(camera, "stream.mjpg")),
                                              "-frames:v", "1", "-y", part});
        ASSERT_EQ(ffmpeg.status, 0) << ffmpeg.output;
        expectcamera(camera, cv::imread(part), name + " MJPEG");

        const std::string rebuilt = dir.path() + "/" + name + "-ws.png";
        const ToolRun ws = run(
            kPython, {kWsClient, "ws://127.0.0.1:" + std::to_string(hubport) + path(camera, "ws"),
                      rebuilt, "20"});
        ASSERT_EQ(ws.status, 0) << ws.output;
        expectcamera(camera, cv::imread(rebuilt), name + " WebSocket");

        EXPECT_NE(run("curl", {"-s", url(path(camera, "stats.json"))})
                      .output.find("\"address\": \"127.0.0.1:" + std::to_string(ports[camera])),
                  std::string::npos)
            << name;
        for (const std::string& page : {path(camera, ""), "/cam/" + name}) {
            EXPECT_EQ(run("curl", {"-s", "-o", "/dev/null", "-w", "%{http_code} %{content_type}",
                                   url(page)})
                          .output,
                      "200 text/html; charset=utf-8")
                << page;
        }
    }
    // The old paths are the first camera's.
    const std::string old = dir.path() + "/old.jpg";
    run("curl", {"-s", "-o", old, url("/snapshot.jpg")});
    expectcamera(0, cv::imread(old), "/snapshot.jpg");

    const ToolRun list = run(
        kPython, {"-c",
                  "import json, sys\n"
                  "cameras = json.load(open(sys.argv[1]))['cameras']\n"
                  "print(' '.join(c['name'] + ':' + c['state'] + ':' + str(c['width']) for c in "
                  "cameras))\n"
                  "print(json.dumps(cameras[1]['urls'], sort_keys=True))",
                  dir.write("cameras.json", run("curl", {"-s", url("/cameras.json")}).output)});
    EXPECT_EQ(list.output,
              "door:streaming:160 yard:streaming:160 garage:streaming:160\n"
              "{\"mjpeg\": \"/cam/yard/stream.mjpg\", \"page\": \"/cam/yard/\", \"snapshot\": "
              "\"/cam/yard/snapshot.jpg\", \"stats\": \"/cam/yard/stats.json\", \"ws\": "
              "\"/cam/yard/ws\"}\n");
    const std::string metrics = run("curl", {"-s", url("/metrics")}).output;
    for (const char* name : kNames) {
        EXPECT_NE(metrics.find("orrelinhub_upstream_state{camera=\"" + std::string(name) +
                               "\",state=\"streaming\"} 1\n"),
                  std::string::npos)
            << metrics;
    }
}

// When the door's server is killed and started again, the yard's and the garage's MJPEG viewers
// go on getting their pictures at their pace all the while.
TEST_F(ThreeCameras, OneServerAwayLeavesTheOthersStreaming) {
    ASSERT_NO_FATAL_FAILURE(startcameras());
    struct Watch {
        size_t camera = 0;
        int sock = -1;
        std::vector<Clock::time_point> parts;  // when each read that began a part returned
        std::thread reader;
    };
    Watch watches[2];
    watches[0].camera = 1;
    watches[1].camera = 2;
    std::atomic<bool> watching{true};
    for (Watch& watch : watches) {
        watch.sock = connectloopback(hubport);
        ASSERT_TRUE(writeall(watch.sock, bytes("GET " + path(watch.camera, "stream.mjpg") +
                                               " HTTP/1.1\r\nHost: x\r\n\r\n")));
        ASSERT_TRUE(readsmjpegparts(watch.sock, 2, kStartSeconds));
        watch.reader = std::thread([this, &watch, &watching] {
            while (watching && readsmjpegparts(watch.sock, 1, 5)) {
                watch.parts.push_back(Clock::now());
            }
        });
    }
    const Clock::time_point away = Clock::now();
    servers[0].reset();  // killed
    const bool noticed = waitforstats("\"stale\": true", kStartSeconds, path(0, "stats.json"));
    servers[0] = launchserver(kNames[0], ports[0]);
    const bool back = streams(0, kStartSeconds);
    const Clock::time_point returned = Clock::now();
    watching = false;
    for (Watch& watch : watches) {
        watch.reader.join();
        close(watch.sock);
    }
    ASSERT_TRUE(noticed) << hub->output();
    ASSERT_TRUE(back) << hub->output();

    const double seconds = std::chrono::duration<double>(returned - away).count();
    for (const Watch& watch : watches) {
        Clock::time_point last = away;
        double longest = 0;
        int parts = 0;
        for (const Clock::time_point& at : watch.parts) {
            if (at > returned) {
                break;
            }
            longest = std::max(longest, std::chrono::duration<double>(at - last).count());
            last = at;
            parts += at > away ? 1 : 0;
        }
        longest = std::max(longest, std::chrono::duration<double>(returned - last).count());
        printf(
            "%s while the door's server was away for %.1f s: %.1f pictures a second, the "
            "longest pause %.2f s\n",
            kNames[watch.camera], seconds, parts / seconds, longest);
        EXPECT_LT(longest, kLongestGapSeconds) << kNames[watch.camera];
    }
}

}  // namespace
