// One client's stream: capture, choose keyframe or delta, send, and refresh the preview.
#include "server/session.h"

#include <cstdio>
#include <opencv2/highgui.hpp>
#include <opencv2/imgproc.hpp>
#include <string>

#include "common/netutil.h"
#include "common/picture.h"
#include "common/result.h"
#include "server/deltaencoder.h"
#include "server/serverstate.h"
#include "server/stopwatch.h"

namespace {

constexpr int kKeyWaitMs = 40;  // per frame: caps the stream at 25 frames per second
constexpr int kEscapeKey = 27;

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

// Waits until `client` can take data, `timeoutms` per wait. 0 when it can; 1 on a select()
// error (silent), or after "send() timed out.\n" once it has not become writable for as long as
// a send may take.
int waituntilwritable(Socket client, int timeoutms) {
    Stopwatch waiting;
    startstopwatch(waiting);
    for (;;) {
        const int ready = waitwritable(client, timeoutms);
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

// Draws one red text line of the preview with its bottom-left corner at (0, y).
void drawoverlayline(const std::string& text, int y) {
    const OverlayFont& font = server.overlayfont;
    cv::putText(server.detectionimage, text, cv::Point(0, y), font.face, font.scale,
                cv::Scalar(0, 0, 255), font.thickness, font.linetype);
}

// Builds and sends one frame as a keyframe of the session's own. 0, or 1 after the message of
// the encoding or the send that failed.
int sendkeyframe(Socket client) {
    if (!encodejpeg(server.frame, server.jpegparams, server.jpegbuffer)) {
        return kFailure;
    }
    const int size = packkeyframe(server.jpegbuffer, server.sendbuf);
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

// The session's loop, on pictures already made. 0 on Escape, 1 on a failure.
int streamframes(Socket client) {
    Stopwatch sincekeyframe;
    startstopwatch(sincekeyframe);
    for (;;) {
        if (waituntilwritable(client, server.config.timeout) != kSuccess ||
            captureframe(server.capture, server.frame) != kSuccess) {
            return kFailure;
        }
        server.frame.copyTo(server.detectionimage);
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
        drawoverlayline(
            cv::format("Uncompressed size : %d bytes", static_cast<int>(blocksize(server.frame))),
            16);
        server.frame.copyTo(server.previmage);
        cv::imshow(kPreviewWindow, server.detectionimage);
        if ((cv::waitKey(kKeyWaitMs) & 0xFF) == kEscapeKey) {
            return kSuccess;
        }
    }
}

}  // namespace

int streamtoclient(Socket client) {
    int result = kFailure;
    if (copypicture(server.frame, server.previmage) &&
        copypicture(server.frame, server.detectionimage)) {
        result = streamframes(client);
    }
    server.detectionimage.release();
    server.previmage.release();
    return result;
}
