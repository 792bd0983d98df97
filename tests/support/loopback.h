// Loopback sockets for the tests: a listener on a free port, connections to it, and raw writes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// A port on 127.0.0.1 that nothing listened on a moment ago.
uint16_t freeport();

// A listening socket on 127.0.0.1 at `port` (0: a free one, stored back into `port`), or -1.
int listenloopback(uint16_t* port);

// A connection to 127.0.0.1:`port`, or -1.
int connectloopback(uint16_t port);

// Accepts one connection on `listener`, waiting at most `seconds`, or -1.
int acceptwithin(int listener, double seconds);

// A listening socket on 127.0.0.1 at a free port, stored into `port`, that answers handshakes but
// takes no connection into its queue before the client sends something: its system holds each
// one half-open, as it holds those it has no room for in a full queue. -1 on failure.
int listenwithoutqueueing(uint16_t* port);

// True when this machine holds a connection to 127.0.0.1:`port` half-open: the handshake answered,
// the connection not yet in the listener's queue.
bool halfopento(uint16_t port);

// Writes all of `bytes`; false on failure. Never raises SIGPIPE.
bool writeall(int sock, const std::vector<uint8_t>& bytes);

// Reads exactly `count` bytes, waiting at most `seconds` in all; fewer on time-out or close.
std::vector<uint8_t> readexactly(int sock, size_t count, double seconds);

// A working directory of its own for one test, removed with everything in it afterwards.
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
