// Getting OpenCV and its window toolkit ready on machines with and without a display.
#include "common/display.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <opencv2/core.hpp>

#include "common/platform.h"

namespace {

constexpr const char* kPlatformVariable = "QT_QPA_PLATFORM";
constexpr const char* kOffscreen = "offscreen";  // the toolkit platform that shows nothing

}  // namespace

bool preparewindowtoolkit(const char* windowname) {
    const char* chosen = getenv(kPlatformVariable);
    if (chosen != nullptr && chosen[0] != '\0') {
        return strcmp(chosen, kOffscreen) != 0;
    }
    if (displayavailable()) {
        return true;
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
