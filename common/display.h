// Getting OpenCV and its window toolkit ready on machines with and without a display.
#pragma once

// Call before the first window call. When the environment chooses no toolkit platform and no
// display can be opened, switches the toolkit to its offscreen platform, so that windows are
// made but not shown instead of aborting the program, and prints one line saying that the
// window `windowname` is not shown. True when windows can be seen: false on the offscreen
// platform, whether chosen here or by the environment (QT_QPA_PLATFORM=offscreen).
bool preparewindowtoolkit(const char* windowname);

// Call first thing in main(). Has OpenCV do its work on the calling thread alone, without its
// pool of worker threads: the programs' per-frame operations are too small to gain from them,
// and waking the workers costs more processor time than they save. OPENCV_FOR_THREADS_NUM, when
// set, keeps OpenCV's own choice, so the pool can still be measured against.
void prepareimagethreads();
