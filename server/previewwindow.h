// The server's preview window "Detection": opening it and bringing it back once closed; its key
// wait is the programs' shared one (common/keywait.h).
#pragma once

// Opens "Detection" at the top left of the screen, showing nothing yet, and without the toolkit's
// toolbar and status bar, so that the window holds the picture alone. From then on the key wait
// sees every key pressed in it.
void openpreviewwindow();

// True while "Detection" is open and shown; false once the user has closed it.
bool previewwindowvisible();
