# Cross-compiles for 32-bit Windows with Debian's mingw-w64 compilers.

set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86)

# The -posix compilers: their C++ runtime has std::thread and std::mutex, which OpenCV's parallel
# loops and its locks need; the plain ones use the win32 thread model without them.
set(CMAKE_C_COMPILER i686-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER i686-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER i686-w64-mingw32-windres)

# SSE2 arithmetic instead of the x87 unit's, as on 64-bit Linux, so that floating-point results
# match the Linux build's. Every processor that OpenCV's own baseline (SSE2) accepts has it.
set(CMAKE_C_FLAGS_INIT "-msse2 -mfpmath=sse")
set(CMAKE_CXX_FLAGS_INIT "-msse2 -mfpmath=sse")

# Libraries, headers and packages come only from the Windows side: the compiler's own folder and
# the folder of the libraries built for it (ORRELIN_WINDOWS_PREFIX); programs from the build
# machine.
set(ORRELIN_WINDOWS_PREFIX "" CACHE PATH "Folder of the static libraries built for Windows")
set(CMAKE_FIND_ROOT_PATH /usr/i686-w64-mingw32 ${ORRELIN_WINDOWS_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
