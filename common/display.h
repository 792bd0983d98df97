// Getting OpenCV and its window toolkit ready on machines with and without a display.
#pragma once

// Call before the first window call. Judges whether the toolkit platform can start here: the one
// QT_QPA_PLATFORM names (the first of a list separated by ';' that can, as the toolkit tries
// them in turn), or without it the X display. xcb needs an X display that opens, the wayland
// platforms a Wayland compositor that takes a connection, linuxfb a framebuffer device and eglfs
// and minimalegl a graphics device that open for writing; offscreen, minimal and vnc need
// nothing, and a name the toolkit has no platform for never starts. When none can start, which
// would abort the program in its first window call, switches the toolkit to its offscreen
// platform, so that windows are made but not shown, and prints one line saying that the window
// `windowname` is not shown. True when windows can be seen: false on the offscreen and minimal
// platforms, whether chosen here or by the environment (QT_QPA_PLATFORM=offscreen).
bool preparewindowtoolkit(const char* windowname);

// Call first thing in main(). Has OpenCV do its work on the calling thread alone, without its
// pool of worker threads: the programs' per-frame operations are too small to gain from them,
// and waking the workers costs more processor time than they save. OPENCV_FOR_THREADS_NUM, when
// set, keeps OpenCV's own choice, so the pool can still be measured against.
void prepareimagethreads();

// Call first thing in main(). Has OpenCV print its errors alone, not its warnings: those tell of
// what the programs report in their own lines (a camera that does not open, each restart of an
// image sequence that has run out, its own probing of capture backends). OPENCV_LOG_LEVEL, when
// set, keeps the level it names, so that the warnings can still be seen.
void quietimagelibrary();
