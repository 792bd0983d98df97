// OrrelinCli: connects to OrrelinSrv, rebuilds the picture from its frame messages and shows it
// in the window "Client" (when a display can show it) until Escape (exit status 0) or a failure
// (exit status 1).
#include <climits>
#include <cstdio>
#include <opencv2/highgui.hpp>
#include <string>

#include "client/clientstate.h"
#include "client/connection.h"
#include "common/display.h"
#include "common/keywait.h"
#include "common/netutil.h"
#include "common/platform.h"
#include "common/result.h"
#include "common/serverbusy.h"

namespace {

constexpr const char* kWindowName = "Client";
constexpr int kStartupWaitMs = 3000;  // the window shows, still empty, before the client connects
constexpr int kFrameKeyWaitMs = 5;    // key wait after each shown picture
// One wait for data when the settings' time-out is 0. A wait of 0 would return at once and be
// repeated at once, keeping a core busy while nothing comes; blocking until data comes (or for
// 24 days, then again) leaves every step and message as it is.
constexpr int kBlockingWaitMs = INT_MAX;

// True when a display shows "Client"; without one no window is made and nothing is painted.
bool windowshown = false;

// The one teardown of every way out once the window is open: releases what the client holds, in
// reverse order of acquisition, and gives back `status` as the exit status whatever the
// socket's teardown reports.
int endclient(int status) {
    if (client.connsocket != kInvalidSocket) {
        closetcpsocket(client.connsocket);
        client.connsocket = kInvalidSocket;
    }
    std::vector<uint8_t>().swap(client.receiver.keyframebuf);
    std::vector<uint8_t>().swap(client.receiver.recvbuf);
    client.receiver.image.release();
    if (windowshown) {
        cv::destroyWindow(kWindowName);
    }
    return status;
}

// Opens "Client" at the top left of the screen in the configured size when a display can show
// it, then waits the 3 seconds before connecting, in the window's key wait (a key, Escape
// included, only ends the wait early) or, with no window, asleep.
void openwindow() {
    windowshown = preparewindowtoolkit(kWindowName);
    if (!windowshown) {
        sleepmilliseconds(kStartupWaitMs);
        return;
    }
    // Without the toolkit's toolbar and status bar the window holds the picture alone.
    cv::namedWindow(kWindowName, cv::WINDOW_NORMAL | cv::WINDOW_GUI_NORMAL);
    cv::moveWindow(kWindowName, 0, 0);
    cv::resizeWindow(kWindowName, client.config.width, client.config.height);
    watchkeys();
    waitforkey(kStartupWaitMs);
}

// Shows the picture just rebuilt and waits 5 ms for a key. True when Escape was pressed since the
// last wait, whatever keys followed it.
// Without a window nobody sees the picture: the 5 ms pass asleep, so the stream is read at the
// same pace, and the conversion and painting the window would cost are not paid.
bool showpicture() {
    if (!windowshown) {
        sleepmilliseconds(kFrameKeyWaitMs);
        return false;
    }
    cv::imshow(kWindowName, client.receiver.image);
    return waitforkey(kFrameKeyWaitMs) == KeyWait::kEscape;
}

// Start-up, the main loop and the teardown. 0 after Escape, 1 after a failure.
int runclient() {
    loadclientconfig(client.config);
    // The picture comes before the window, so that a size no picture may have is refused before
    // the toolkit makes a window of it: 30000 x 30000 would take gigabytes first.
    if (makepicture(client.config.width, client.config.height, &client.receiver.image) !=
        kSuccess) {
        return kFailure;
    }

    openwindow();

    // "calloc() failed." is a fixed text, whatever allocates: users and scripts know it.
    if (makerecvbuf(client.receiver.image, "calloc() failed.\n", &client.receiver.recvbuf) !=
            kSuccess ||
        opentcpclient(client.config, &client.connsocket) != kSuccess) {
        return endclient(kFailure);
    }

    // Queued behind the server's current client, the connection hears nothing until its turn.
    const std::string address =
        std::string(client.config.address) + ":" + std::to_string(portnumber(client.config.port));
    if (noticebusyserver(client.connsocket, address) < 0) {
        return endclient(kFailure);
    }
    const int waitms = client.config.timeout == 0 ? kBlockingWaitMs : client.config.timeout;
    for (;;) {
        const int ready = waitreadable(client.connsocket, waitms);
        if (ready < 0) {
            return endclient(kFailure);
        }
        if (ready == 0) {
            continue;  // nothing yet: wait again, without polling the window
        }
        if (receiveframe(client.connsocket, client.receiver) != kSuccess) {
            return endclient(kFailure);
        }
        if (showpicture()) {
            return endclient(kSuccess);
        }
    }
}

}  // namespace

int main() {
    immediateoutput();
    quietimagelibrary();
    prepareimagethreads();
    return exitstatus(runclient());
}
