// A real OrrelinSrv streaming an image sequence and a real OrrelinHub in front of it, on ports of
// their own, with the means to run the clients that judge them.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <opencv2/core.hpp>
#include <string>
#include <vector>

#include "tests/support/loopback.h"
#include "tests/support/process.h"

// The interpreter with Debian's python3-websocket and python3-opencv, and the WebSocket viewer.
constexpr const char* kPython = "/usr/bin/python3";
constexpr const char* kWsClient = ORRELIN_TESTS_DIR "/hub/wsclient.py";

// Mean absolute difference per channel between a source frame and its JPEG at quality 95.
constexpr double kJpegTolerance = 3.0;

// What a client run printed and how it ended.
struct ToolRun {
    int status = -1;  // its exit status; -1 when it did not end in time and was killed
    std::string output;
};

// Mean absolute difference per channel of two pictures; a large number for different sizes.
double meandifference(const cv::Mat& a, const cv::Mat& b);

std::vector<uint8_t> bytes(const std::string& text);

class HubFixture : public testing::Test {
  protected:
    // Writes the sequence: 30 frames of a square moving over a field of gradients, 160 x 120.
    HubFixture();

    // A field of gradients, 160 x 120, with a 12 x 12 white square at (x, 40).
    static cv::Mat squareat(int x);
    // Still, then the square crossing the picture 12 px a frame (1.5 % of it changed each frame),
    // then `stillframes` frames of stillness.
    static std::vector<cv::Mat> crossingscene(int stillframes);
    // Makes `frames` the sequence the server plays in a loop, in place of the one before.
    void writesequence(const std::vector<cv::Mat>& frames);
    // The same for a server of its own in `folder` (under the test's folder).
    void writesequencein(const std::string& folder, const std::vector<cv::Mat>& frames) const;
    // The mean difference of `picture` from the frame of the sequence nearest to it.
    double nearestdifference(const cv::Mat& picture) const;

    // Starts OrrelinSrv on serverport (bound to 127.0.0.1), on the sequence, with keyframes
    // every `period` seconds.
    void startserver(int period = 1);
    // Starts an OrrelinSrv of its own in `folder` (its sequence written there) on `port`.
    std::unique_ptr<ChildProcess> launchserver(const std::string& folder, uint16_t port,
                                               int period = 1) const;
    // Starts OrrelinHub listening on a free port (hubport; relayport for a relay given as
    // "--relay", "127.0.0.1:0") with `extra` arguments, and waits until it listens. Its camera is
    // the fixture's server unless `extra` gives cameras of its own (--camera).
    void launchhub(const std::vector<std::string>& extra = {});
    // launchhub(), then waits until the hub streams.
    void starthub(const std::vector<std::string>& extra = {});
    void startall(const std::vector<std::string>& extra = {});

    std::string url(const std::string& path) const;
    std::string wsurl() const;

    // Runs `program` with `arguments` in the test's folder, waiting at most `seconds`.
    ToolRun run(const std::string& program, const std::vector<std::string>& arguments,
                double seconds = 60) const;

    // The number at `group`.`key` of /stats.json (such as "skipped", "mjpeg"; `key` empty for a
    // number at the top, "jpegencodes"); -1 when absent.
    long long statsvalue(const std::string& group, const std::string& key) const;
    // Polls /stats.json (or `path`) until it holds `text`, for at most `seconds`. True when it did.
    bool waitforstats(const std::string& text, double seconds,
                      const std::string& path = "/stats.json") const;

    // Reads a /stream.mjpg response on `sock` until `count` more parts began within `seconds`.
    bool readsmjpegparts(int sock, int count, double seconds) const;
    // Reads `count` whole frame messages on `sock` within `seconds`.
    bool readsmessages(int sock, int count, double seconds) const;
    // Reads whole frame messages on `sock` until none begins within a second.
    void skipmessages(int sock) const;
    // Reads whatever is there on `sock` now.
    void drain(int sock) const;

    TempDir dir;
    std::vector<cv::Mat> sequence;
    uint16_t serverport = freeport();
    uint16_t hubport = 0;
    uint16_t relayport = 0;
    std::unique_ptr<ChildProcess> server;
    std::unique_ptr<ChildProcess> hub;
};
