// One client's stream: capture, choose keyframe or delta, send, and refresh the preview.
#include "server/session.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <opencv2/highgui.hpp>
#include <opencv2/imgproc.hpp>
#include <string>
#include <utility>

#include "common/keywait.h"
#include "common/netutil.h"
#include "common/picture.h"
#include "common/platform.h"
#include "common/result.h"
#include "server/deltaencoder.h"
#include "server/previewwindow.h"
#include "server/serverstate.h"
#include "server/stopwatch.h"

namespace {

constexpr int kKeyWaitMs = 40;  // per frame: caps the stream at 25 frames per second

// Makes `copy` a picture of `frame`'s size and layout holding its pixels. False after "Error
// copying an image.\n" when the memory cannot be had.
bool copypicture(const cv::Mat& frame, cv::Mat& copy) {
    try {
        copy = createpicture(frame.cols, frame.rows);
        frame.copyTo(copy);
        return true;
    } catch (const cv::Exception&) {
        printf("Error copying an image.\n");
        return false;
    }
}

// Waits until `client` can take data, `timeoutms` per wait. A time-out of 0 would make each wait
// a poll, repeated at once, keeping a core busy while the client does not read: it waits instead
// for what is left of the bound below, in one go. 0 when the client can take data; 1 on a
// select() error (silent, a negative time-out included), or after "send() timed out.\n" once it
// has not become writable for as long as a send may take.
int waituntilwritable(Socket client, int timeoutms) {
    Stopwatch waiting;
    startstopwatch(waiting);
    for (;;) {
        const double leftms = kSocketTimeoutMs - elapsedseconds(waiting) * 1000;
        const int waitms = timeoutms != 0 ? timeoutms : std::max(1, static_cast<int>(leftms) + 1);
        const int ready = waitwritable(client, waitms);
        if (ready < 0) {
            return kFailure;
        }
        if (ready > 0) {
            return kSuccess;
        }
        if (elapsedseconds(waiting) * 1000 >= kSocketTimeoutMs) {
            printf("send() timed out.\n");
            return kFailure;
        }
    }
}

// Draws one red text line of the preview with its bottom-left corner at (0, y); nothing when the
// preview is not shown.
void drawoverlayline(const std::string& text, int y) {
    if (!server.previewshown) {
        return;
    }
    const OverlayFont& font = server.overlayfont;
    cv::putText(server.detectionimage, text, cv::Point(0, y), font.face, font.scale,
                cv::Scalar(0, 0, 255), font.thickness, font.linetype);
}

// Builds and sends one frame as a keyframe of the session's own. 0, or 1 after the message of
// the encoding or the send that failed.
int sendkeyframe(Socket client) {
    const int size = encodekeyframe(server.frame, server.jpegparams, server.sendbuf);
    if (size < 0) {
        return kFailure;
    }
    drawoverlayline(cv::format("Periodic complete image : %d bytes", size), 48);
    return sendall(client, server.sendbuf.data(), size);
}

// Builds and sends one frame through the change detector: a delta message, or a keyframe when
// over budget. 0, or 1 after the message of the step that failed.
int senddelta(Socket client) {
    const DeltaSettings settings{server.config.threshold, server.config.method,
                                 server.config.divisor};
    int size = 0;
    if (encodedelta(server.frame, server.previmage, server.detectionimage, settings,
                    server.jpegparams, server.jpegbuffer, server.sendbuf, &size) != kSuccess) {
        return kFailure;
    }
    drawoverlayline(cv::format("Data transmitted : %d bytes", size), 32);
    return sendall(client, server.sendbuf.data(), size);
}

// True when `a` and `b` are pictures of one size with the same pixels.
bool samepixels(const cv::Mat& a, const cv::Mat& b) {
    if (a.size() != b.size() || a.type() != b.type()) {
        return false;
    }
    const size_t rowbytes = a.cols * a.elemSize();
    for (int row = 0; row < a.rows; ++row) {
        if (std::memcmp(a.ptr(row), b.ptr(row), rowbytes) != 0) {
            return false;
        }
    }
    return true;
}

// Finishes the preview of the frame just sent, shows it and waits up to 40 ms for a key; any key
// ends the wait early. True when Escape was among the keys pressed since the last wait. Without a
// display nobody sees the preview: the 40 ms pass without it, so the stream keeps its pace.
bool showpreview() {
    if (!server.previewshown) {
        sleepmilliseconds(kKeyWaitMs);
        return false;
    }
    drawoverlayline(
        cv::format("Uncompressed size : %d bytes", static_cast<int>(blocksize(server.frame))), 16);
    // A user who closed the window gets it back with this frame: the check costs next to nothing
    // beside the drawing, so it is made for every frame.
    if (!previewwindowvisible()) {
        openpreviewwindow();
        server.shownimage.release();
    }
    // A still scene makes the same preview frame after frame; the window keeps showing it, and
    // handing it to the toolkit again would only convert and paint the same pixels once more.
    if (!samepixels(server.detectionimage, server.shownimage)) {
        cv::imshow(kPreviewWindow, server.detectionimage);
        server.detectionimage.copyTo(server.shownimage);
    }
    return waitforkey(kKeyWaitMs) == KeyWait::kEscape;
}

// Captures the next frame into `frame`, the frame before it becoming the reference `previmage`.
// The two pictures trade places, so the capture fills the one that held the older reference,
// where a copy of every frame would cost about as much as the change scan. False after the
// capture's message; the pictures are then traded back, and `frame` keeps the last frame captured.
bool capturenext() {
    std::swap(server.frame, server.previmage);
    if (captureframe(server.capture, server.frame) != kSuccess) {
        std::swap(server.frame, server.previmage);
        return false;
    }
    return true;
}

// The session's loop, on pictures already made (no preview canvas when it is not shown). 0 on
// Escape, 1 on a failure.
int streamframes(Socket client) {
    Stopwatch sincekeyframe;
    startstopwatch(sincekeyframe);
    for (;;) {
        if (waituntilwritable(client, server.config.timeout) != kSuccess || !capturenext()) {
            return kFailure;
        }
        if (server.previewshown) {
            server.frame.copyTo(server.detectionimage);
        }
        const bool periodic = elapsedseconds(sincekeyframe) > server.config.period;
        if (periodic || server.forcekeyframe != 0) {
            server.forcekeyframe = 0;  // cleared even when this keyframe then fails
            if (sendkeyframe(client) != kSuccess) {
                return kFailure;
            }
            startstopwatch(sincekeyframe);
        } else if (senddelta(client) != kSuccess) {
            return kFailure;
        }
        if (showpreview()) {
            return kSuccess;
        }
    }
}

}  // namespace

int streamtoclient(Socket client) {
    // Every client starts from a keyframe: a delta would apply to a picture it never had.
    server.forcekeyframe = 1;
    int result = kFailure;
    if (copypicture(server.frame, server.previmage) &&
        (!server.previewshown || copypicture(server.frame, server.detectionimage))) {
        result = streamframes(client);
    }
    server.shownimage.release();
    server.detectionimage.release();
    server.previmage.release();
    return result;
}
