// Inside the platform layer: what its two halves (platform_posix.cpp, platform_win32.cpp) give
// the socket routines written once for both (platform_sockets.cpp), and the address they share.
#pragma once

#ifdef _WIN32
#include <winsock2.h>
#else
#include <netinet/in.h>
#endif

#include "common/platform.h"

// Each half's: sets the time-out `option` (SO_SNDTIMEO or SO_RCVTIMEO) of every single call on
// `sock` to `milliseconds`, in the form its system takes. 0 or -1.
int setmillisecondoption(Socket sock, int option, unsigned milliseconds);

// Each half's: waitreadable() when `forwriting` is false, else waitwritable().
int waitfor(Socket sock, int milliseconds, bool forwriting);

// The IPv4 socket address of `address` (network byte order) at `port` (host byte order), every
// other field zero.
sockaddr_in ipv4address(uint32_t address, uint16_t port);
