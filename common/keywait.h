// The key wait of the programs' windows, which counts every Escape: the server's "Detection" and
// the client's "Client".
#pragma once

constexpr int kEscapeKey = 27;  // the low byte of OpenCV's code for Escape

// What ended a key wait.
enum class KeyWait {
    kTimedOut,  // the whole wait passed without a key
    kOtherKey,  // a key other than Escape was pressed
    kEscape,    // Escape was pressed, whatever other keys came with it
};

// The toolkit's half (keywait_qt.cpp, keywait_win32.cpp): starts watching the keys pressed in
// the program's windows, once per run however often it is called. Call after the first window
// is made; from then on the key wait sees every key pressed in any of them.
void watchkeys();

// Handles the windows' events for up to `milliseconds`, ending early when a key is pressed in
// one. Blocks in between rather than polling. Escape counts when it came since the last wait,
// even when other keys followed it before the toolkit handed any of them on.
KeyWait waitforkey(int milliseconds);
