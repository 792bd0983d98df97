// A virtual X display of one test's own, and the X client commands that work its windows.
#include "tests/e2e/xsession.h"

#include <X11/Xlib.h>
#include <signal.h>
#include <unistd.h>

#include <cctype>
#include <opencv2/imgcodecs.hpp>
#include <sstream>
#include <stdexcept>

namespace {

// Bounds for a loaded 2-core machine running the sanitizer build.
constexpr double kStartSeconds = 60;            // bound on Xvfb coming up
constexpr double kCommandSeconds = 60;          // bound on one command
constexpr double kMoveSeconds = 30;             // bound on a window reaching its new place
constexpr const char* kScreen = "1600x800x24";  // room for two 642 x 480 windows side by side

// True when `line` is a display number: digits only.
bool isdisplaynumber(const std::string& line) {
    if (line.empty()) {
        return false;
    }
    for (char c : line) {
        if (!isdigit(static_cast<unsigned char>(c))) {
            return false;
        }
    }
    return true;
}

// The value of `key` in the KEY=value lines of `shell`, or -1 when it is not there.
int shellvalue(const std::string& shell, const std::string& key) {
    std::istringstream lines(shell);
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind(key + "=", 0) == 0) {
            return std::stoi(line.substr(key.size() + 1));
        }
    }
    return -1;
}

}  // namespace

VirtualDisplay::VirtualDisplay() {
    // With -displayfd Xvfb takes the first display number nobody holds and writes it, on a line
    // of its own, to standard output once it accepts clients.
    server_ = std::make_unique<ChildProcess>(
        "Xvfb", workdir_.path(), std::vector<std::pair<std::string, std::string>>{},
        std::vector<std::string>{"-displayfd", "1", "-screen", "0", kScreen, "-nolisten", "tcp"});
    for (int lines = 1; server_->waitforoutput("\n", kStartSeconds, lines); ++lines) {
        std::istringstream output(server_->output());
        std::string line;
        for (int at = 0; at < lines; ++at) {
            std::getline(output, line);
        }
        if (isdisplaynumber(line)) {
            name_ = ":" + line;
            return;
        }
    }
    throw std::runtime_error("Xvfb did not start: " + server_->output());
}

VirtualDisplay::~VirtualDisplay() {
    server_->sendsignal(SIGTERM);
    server_->waitforexit(kCommandSeconds);
}

bool VirtualDisplay::run(const std::string& command, const std::vector<std::string>& arguments,
                         std::string* output) const {
    ChildProcess process(command, workdir_.path(), {{"DISPLAY", name_}}, arguments);
    const bool ended = process.waitforexit(kCommandSeconds);
    if (output != nullptr) {
        *output = process.output();
    }
    return ended && process.exited() && process.status() == 0;
}

std::string VirtualDisplay::findwindow(const std::string& title, double seconds) const {
    // --sync waits until such a window exists; the bound on the wait is ours.
    ChildProcess search("xdotool", workdir_.path(), {{"DISPLAY", name_}},
                        {"search", "--sync", "--name", "^" + title + "$"});
    if (!search.waitforexit(seconds) || !search.exited() || search.status() != 0) {
        return "";
    }
    std::istringstream ids(search.output());
    std::string first;
    std::getline(ids, first);
    return first;
}

bool VirtualDisplay::movewindow(const std::string& window, int x, int y) const {
    if (!run("xdotool", {"windowmove", window, std::to_string(x), std::to_string(y)})) {
        return false;
    }
    for (int tries = 0; tries < kMoveSeconds * 20; ++tries) {
        std::string geometry;
        if (!run("xdotool", {"getwindowgeometry", "--shell", window}, &geometry)) {
            return false;
        }
        if (shellvalue(geometry, "X") == x && shellvalue(geometry, "Y") == y) {
            return true;
        }
        usleep(50000);
    }
    return false;
}

bool VirtualDisplay::presskey(const std::string& window, const std::string& key) const {
    return run("xdotool", {"key", "--window", window, key});
}

bool VirtualDisplay::presskeys(const std::string& window, const std::vector<std::string>& keys,
                               int delayms) const {
    std::vector<std::string> arguments{"key", "--delay", std::to_string(delayms), "--window",
                                       window};
    arguments.insert(arguments.end(), keys.begin(), keys.end());
    return run("xdotool", arguments);
}

bool VirtualDisplay::closewindow(const std::string& window) const {
    Display* x = XOpenDisplay(name_.c_str());
    if (x == nullptr) {
        return false;
    }
    XEvent request{};
    request.xclient.type = ClientMessage;
    request.xclient.window = std::stoul(window);
    request.xclient.message_type = XInternAtom(x, "WM_PROTOCOLS", False);
    request.xclient.format = 32;
    request.xclient.data.l[0] = static_cast<long>(XInternAtom(x, "WM_DELETE_WINDOW", False));
    request.xclient.data.l[1] = CurrentTime;
    const bool sent = XSendEvent(x, request.xclient.window, False, NoEventMask, &request) != 0;
    XSync(x, False);
    XCloseDisplay(x);
    return sent;
}

cv::Mat VirtualDisplay::screenshot(const std::string& window) const {
    const std::string path = workdir_.path() + "/" + window + ".png";
    if (!run("import", {"-silent", "-window", window, path})) {
        return cv::Mat();
    }
    return cv::imread(path, cv::IMREAD_COLOR);
}
