// The server's preview window "Detection": opening it, bringing it back once closed, and its key
// wait.
#pragma once

// What ended a key wait.
enum class KeyWait {
    kTimedOut,  // the whole wait passed without a key
    kOtherKey,  // a key other than Escape was pressed
    kEscape,    // Escape was pressed, whatever other keys came with it
};

// Opens "Detection" at the top left of the screen, showing nothing yet, and without the toolkit's
// toolbar and status bar, so that the window holds the picture alone. From then on the key wait
// sees every key pressed in it.
void openpreviewwindow();

// True while "Detection" is open and shown; false once the user has closed it.
bool previewwindowvisible();

// Handles the window's events for up to `milliseconds`, ending early when a key is pressed in it.
// Blocks in between rather than polling. Escape counts when it came since the last wait, even
// when other keys followed it before the toolkit handed any of them on.
KeyWait waitforkey(int milliseconds);

// The toolkit's half (previewwindow_qt.cpp, previewwindow_win32.cpp), for openpreviewwindow():
// starts watching the keys pressed in the program's windows, once per run however often it is
// called. Call after the window is made.
void watchkeys();
