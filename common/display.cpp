// Getting OpenCV and its window toolkit ready on machines with and without a display.
#include "common/display.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <opencv2/core.hpp>
#include <opencv2/core/utils/logger.hpp>
#include <string>

#include "common/platform.h"

namespace {

constexpr const char* kPlatformVariable = "QT_QPA_PLATFORM";
constexpr const char* kOffscreen = "offscreen";         // the toolkit platform that shows nothing
constexpr const char* kFramebufferDevice = "/dev/fb0";  // linuxfb's unless its fb= says
constexpr const char* kGraphicsDevice = "/dev/dri/card0";  // where eglfs finds its display

// What the toolkit makes of one platform of QT_QPA_PLATFORM.
enum class Platform {
    kCannotStart,  // aborts the program at the first window call
    kHidden,       // starts, and shows no window
    kShown,        // starts, and shows windows
};

// The value of the option `name` (as in "fb=/dev/fb1") among `arguments` (the ':'-separated
// text after a platform's name), or empty.
std::string platformoption(const std::string& arguments, const std::string& name) {
    const std::string wanted = name + "=";
    size_t start = 0;
    while (start <= arguments.size()) {
        const size_t end = std::min(arguments.find(':', start), arguments.size());
        if (arguments.compare(start, wanted.size(), wanted) == 0) {
            return arguments.substr(start + wanted.size(), end - start - wanted.size());
        }
        start = end + 1;
    }
    return "";
}

// Judges `entry`, one platform name with its arguments ("linuxfb:fb=/dev/fb1").
Platform judgeplatform(const std::string& entry) {
    const size_t colon = entry.find(':');
    std::string name = entry.substr(0, colon);
    for (char& c : name) {
        c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    }
    const std::string arguments = colon == std::string::npos ? "" : entry.substr(colon + 1);
    bool starts = false;
    if (name == kOffscreen || name == "minimal") {
        return Platform::kHidden;
    } else if (name == "vnc") {
        starts = true;  // serves its windows on a port of its own
    } else if (name == "xcb") {
        starts = displayavailable();
    } else if (name.rfind("wayland", 0) == 0) {
        starts = waylandavailable();
    } else if (name == "linuxfb") {
        const std::string device = platformoption(arguments, "fb");
        starts = deviceopens(device.empty() ? kFramebufferDevice : device.c_str());
    } else if (name == "eglfs" || name == "minimalegl") {
        starts = deviceopens(kGraphicsDevice);
    }
    return starts ? Platform::kShown : Platform::kCannotStart;
}

// What the toolkit makes of `chosen`, a list of platforms separated by ';' that it tries in turn.
Platform judgeplatforms(const std::string& chosen) {
    size_t start = 0;
    while (start <= chosen.size()) {
        const size_t end = std::min(chosen.find(';', start), chosen.size());
        const Platform platform = judgeplatform(chosen.substr(start, end - start));
        if (platform != Platform::kCannotStart) {
            return platform;
        }
        start = end + 1;
    }
    return Platform::kCannotStart;
}

}  // namespace

bool preparewindowtoolkit(const char* windowname) {
    const char* chosen = getenv(kPlatformVariable);
    const Platform platform =
        chosen != nullptr && chosen[0] != '\0'
            ? judgeplatforms(chosen)
            : (displayavailable() ? Platform::kShown : Platform::kCannotStart);
    if (platform != Platform::kCannotStart) {
        return platform == Platform::kShown;
    }
    setenvironment(kPlatformVariable, kOffscreen);
    printf("No display available: the %s window is not shown.\n", windowname);
    return false;
}

void prepareimagethreads() {
    if (getenv("OPENCV_FOR_THREADS_NUM") == nullptr) {
        cv::setNumThreads(1);
    }
}

void quietimagelibrary() {
    if (getenv("OPENCV_LOG_LEVEL") == nullptr) {
        cv::utils::logging::setLogLevel(cv::utils::logging::LOG_LEVEL_ERROR);
    }
}
