// A live moving clip for the link measurement: raw 640 x 480 blue-green-red frames on standard
// output, one at the start of every 40 ms slot of the monotonic clock, each stamped with its slot
// (tests/support/framestamp.h). A textured room with camera noise and a ball that crosses it. Ends
// when the reader goes away.
//
//   stampedclip > FIFO    read by: fdsrc ! rawvideoparse width=640 height=480 format=bgr ! ...
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "tests/support/framestamp.h"
#include "tests/support/testclip.h"

namespace {

// Writes all of `picture`'s rows; false once the reader has gone.
bool writeframe(const cv::Mat& picture) {
    for (int y = 0; y < picture.rows; ++y) {
        const char* row = picture.ptr<char>(y);
        for (size_t done = 0, length = picture.cols * picture.elemSize(); done < length;) {
            const ssize_t wrote = write(STDOUT_FILENO, row + done, length - done);
            if (wrote < 0 && errno == EINTR) {
                continue;
            }
            if (wrote <= 0) {
                return false;
            }
            done += static_cast<size_t>(wrote);
        }
    }
    return true;
}

}  // namespace

int main() {
    signal(SIGPIPE, SIG_IGN);  // a reader that leaves ends the clip through write()'s error
    const TestClip clip;
    cv::Mat frame;
    for (uint32_t slot = currentslot() + 1;; slot = std::max(slot + 1, currentslot() + 1)) {
        clip.frame(slot, &frame);  // a late frame skips to a slot still to come
        sleepuntilslot(slot);
        if (!writeframe(frame)) {
            return 0;
        }
    }
}
