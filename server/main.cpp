// OrrelinSrv's entry: start-up, the listener, and the release of everything on the way out.
#include <cstdio>
#include <new>
#include <opencv2/highgui.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "common/config.h"
#include "common/display.h"
#include "common/keywait.h"
#include "common/picture.h"
#include "common/platform.h"
#include "common/result.h"
#include "common/wire.h"
#include "server/listener.h"
#include "server/previewwindow.h"
#include "server/serverstate.h"

namespace {

// Makes the send buffer, zero-filled: the first frame's imageSize + 7 bytes. False after
// "calloc() failed.\n".
bool makesendbuffer() {
    try {
        server.sendbuf.assign(static_cast<size_t>(blocksize(server.frame)) + kPixelRecordSize, 0);
        return true;
    } catch (const std::bad_alloc&) {
        // Fixed text, whatever allocates: users and scripts know a failed allocation by it.
        printf("calloc() failed.\n");
        return false;
    }
}

// Opens "Detection" at the top left of the screen with the first frame in it, when a display
// can show it; without one no window is made.
void openpreview() {
    if (!server.previewshown) {
        return;
    }
    openpreviewwindow();
    cv::imshow(kPreviewWindow, server.frame);
    waitforkey(10);  // lets the toolkit draw the first frame; a key pressed now is ignored
}

// Closes what openpreview() opened.
void closepreview() {
    if (server.previewshown) {
        cv::destroyWindow(kPreviewWindow);
    }
}

// Start-up, the listener and the release of what start-up acquired. Always gives 1: the server
// stops only when something has failed.
int startserver() {
    loadserverconfig(server.config);
    if (opensource(server.capture, server.config) != kSuccess) {
        return kFailure;
    }
    if (captureframe(server.capture, server.frame) != kSuccess) {
        server.capture.video.release();
        return kFailure;
    }

    server.previewshown = preparewindowtoolkit(kPreviewWindow);
    openpreview();

    server.overlayfont = OverlayFont{cv::FONT_HERSHEY_SIMPLEX, 0.5, 1, cv::LINE_8};
    if (!makesendbuffer()) {
        closepreview();
        server.capture.video.release();
        return kFailure;
    }
    // Quality alone: the JPEG-size budget's shortcut relies on the encoder's shortest stream,
    // which other encoder options (optimised tables, other sampling) would change.
    server.jpegparams = {cv::IMWRITE_JPEG_QUALITY, server.config.quality};

    runserver();

    printf("Error launching the server.\n");
    server.sendbuf.clear();
    server.sendbuf.shrink_to_fit();
    closepreview();
    server.capture.video.release();
    return kFailure;
}

}  // namespace

// Always ends with status 1.
int main() {
    immediateoutput();
    quietimagelibrary();
    prepareimagethreads();
    return exitstatus(startserver());
}
