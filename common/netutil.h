// Socket utilities both programs share: opening a socket, its time-outs, moving an exact number
// of bytes, and tearing it down. Each routine prints its own failure message and never retries.
#pragma once

#include <cstdint>

#include "common/platform.h"

constexpr unsigned kSocketTimeoutMs = 10000;  // bound on every single send or receive call

// The port of a settings text, converted as atoi converts (leading blanks, an optional sign,
// decimal digits; 0 when there are none), of which the low 16 bits count: "-1" is 65535.
uint16_t portnumber(const char* text);

// Reads a dotted-decimal IPv4 address: exactly four decimal numbers from 0 to 255 joined by dots,
// nothing else, into *address (host byte order). False, *address untouched, for anything else.
bool parseipv4(const char* text, uint32_t* address);

// The first steps of opening either program's socket: start the network library, create a TCP
// socket into *sock (stored whatever it is), set its time-outs. 0: the library is started and
// *sock is open, both for the caller to release. 1: a message has been printed ("WSAStartup()
// failed.\n", "socket() failed.\n" or "setsockettimeouts() failed.\n") and everything this
// routine opened is released again.
int openingsteps(Socket* sock);

// How an opener gives up after one of its steps failed: prints `message`, closes `sock` and
// stops the network library (neither result examined), and returns 1.
int abandonsocket(Socket sock, const char* message);

// How long a silent connection is trusted: after kKeepaliveIdleSeconds without traffic the
// system probes the peer every kKeepaliveIntervalSeconds, and kKeepaliveProbes unanswered probes
// end the connection. A peer that has lost power or its network is found out 30 seconds into its
// silence on Linux; Windows fixes the number of probes at 10, so there it takes about 60 seconds.
// A peer that no longer knows the connection (a server that dropped a client it never accepted)
// answers the first probe with a reset.
constexpr int kKeepaliveIdleSeconds = 10;
constexpr int kKeepaliveIntervalSeconds = 5;
constexpr int kKeepaliveProbes = 4;

// Has the system probe the peer of `sock` when the connection falls silent, as above, so that a
// connection which will never carry data again fails instead of being waited on for good. The
// stream itself stays as it is: the probes carry no data. Without probes the connection still
// works, so a refusal is passed over.
void keepconnectionalive(Socket sock);

// Puts the 10-second send time-out, then the 10-second receive time-out, on `sock`. 0 when both
// are set; 1 after "setsockopt() failed.\n" (a failed send time-out leaves the receive time-out
// unset; a failed receive time-out leaves the send time-out in place).
int setsockettimeouts(Socket sock);

// Sends exactly `count` bytes from `buffer` on `sock`, in place, each call asking for the rest.
// 0: all sent (at once, with no call, when count <= 0). 1: "send() failed.\n" (an error, a
// closed peer or an expired send time-out). 2: "send() timed out.\n" (a call moved nothing).
// After 1 or 2 the bytes already sent are not reported: the connection is to be given up.
int sendall(Socket sock, const uint8_t* buffer, int count);

// Receives exactly `count` bytes on `sock` into `destination`, in place. 0: all received (at
// once, with no call, when count <= 0). 1: "recv() failed.\n" (an error, or 10 seconds without
// data). 2: "recv() timed out.\n" (the peer closed the connection). After 1 or 2 `destination`
// holds whatever arrived before, and the connection is to be given up.
int recvall(Socket sock, uint8_t* destination, int count);

// Shuts `sock` down in both directions ("shutdown() failed.\n" is printed and passed over),
// closes it, then stops the network library. 0 when the close and the stop succeed; 1 after
// "closesocket() failed.\n" (the library is then left started) or, silently, a failed stop.
int closetcpsocket(Socket sock);
