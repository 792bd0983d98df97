// A real OrrelinSrv streaming an image sequence and a real OrrelinHub in front of it, on ports of
// their own, with the means to run the clients that judge them.
#include "tests/hub/hubfixture.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <thread>

#include "common/wire.h"

namespace {

// Runs the hub tests' processes: frames go to disk as PNGs, a server plays them, a hub reads from
// that server, and curl or Python read from the hub. The sequence has to be on disk before the
// server starts, and the server's port is what the hub is pointed at. The hub picks its own ports,
// which are read from its output and then used by every URL and socket check. Pictures that come
// back are judged against the sequence kept in memory.
constexpr double kStartSeconds = 20;  // bound on a program starting and the hub streaming

// The number after `prefix` in `line` up to the next character that is no digit, or 0.
uint16_t portafter(const std::string& line, const std::string& prefix) {
    const size_t at = line.find(prefix);
    return at == std::string::npos
               ? 0
               : static_cast<uint16_t>(std::stoul(line.substr(at + prefix.size())));
}

}  // namespace

double meandifference(const cv::Mat& a, const cv::Mat& b) {
    // An unreadable image file loads as an empty picture, so it ends here instead of dividing by
    // zero. 1e9 is beyond any difference of 8-bit channels, so it fails every tolerance check.
    if (a.empty() || a.size() != b.size() || a.type() != b.type()) {
        return 1e9;
    }
    // total() counts pixels, not channels: 160 x 120 in three channels is 57600 values, so a
    // summed difference of 57600 is a mean of 1.
    return cv::norm(a, b, cv::NORM_L1) / (a.total() * a.channels());
}

std::vector<uint8_t> bytes(const std::string& text) {
    return std::vector<uint8_t>(text.begin(), text.end());
}

HubFixture::HubFixture() {
    std::vector<cv::Mat> frames;
    for (int i = 0; i < 30; ++i) {
        // The square goes from x = 10 to x = 126, so its right edge, at 138, stays inside the
        // picture.
        frames.push_back(squareat(10 + 4 * i));
    }
    writesequence(frames);
}

cv::Mat HubFixture::squareat(int x) {
    cv::Mat frame(120, 160, CV_8UC3);
    for (int row = 0; row < frame.rows; ++row) {
        for (int column = 0; column < frame.cols; ++column) {
            // Blue runs from 40 to 199 and green from 40 to 159, so nothing wraps in a uchar and
            // the field stays darker than the square's 250.
            frame.at<cv::Vec3b>(row, column) =
                cv::Vec3b(static_cast<uchar>(40 + column), static_cast<uchar>(40 + row), 120);
        }
    }
    cv::rectangle(frame, cv::Rect(x, 40, 12, 12), cv::Scalar(250, 250, 250), cv::FILLED);
    return frame;
}

void HubFixture::writesequence(const std::vector<cv::Mat>& frames) {
    // A failed write returns here, so `sequence` changes only once all the files are there to
    // match it.
    ASSERT_NO_FATAL_FAILURE(writesequencein("server", frames));
    sequence = frames;
}

void HubFixture::writesequencein(const std::string& folder,
                                 const std::vector<cv::Mat>& frames) const {
    const std::string path = dir.path() + "/" + folder;
    // Frames left from a longer sequence would otherwise be played after the new ones. This also
    // removes the server's settings file, so write the sequence before launchserver().
    std::filesystem::remove_all(path);
    std::filesystem::create_directories(path);
    for (size_t i = 0; i < frames.size(); ++i) {
        // The names, 0000.png onwards, have to fit the %04d.png pattern launchserver() passes on.
        // PNG is lossless, so the files equal the frames in memory.
        ASSERT_TRUE(cv::imwrite(path + cv::format("/%04zu.png", i), frames[i]));
    }
}

double HubFixture::nearestdifference(const cv::Mat& picture) const {
    double nearest = 1e9;
    for (const cv::Mat& frame : sequence) {
        nearest = std::min(nearest, meandifference(picture, frame));
    }
    return nearest;
}

std::vector<cv::Mat> HubFixture::crossingscene(int stillframes) {
    std::vector<cv::Mat> frames(10, squareat(0));
    // x runs from 12 to 144, ending with the square's right edge at 156 of 160. With the ten still
    // frames that makes 22 before the closing stillness.
    for (int i = 1; i <= 12; ++i) {
        frames.push_back(squareat(12 * i));
    }
    frames.insert(frames.end(), static_cast<size_t>(stillframes), frames.back());
    return frames;
}

void HubFixture::startserver(int period) {
    // The new process is created before the old one is released, so a restart on the same port
    // needs server.reset() first.
    server = launchserver("server", serverport, period);
}

std::unique_ptr<ChildProcess> HubFixture::launchserver(const std::string& folder, uint16_t port,
                                                       int period) const {
    const std::string path = dir.path() + "/" + folder;
    // camera, size, threshold, divisor, period, quality, method (divisor budget), timeout, port
    std::ofstream(path + "/OrrelinSrv.txt") << "0\n160\n120\n3\n4\n"
                                            << period << "\n95\n1\n0\n"
                                            << port << "\n";
    // The temporary ofstream above is closed at the end of its statement, so the settings are
    // complete on disk before the server starts. The folder must exist by then, as opening the
    // file does not create it.
    return std::make_unique<ChildProcess>(
        ORRELIN_SRV_PATH, path,
        std::vector<std::pair<std::string, std::string>>{{"ORRELIN_SOURCE", path + "/%04d.png"},
                                                         {"ORRELIN_BIND", "127.0.0.1"}});
}

void HubFixture::launchhub(const std::vector<std::string>& extra) {
    // Port 0 lets the system choose a free port, which is why the real one is read from the hub's
    // output below.
    std::vector<std::string> arguments = {"--listen", "127.0.0.1:0"};
    if (std::find(extra.begin(), extra.end(), "--camera") == extra.end()) {
        arguments.insert(arguments.end(),
                         {"--upstream", "127.0.0.1:" + std::to_string(serverport)});
    }
    arguments.insert(arguments.end(), extra.begin(), extra.end());
    hub = std::make_unique<ChildProcess>(
        programundertest("ORRELIN_TEST_HUB", ORRELIN_HUB_PATH), dir.path(),
        std::vector<std::pair<std::string, std::string>>{}, arguments);
    const std::string serving = hub->waitforline("Serving http://127.0.0.1:", kStartSeconds);
    hubport = portafter(serving, "http://127.0.0.1:");
    ASSERT_NE(hubport, 0) << hub->output();
    for (const std::string& argument : extra) {
        if (argument == "--relay") {
            relayport = portafter(hub->waitforline("Relaying", kStartSeconds), "127.0.0.1:");
            ASSERT_NE(relayport, 0) << hub->output();
        }
    }
}

void HubFixture::starthub(const std::vector<std::string>& extra) {
    ASSERT_NO_FATAL_FAILURE(launchhub(extra));
    ASSERT_TRUE(waitforstats("\"state\": \"streaming\"", kStartSeconds)) << hub->output();
    // A bound of 0 still makes one request: streaming must already come with a known picture
    // width.
    ASSERT_FALSE(waitforstats("\"width\": 0", 0)) << hub->output();
}

void HubFixture::startall(const std::vector<std::string>& extra) {
    startserver();
    ASSERT_NO_FATAL_FAILURE(starthub(extra));
    // A picture has come once the snapshot is served.
    for (double waited = 0; waited < kStartSeconds; waited += 0.1) {
        // curl discards the picture and prints just the status code, so the output is compared
        // whole.
        if (run("curl", {"-s", "-o", "/dev/null", "-w", "%{http_code}", url("/snapshot.jpg")})
                .output == "200") {
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    FAIL() << "no picture came\n" << hub->output() << server->output();
}

std::string HubFixture::url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(hubport) + path;
}

std::string HubFixture::wsurl() const {
    return "ws://127.0.0.1:" + std::to_string(hubport) + "/ws";
}

ToolRun HubFixture::run(const std::string& program, const std::vector<std::string>& arguments,
                        double seconds) const {
    ChildProcess child(program, dir.path(), {}, arguments);
    ToolRun result;
    if (child.waitforexit(seconds)) {
        // The status stays -1 both for a program that ran out of time and for one that did not
        // exit by itself, such as by a signal.
        result.status = child.exited() ? child.status() : -1;
    }
    result.output = child.output();
    return result;
}

long long HubFixture::statsvalue(const std::string& group, const std::string& key) const {
    const std::string stats = run("curl", {"-s", url("/stats.json")}, 10).output;
    // A missing group or key, or stats that are no JSON, make Python fail, which becomes -1. An
    // empty `key` prints the group's own value.
    const ToolRun value = run(kPython, {"-c",
                                        "import json, sys\n"
                                        "value = json.load(open(sys.argv[1]))[sys.argv[2]]\n"
                                        "print(value[sys.argv[3]] if sys.argv[3] else value)",
                                        dir.write("stats.json", stats), group, key});
    return value.status == 0 ? std::stoll(value.output) : -1;
}

bool HubFixture::waitforstats(const std::string& text, double seconds,
                              const std::string& path) const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    for (;;) {
        // The text is matched as printed, spaces included, and as a substring: "\"relay\": 1" is
        // also found in "\"relay\": 10".
        if (run("curl", {"-s", url(path)}, 10).output.find(text) != std::string::npos) {
            return true;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

bool HubFixture::readsmjpegparts(int sock, int count, double seconds) const {
    const std::string delimiter = "--orrelinframe\r\n";
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    std::string tail;  // the end of what came so far, where a delimiter may have been cut in two
    int seen = 0;
    while (seen < count) {
        const double left =
            std::chrono::duration<double>(deadline - std::chrono::steady_clock::now()).count();
        if (left <= 0) {
            return false;
        }
        // Short reads let parts be counted as they come, rather than waiting for 4096 bytes on a
        // slow stream.
        const std::vector<uint8_t> got = readexactly(sock, 4096, std::min(left, 0.2));
        tail.append(got.begin(), got.end());
        seen += countoccurrences(tail, delimiter);
        // The delimiter has 16 characters, so 15 are kept: enough to complete one cut in two, too
        // few to hold one already counted.
        const size_t keep = delimiter.size() - 1;
        if (tail.size() > keep) {
            tail.erase(0, tail.size() - keep);
        }
    }
    return true;
}

bool HubFixture::readsmessages(int sock, int count, double seconds) const {
    for (int i = 0; i < count; ++i) {
        // `seconds` bounds each read by itself, so header and payload of every message get the
        // full time.
        const std::vector<uint8_t> head = readexactly(sock, kFrameHeaderSize, seconds);
        if (head.size() != kFrameHeaderSize) {
            return false;
        }
        const FrameHeader header = unpackframeheader(head.data());
        // A keyframe's payload length is the product of its two dimensions; any other message's
        // size includes the header, which is taken off. 64 bits hold the product, and a size below
        // the header's turns negative and is refused before the cast to size_t.
        const int64_t length = header.size == kKeyframeMarker
                                   ? int64_t{header.dim1} * header.dim2
                                   : int64_t{header.size} - kFrameHeaderSize;
        if (length < 0 || readexactly(sock, static_cast<size_t>(length), seconds).size() !=
                              static_cast<size_t>(length)) {
            return false;
        }
    }
    return true;
}

void HubFixture::skipmessages(int sock) const {
    // Use this rather than drain() where readsmessages() follows, as that has to begin at a
    // header.
    while (readsmessages(sock, 1, 1)) {
    }
}

void HubFixture::drain(int sock) const {
    // Ends after 0.2 s without data, possibly in the middle of a part; readsmjpegparts() copes, as
    // it searches for the next delimiter.
    while (!readexactly(sock, 65536, 0.2).empty()) {
    }
}
