// Getting the window toolkit ready on machines with and without a display.
#include "common/display.h"

#include <cstdio>
#include <cstdlib>

#include "common/platform.h"

void preparewindowtoolkit(const char* windowname) {
    const char* chosen = getenv("QT_QPA_PLATFORM");
    if ((chosen != nullptr && chosen[0] != '\0') || displayavailable()) {
        return;
    }
    setenvironment("QT_QPA_PLATFORM", "offscreen");
    printf("No display available: the %s window is not shown.\n", windowname);
}
