// The preview's key wait where OpenCV's windows are Win32 windows (Windows).
//
// Key presses stay in the thread's message queue in the order they came, and OpenCV's key poll
// takes them one at a time, so none is lost. OpenCV's own key wait polls the queue once a
// millisecond; here the thread sleeps until a message comes or the wait's time is up.
#include <windows.h>

#include <opencv2/highgui.hpp>

#include "server/previewwindow.h"
#include "server/stopwatch.h"

namespace {

constexpr int kEscapeKey = 27;

}  // namespace

void watchkeys() {}

KeyWait waitforkey(int milliseconds) {
    Stopwatch waited;
    startstopwatch(waited);
    for (;;) {
        const int key = cv::pollKey();
        if (key != -1) {
            return (key & 0xFF) == kEscapeKey ? KeyWait::kEscape : KeyWait::kOtherKey;
        }
        const int left = milliseconds - static_cast<int>(elapsedseconds(waited) * 1000);
        if (left <= 0) {
            return KeyWait::kTimedOut;
        }
        // Wakes for messages that came before this call too, whether or not the poll looked at
        // them. Its time-out is the end of the wait, even when the stopwatch cannot measure.
        if (MsgWaitForMultipleObjectsEx(0, nullptr, static_cast<DWORD>(left), QS_ALLINPUT,
                                        MWMO_INPUTAVAILABLE) == WAIT_TIMEOUT) {
            return KeyWait::kTimedOut;
        }
    }
}
