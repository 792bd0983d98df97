// The windows' key wait where OpenCV's windows are Win32 windows (Windows).
//
// Key presses stay in the thread's message queue in the order they came, and OpenCV's key poll
// takes them one at a time, so none is lost. OpenCV's own key wait polls the queue once a
// millisecond; here the thread sleeps until a message comes or the wait's time is up.
#include <windows.h>

#include <opencv2/highgui.hpp>

#include "common/keywait.h"
#include "common/platform.h"

void watchkeys() {}

KeyWait waitforkey(int milliseconds) {
    const int64_t frequency = counterfrequency();  // 0 when the counter cannot measure
    const int64_t start = countervalue();
    for (;;) {
        const int key = cv::pollKey();
        if (key != -1) {
            return (key & 0xFF) == kEscapeKey ? KeyWait::kEscape : KeyWait::kOtherKey;
        }
        const int64_t waitedms = frequency > 0 ? (countervalue() - start) * 1000 / frequency : 0;
        const int left = milliseconds - static_cast<int>(waitedms);
        if (left <= 0) {
            return KeyWait::kTimedOut;
        }
        // Wakes for messages that came before this call too, whether or not the poll looked at
        // them. Its time-out is the end of the wait, even when the counter cannot measure.
        if (MsgWaitForMultipleObjectsEx(0, nullptr, static_cast<DWORD>(left), QS_ALLINPUT,
                                        MWMO_INPUTAVAILABLE) == WAIT_TIMEOUT) {
            return KeyWait::kTimedOut;
        }
    }
}
