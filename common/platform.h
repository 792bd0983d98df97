// The one place that speaks to the operating system: TCP sockets over IPv4, opening the settings
// file, pauses, the monotonic clock, and whether a display can be reached. Everything above it
// is the same on every platform.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#ifdef _WIN32
using Socket = uintptr_t;                      // the system's socket handle
constexpr Socket kInvalidSocket = ~Socket{0};  // stands for "no socket" in every socket variable
#else
using Socket = int;
constexpr Socket kInvalidSocket = -1;  // stands for "no socket" in every socket variable
#endif

// Starting and stopping the network library (version 2.2 of the system's sockets on Windows;
// elsewhere nothing needs starting and both succeed). 0, or non-zero on failure.
int netstartup();
int netcleanup();

// A new TCP socket over IPv4, or kInvalidSocket.
Socket tcpsocket();

// The send or receive time-out of every single call on `sock`, in milliseconds. 0 or -1.
int setsendtimeout(Socket sock, unsigned milliseconds);
int setrecvtimeout(Socket sock, unsigned milliseconds);

// Every local IPv4 address, for bindipv4().
constexpr uint32_t kAnyAddress = 0;

// Binds `sock` to the local IPv4 `address` (host byte order; kAnyAddress: every local address)
// at `port`, then listens with `backlog`. 0 or -1.
int bindipv4(Socket sock, uint32_t address, uint16_t port);
int listenon(Socket sock, int backlog);

// Waits until `sock` can be read, or written, for at most `milliseconds` (split into whole
// seconds and the remaining microseconds, sign kept). -1 on an error (a negative time-out is
// one), 0 when the time ran out, positive when the socket is ready.
int waitreadable(Socket sock, int milliseconds);
int waitwritable(Socket sock, int milliseconds);

// The address of the peer of an accepted connection, as accept() fills it.
struct PeerAddress {
    unsigned char bytes[128];  // the socket address
    unsigned length;           // its length in bytes: the room in `bytes` before accept(), then
                               // the length accept() reports
};

// Turns on TCP keepalive on `sock`: once nothing has arrived for `idleseconds`, the system
// probes the peer every `intervalseconds` and, after `probes` probes in a row go unanswered or a
// probe is answered by a reset, fails the connection; a wait on it then reports it ready (readable
// and writable) and the next send or receive fails. A live peer's system answers the probes, so
// they never end a working connection, however long it stays silent. Where the platform fixes
// the number of probes, its own number applies. 0 or -1.
int setkeepalive(Socket sock, int idleseconds, int intervalseconds, int probes);

// Accepts the next connection on the listening `sock`, filling `peer`. kInvalidSocket on failure.
// The connection has the send and receive time-outs of `sock`. It counts as writable only while
// little of what was sent on it waits unsent, so a peer that stops reading soon leaves it
// unwritable instead of queueing megabytes.
Socket acceptconnection(Socket sock, PeerAddress* peer);

// The numeric host and port of `peer`, with no name look-up. 0, or non-zero on failure.
int numericpeername(const PeerAddress& peer, char* host, size_t hostsize, char* service,
                    size_t servicesize);

// Connects `sock` to the dotted-decimal IPv4 `address` (converted without a test, as inet_addr
// does) at `port`. Blocks until the system reports the outcome. 0 or -1.
int connectipv4(Socket sock, const char* address, uint16_t port);

// Shuts `sock` down in both directions; closes it. 0 or non-zero.
int shutdownboth(Socket sock);
#ifdef _WIN32
// The system's own routine of this name and contract, declared as the system declares it.
extern "C" __declspec(dllimport) int __stdcall closesocket(Socket sock);
#else
int closesocket(Socket sock);
#endif

// One send or receive call of at most `count` bytes. The number of bytes moved; for a receive 0
// when the peer has closed; -1 on an error, a time-out included. A send to a closed peer is an
// error result and never a signal.
int sendsome(Socket sock, const uint8_t* data, int count);
int recvsome(Socket sock, uint8_t* data, int count);

// Waits `milliseconds` (0 or more), using no processor meanwhile; at least that long, unless the
// system cuts a wait short for a signal.
void sleepmilliseconds(int milliseconds);

// Opens `path` for reading when it names a regular file that can be read; nullptr for anything
// else: missing, unreadable, a directory, a FIFO or pipe, a device. Never waits: a FIFO without a
// writer is refused at once. The bytes come as they are stored on every platform (a CR LF line
// end is for the reader to fold; on Windows no Ctrl-Z ends the file). fclose() the result.
FILE* openregularfile(const char* path);

// The monotonic high-resolution counter: ticks per second, and the current count.
int64_t counterfrequency();
int64_t countervalue();

// True when a display can be opened for windows: an X display on POSIX systems, the desktop
// (always there) on Windows.
bool displayavailable();

// True when a Wayland compositor takes a connection on the socket WAYLAND_DISPLAY names
// (wayland-0 unless it says), in XDG_RUNTIME_DIR unless the name is a path, or one was handed
// over in WAYLAND_SOCKET. Never on Windows.
bool waylandavailable();

// True when the device file `path` opens for reading and writing. Never on Windows.
bool deviceopens(const char* path);

// When standard input is a pipe, widens its buffer to at least `bytes` where the system lets this
// process (on Linux up to /proc/sys/fs/pipe-max-size, 1 MB by default); nothing otherwise, and
// nothing on Windows. A source that writes whole frames into the pipe then writes a frame in one
// go, where 64 kB at a time make writer and reader wake each other a dozen times a frame.
void widenstdinpipe(int bytes);

// Sets the environment variable `name` to `value` for this process and the programs it starts.
// 0, or non-zero on failure.
int setenvironment(const char* name, const char* value);

// Makes every message printed on standard output reach it, a pipe or file included, by the time
// its line is complete. On Windows, which has no line buffering, output is unbuffered: a line may
// arrive in more than one piece, all of it before the call that printed it returns; in text
// mode, as Windows programs write, each newline arrives as CR LF. A standard output that goes
// away (a pipe whose reader has left) ends nothing: what is printed then is dropped. Call
// before the first message.
void immediateoutput();

// Gives back `status`, the program's exit status, for main() to return. On Windows, when the
// status is a failure and the program has its console window to itself, with its input and
// output there (a double click started it, so the window would close as it ends, before its
// last messages can be read), it first prints "Press Enter to close this window." and waits
// for Enter. Started from a command prompt or a script, or elsewhere, it waits for nothing.
int exitstatus(int status);
