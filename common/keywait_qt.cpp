// The windows' key wait where OpenCV's windows are Qt widgets (Linux).
//
// OpenCV's own key wait keeps only the last key of those the toolkit hands on in one go, so an
// Escape followed quickly by another key was lost; and it polls the toolkit once a millisecond.
// Here a filter on the application sees every key press as it is delivered, and the wait blocks
// in the toolkit's event loop until an event or its deadline comes.
#include <QCoreApplication>
#include <QEvent>
#include <QEventLoop>
#include <QKeyEvent>
#include <QObject>
#include <QTimer>
#include <opencv2/highgui.hpp>

#include "common/keywait.h"

namespace {

// Notes the key presses of every window of the program since the last wait.
class KeyWatch : public QObject {
  public:
    bool pressed = false;  // any key
    bool escape = false;   // Escape among them

    // Notes a key press and lets the event go on to its window unchanged.
    bool eventFilter(QObject* receiver, QEvent* event) override {
        if (event->type() == QEvent::KeyPress) {
            pressed = true;
            escape = escape || static_cast<QKeyEvent*>(event)->key() == Qt::Key_Escape;
        }
        return QObject::eventFilter(receiver, event);
    }
};

KeyWatch* watch = nullptr;   // made once, lives as long as the application object
QTimer* deadline = nullptr;  // wakes the event loop when a wait's time is up

}  // namespace

void watchkeys() {
    QCoreApplication* application = QCoreApplication::instance();
    if (watch != nullptr || application == nullptr) {
        return;
    }
    watch = new KeyWatch;
    deadline = new QTimer(watch);
    deadline->setSingleShot(true);
    deadline->setTimerType(Qt::PreciseTimer);
    application->installEventFilter(watch);
}

KeyWait waitforkey(int milliseconds) {
    if (watch == nullptr) {
        // No application object to watch (an OpenCV whose windows are not Qt's): its own wait.
        const int key = cv::waitKey(milliseconds);
        return key == -1                    ? KeyWait::kTimedOut
               : (key & 0xFF) == kEscapeKey ? KeyWait::kEscape
                                            : KeyWait::kOtherKey;
    }
    deadline->start(milliseconds);
    // Each round handles what has come, or sleeps until something does; the timer is one such
    // thing, and a single-shot timer that has fired is no longer active. QEventLoop::exec() is not
    // used: after the last window closes, the toolkit asks the application to quit, and from then
    // on every exec() would return at once.
    while (!watch->pressed && deadline->isActive()) {
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
    }
    deadline->stop();
    const KeyWait result = watch->escape    ? KeyWait::kEscape
                           : watch->pressed ? KeyWait::kOtherKey
                                            : KeyWait::kTimedOut;
    watch->pressed = false;
    watch->escape = false;
    return result;
}
