// The POSIX half of the platform layer: POSIX sockets and files, CLOCK_MONOTONIC and X11.
#include <X11/Xlib.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/platform.h"
#include "common/platform_sockets.h"

namespace {

constexpr int kUnsentLimitBytes = 16 * 1024;  // unsent bytes past which an accepted connection
                                              // no longer counts as writable

}  // namespace

int setmillisecondoption(Socket sock, int option, unsigned milliseconds) {
    timeval value{};
    value.tv_sec = milliseconds / 1000;
    value.tv_usec = (milliseconds % 1000) * 1000;
    return setsockopt(sock, SOL_SOCKET, option, &value, sizeof value) == 0 ? 0 : -1;
}

// poll() rather than select(), which cannot watch a descriptor past FD_SETSIZE (1,024): the hub
// raises its descriptor limit far beyond that.
int waitfor(Socket sock, int milliseconds, bool forwriting) {
    if (sock < 0 || milliseconds < 0) {
        return -1;  // as select() refuses a negative time-out
    }
    pollfd watched{sock, static_cast<short>(forwriting ? POLLOUT : POLLIN), 0};
    const int ready = poll(&watched, 1, milliseconds);
    // A descriptor that is not open fails, as select() and the Winsock half fail it.
    return ready > 0 && (watched.revents & POLLNVAL) != 0 ? -1 : ready;
}

int netstartup() {
    return 0;
}
int netcleanup() {
    return 0;
}

Socket tcpsocket() {
    const int sock = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
    return sock < 0 ? kInvalidSocket : sock;
}

int bindipv4(Socket sock, uint32_t host, uint16_t port) {
    const sockaddr_in address = ipv4address(htonl(host), port);
    // Lets a restarted server bind while its last run's connections linger in TIME_WAIT, as
    // other platforms allow; a port that something listens on is still refused.
    const int reuse = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
    return bind(sock, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 ? 0 : -1;
}

int setkeepalive(Socket sock, int idleseconds, int intervalseconds, int probes) {
    const int on = 1;
    const bool set =
        setsockopt(sock, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) == 0 &&
        setsockopt(sock, IPPROTO_TCP, TCP_KEEPIDLE, &idleseconds, sizeof idleseconds) == 0 &&
        setsockopt(sock, IPPROTO_TCP, TCP_KEEPINTVL, &intervalseconds, sizeof intervalseconds) ==
            0 &&
        setsockopt(sock, IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof probes) == 0;
    return set ? 0 : -1;
}

Socket acceptconnection(Socket sock, PeerAddress* peer) {
    socklen_t length = std::min<socklen_t>(peer->length, sizeof peer->bytes);
    const int connection =
        accept4(sock, reinterpret_cast<sockaddr*>(peer->bytes), &length, SOCK_CLOEXEC);
    peer->length = length;
    if (connection < 0) {
        return kInvalidSocket;
    }
    // The system grows a connection's send buffer to megabytes, so frames for a client that has
    // stopped reading would pile up for a long time before writing blocks and the send time-out
    // can give it up. Holding back all but a little unsent data keeps writability a sign that
    // the client is taking the stream. Without it the connection still works, so a refusal is
    // passed over.
    const int unsentlimit = kUnsentLimitBytes;
    setsockopt(connection, IPPROTO_TCP, TCP_NOTSENT_LOWAT, &unsentlimit, sizeof unsentlimit);
    return connection;
}

int numericpeername(const PeerAddress& peer, char* host, size_t hostsize, char* service,
                    size_t servicesize) {
    return getnameinfo(reinterpret_cast<const sockaddr*>(peer.bytes), peer.length, host, hostsize,
                       service, servicesize, NI_NUMERICHOST | NI_NUMERICSERV);
}

int shutdownboth(Socket sock) {
    return shutdown(sock, SHUT_RDWR);
}
int closesocket(Socket sock) {
    return close(sock);
}

int sendsome(Socket sock, const uint8_t* data, int count) {
    return static_cast<int>(send(sock, data, count, MSG_NOSIGNAL));
}

int recvsome(Socket sock, uint8_t* data, int count) {
    return static_cast<int>(recv(sock, data, count, 0));
}

void sleepmilliseconds(int milliseconds) {
    timespec pause{};
    pause.tv_sec = milliseconds / 1000;
    pause.tv_nsec = static_cast<long>(milliseconds % 1000) * 1000000;
    nanosleep(&pause, nullptr);
}

FILE* openregularfile(const char* path) {
    // Without O_NONBLOCK, opening a FIFO would wait for a writer; on a regular file the flag
    // changes nothing. The type is asked of the opened file, so it cannot change in between.
    const int fd = open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        return nullptr;
    }
    struct stat info {};
    FILE* file = fstat(fd, &info) == 0 && S_ISREG(info.st_mode) ? fdopen(fd, "r") : nullptr;
    if (file == nullptr) {
        close(fd);
    }
    return file;
}

int64_t counterfrequency() {
    return 1000000000;
}

int64_t countervalue() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

bool displayavailable() {
    Display* display = XOpenDisplay(nullptr);
    if (display == nullptr) {
        return false;
    }
    XCloseDisplay(display);
    return true;
}

bool waylandavailable() {
    if (getenv("WAYLAND_SOCKET") != nullptr) {
        return true;  // a connection made for the program by whoever started it
    }
    const char* named = getenv("WAYLAND_DISPLAY");
    const std::string name = named != nullptr && named[0] != '\0' ? named : "wayland-0";
    const char* runtime = getenv("XDG_RUNTIME_DIR");
    if (name[0] != '/' && (runtime == nullptr || runtime[0] == '\0')) {
        return false;
    }
    const std::string path = name[0] == '/' ? name : std::string(runtime) + "/" + name;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path) {
        return false;
    }
    memcpy(address.sun_path, path.c_str(), path.size() + 1);
    const int sock = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (sock < 0) {
        return false;
    }
    const bool connected =
        connect(sock, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    close(sock);
    return connected;
}

bool deviceopens(const char* path) {
    const int fd = open(path, O_RDWR | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    close(fd);
    return true;
}

void widenstdinpipe(int bytes) {
#if defined(F_SETPIPE_SZ)
    struct stat input {};
    if (fstat(STDIN_FILENO, &input) != 0 || !S_ISFIFO(input.st_mode) ||
        fcntl(STDIN_FILENO, F_GETPIPE_SZ) >= bytes) {
        return;
    }
    // Refused beyond the system's limit: then the limit itself, when it can be read.
    if (fcntl(STDIN_FILENO, F_SETPIPE_SZ, bytes) < 0) {
        FILE* limit = fopen("/proc/sys/fs/pipe-max-size", "r");
        int most = 0;
        if (limit != nullptr) {
            if (fscanf(limit, "%d", &most) == 1 && most > 0) {
                fcntl(STDIN_FILENO, F_SETPIPE_SZ, most);
            }
            fclose(limit);
        }
    }
#else
    (void)bytes;
#endif
}

int setenvironment(const char* name, const char* value) {
    return setenv(name, value, 1);
}

void immediateoutput() {
    setvbuf(stdout, nullptr, _IOLBF, 0);
    // A write to a pipe whose reader has gone then fails, and the message is dropped, instead
    // of ending the program by a signal. The sockets need no such help: they send without one.
    signal(SIGPIPE, SIG_IGN);
}

int exitstatus(int status) {
    return status;  // the program's terminal, if any, stays open after it
}
