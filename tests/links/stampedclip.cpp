// A live moving clip for the link measurement: raw 640 x 480 blue-green-red frames on standard
// output, one at the start of every 40 ms slot of the monotonic clock, each stamped with its slot
// (tests/support/framestamp.h). By default a textured room with camera noise and a ball that
// crosses it; another scene of tests/support/testclip.h when named. Ends when the reader goes away.
//
//   stampedclip [SCENE [SHOWN PERIOD]] > FIFO
//       read by: fdsrc ! rawvideoparse width=640 height=480 format=bgr ! ...
//       SCENE: still, noisy, snowy, moving (default) or scripted, whose ball is there from each
//       slot that is a multiple of PERIOD for SHOWN slots (default 25 and 200)
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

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

int main(int argc, char** argv) {
    signal(SIGPIPE, SIG_IGN);  // a reader that leaves ends the clip through write()'s error
    ClipScene scene = ClipScene::kMoving;
    if ((argc != 1 && argc != 2 && argc != 4) || (argc > 1 && !parseclipscene(argv[1], &scene))) {
        std::fprintf(stderr,
                     "usage: stampedclip [still|noisy|snowy|moving|scripted [SHOWN PERIOD]]\n");
        return 2;
    }
    const TestClip clip = argc == 4 ? TestClip(scene, std::strtoul(argv[2], nullptr, 10),
                                               std::strtoul(argv[3], nullptr, 10))
                                    : TestClip(scene);
    cv::Mat frame;
    for (uint32_t slot = currentslot() + 1;; slot = std::max(slot + 1, currentslot() + 1)) {
        clip.frame(slot, &frame);  // a late frame skips to a slot still to come
        sleepuntilslot(slot);
        if (!writeframe(frame)) {
            return 0;
        }
    }
}
