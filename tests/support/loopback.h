// Loopback sockets for the tests: a listener on a free port, connections to it, raw writes, and
// the few socket queries the tests make, the same on every platform.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "common/platform.h"

// A port on 127.0.0.1 that nothing listened on a moment ago.
uint16_t freeport();

// A listening socket on 127.0.0.1 at `port` (0: a free one, stored back into `port`), or
// kInvalidSocket.
Socket listenloopback(uint16_t* port);

// A connection to 127.0.0.1:`port`, or kInvalidSocket.
Socket connectloopback(uint16_t port);

// Accepts one connection on `listener`, waiting at most `seconds`, or kInvalidSocket.
Socket acceptwithin(Socket listener, double seconds);

#ifndef _WIN32
// A listening socket on 127.0.0.1 at a free port, stored into `port`, that answers handshakes but
// takes no connection into its queue before the client sends something: its system holds each
// one half-open, as it holds those it has no room for in a full queue. kInvalidSocket on failure.
// Linux only, like the next routine.
Socket listenwithoutqueueing(uint16_t* port);

// True when this machine holds a connection to 127.0.0.1:`port` half-open: the handshake answered,
// the connection not yet in the listener's queue.
bool halfopento(uint16_t port);
#endif

// A connected pair of loopback TCP sockets and the listener they came from, all closed when it
// goes (kInvalidSocket where a step failed).
struct LoopbackPair {
    LoopbackPair();
    ~LoopbackPair();
    LoopbackPair(const LoopbackPair&) = delete;
    LoopbackPair& operator=(const LoopbackPair&) = delete;

    // Closes the peer's end at once, as a peer that goes away.
    void closepeer();

    Socket listener = kInvalidSocket;
    Socket tested = kInvalidSocket;  // the side under test
    Socket peer = kInvalidSocket;    // the scripted peer
};

// Writes all of `bytes`; false on failure. Never raises SIGPIPE.
bool writeall(Socket sock, const std::vector<uint8_t>& bytes);

// Reads exactly `count` bytes, waiting at most `seconds` in all; fewer on time-out or close.
std::vector<uint8_t> readexactly(Socket sock, size_t count, double seconds);

// Asks for send and receive buffers of about `bytes` each on `sock`.
void shrinkbuffers(Socket sock, int bytes);

// Bytes received on `sock` and not yet read, or -1.
int queuedbytes(Socket sock);

// The send and receive time-outs on `sock` in milliseconds; false when they cannot be read.
bool sockettimeouts(Socket sock, unsigned* sendms, unsigned* recvms);

// True while `sock` names an open socket.
bool isopensocket(Socket sock);

// A handle of this process that is open but names no socket (one end of a pipe), kept open for
// the object's lifetime.
class NonSocket {
  public:
    NonSocket();
    ~NonSocket();
    NonSocket(const NonSocket&) = delete;
    NonSocket& operator=(const NonSocket&) = delete;

    Socket handle() const { return ends_[0]; }

  private:
    Socket ends_[2];
};

// A working directory of its own for one test, its owner's alone, removed with everything in it
// afterwards.
class TempDir {
  public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return path_; }
    // Writes `contents` to the file `name` inside the directory and returns its full path.
    std::string write(const std::string& name, const std::string& contents) const;

  private:
    std::string path_;
};

// Names in a folder of their own that are no regular file: a directory, and a FIFO that nothing
// writes to (POSIX) or a pipe waiting for its client and the NUL device (Windows). Should a
// reader wait in its open of the FIFO, a writer lets it go after 10 seconds, so that a test
// fails on what the reader then does instead of hanging.
class NonFiles {
  public:
    NonFiles();
    ~NonFiles();
    NonFiles(const NonFiles&) = delete;
    NonFiles& operator=(const NonFiles&) = delete;

    const std::vector<std::string>& paths() const { return paths_; }

  private:
    TempDir dir_;
    std::vector<std::string> paths_;
#ifdef _WIN32
    uintptr_t pipe_ = 0;  // the server end of the pipe
#else
    std::atomic<bool> done_{false};
    std::thread release_;  // the writer that lets a waiting reader of the FIFO go
#endif
};
