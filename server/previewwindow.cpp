// The preview window's part that any window toolkit under OpenCV shares.
#include "server/previewwindow.h"

#include <opencv2/highgui.hpp>

#include "common/keywait.h"
#include "server/serverstate.h"

void openpreviewwindow() {
    cv::namedWindow(kPreviewWindow, cv::WINDOW_AUTOSIZE | cv::WINDOW_GUI_NORMAL);
    cv::moveWindow(kPreviewWindow, 0, 0);
    watchkeys();
}

bool previewwindowvisible() {
    try {
        return cv::getWindowProperty(kPreviewWindow, cv::WND_PROP_VISIBLE) > 0;
    } catch (const cv::Exception&) {
        return false;  // the toolkit refuses the question once its last window has gone
    }
}
