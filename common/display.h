// Getting the window toolkit ready on machines with and without a display.
#pragma once

// Call before the first window call. When the environment chooses no toolkit platform and no
// display can be opened, switches the toolkit to its offscreen platform, so that windows are
// made but not shown instead of aborting the program, and prints one line saying that the
// window `windowname` is not shown.
void preparewindowtoolkit(const char* windowname);
