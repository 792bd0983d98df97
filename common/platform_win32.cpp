// The Windows half of the platform layer: Windows Sockets 2.2, files, pauses, the performance
// counter and the C runtime's standard output.
#define WIN32_LEAN_AND_MEAN
// In this order: winsock2.h before windows.h, and mstcpip.h after the types of both.
// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <mstcpip.h>
// clang-format on
#include <fcntl.h>
#include <io.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "common/platform.h"
#include "common/platform_sockets.h"

namespace {

constexpr WORD kSocketsVersion = MAKEWORD(2, 2);
constexpr int kSendBufferBytes = 16 * 1024;  // send buffer of an accepted connection

}  // namespace

int setmillisecondoption(Socket sock, int option, unsigned milliseconds) {
    const DWORD value = milliseconds;  // whole milliseconds here, not a timeval
    return setsockopt(sock, SOL_SOCKET, option, reinterpret_cast<const char*>(&value),
                      sizeof value) == 0
               ? 0
               : -1;
}

int waitfor(Socket sock, int milliseconds, bool forwriting) {
    // A set here holds up to FD_SETSIZE sockets whatever their values, so any socket can be
    // watched. A negative time-out is an error by contract, refused here rather than left to
    // what select() makes of it.
    if (sock == kInvalidSocket || milliseconds < 0) {
        return -1;
    }
    fd_set set;
    FD_ZERO(&set);
    FD_SET(sock, &set);
    timeval timeout{};
    timeout.tv_sec = milliseconds / 1000;
    timeout.tv_usec = (milliseconds % 1000) * 1000;
    const int ready =
        select(0, forwriting ? nullptr : &set, forwriting ? &set : nullptr, nullptr, &timeout);
    return ready == SOCKET_ERROR ? -1 : ready;
}

int netstartup() {
    WSADATA data;
    return WSAStartup(kSocketsVersion, &data);
}
int netcleanup() {
    return WSACleanup();
}

// The programs start no others, so whether a socket would be inherited does not matter here;
// the flag that stops it needs Windows 7 SP1, which plain socket() does not.
Socket tcpsocket() {
    return socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
}

int bindipv4(Socket sock, uint32_t host, uint16_t port) {
    const sockaddr_in address = ipv4address(htonl(host), port);
    // SO_REUSEADDR here would let a second program bind the port this server listens on and
    // take its clients. Exclusive use refuses any other bind to the port while it is held.
    const BOOL exclusive = TRUE;
    setsockopt(sock, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&exclusive),
               sizeof exclusive);
    return bind(sock, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 ? 0 : -1;
}

// The one form every Windows takes: on, the idle time and the interval in milliseconds. The
// number of probes is the system's own (10), so the one asked for has no say here.
int setkeepalive(Socket sock, int idleseconds, int intervalseconds, int /*probes*/) {
    tcp_keepalive values{};
    values.onoff = 1;
    values.keepalivetime = static_cast<ULONG>(idleseconds) * 1000;
    values.keepaliveinterval = static_cast<ULONG>(intervalseconds) * 1000;
    DWORD returned = 0;
    return WSAIoctl(sock, SIO_KEEPALIVE_VALS, &values, sizeof values, nullptr, 0, &returned,
                    nullptr, nullptr) == 0
               ? 0
               : -1;
}

Socket acceptconnection(Socket sock, PeerAddress* peer) {
    int length = static_cast<int>(std::min<unsigned>(peer->length, sizeof peer->bytes));
    const Socket connection = accept(sock, reinterpret_cast<sockaddr*>(peer->bytes), &length);
    peer->length = static_cast<unsigned>(length);
    if (connection == kInvalidSocket) {
        return kInvalidSocket;
    }
    // The connection has the listening socket's properties, its time-outs among them, as
    // elsewhere. Windows has no limit on unsent data alone; a small send buffer does the same
    // work: the connection stops counting as writable once that little waits, so a client that
    // stops reading is given up instead of being queued frames for minutes, while a large
    // blocking send still goes out straight from the caller's buffer. Without it the connection
    // still works, so a refusal is passed over.
    const int sendbuffer = kSendBufferBytes;
    setsockopt(connection, SOL_SOCKET, SO_SNDBUF, reinterpret_cast<const char*>(&sendbuffer),
               sizeof sendbuffer);
    return connection;
}

int numericpeername(const PeerAddress& peer, char* host, size_t hostsize, char* service,
                    size_t servicesize) {
    return getnameinfo(reinterpret_cast<const sockaddr*>(peer.bytes), static_cast<int>(peer.length),
                       host, static_cast<DWORD>(hostsize), service, static_cast<DWORD>(servicesize),
                       NI_NUMERICHOST | NI_NUMERICSERV);
}

int shutdownboth(Socket sock) {
    return shutdown(sock, SD_BOTH);
}

// A send to a closed peer fails with an error code here; there is no signal to suppress.
int sendsome(Socket sock, const uint8_t* data, int count) {
    return send(sock, reinterpret_cast<const char*>(data), count, 0);
}

int recvsome(Socket sock, uint8_t* data, int count) {
    return recv(sock, reinterpret_cast<char*>(data), count, 0);
}

void sleepmilliseconds(int milliseconds) {
    Sleep(static_cast<DWORD>(milliseconds));
}

FILE* openregularfile(const char* path) {
    // A directory cannot be opened this way at all; pipes and devices (CON, NUL) open, and are
    // told from files by their type.
    const HANDLE handle = CreateFileA(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                      nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        return nullptr;
    }
    if (GetFileType(handle) != FILE_TYPE_DISK) {
        CloseHandle(handle);
        return nullptr;
    }
    // Binary: text mode would turn CR LF into a newline, which the reader does itself, and would
    // end the file at a Ctrl-Z byte, which it does nowhere else.
    const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(handle), _O_RDONLY | _O_BINARY);
    if (fd < 0) {
        CloseHandle(handle);
        return nullptr;
    }
    FILE* file = _fdopen(fd, "rb");
    if (file == nullptr) {
        _close(fd);  // closes the handle with it
    }
    return file;
}

int64_t counterfrequency() {
    LARGE_INTEGER frequency;
    return QueryPerformanceFrequency(&frequency) ? frequency.QuadPart : 0;
}

int64_t countervalue() {
    LARGE_INTEGER now;
    QueryPerformanceCounter(&now);
    return now.QuadPart;
}

bool displayavailable() {
    return true;  // every Windows session has a desktop to open windows on
}

void widenstdinpipe(int /*bytes*/) {}

int setenvironment(const char* name, const char* value) {
    return _putenv_s(name, value);
}

bool waylandavailable() {
    return false;
}

bool deviceopens(const char* /*path*/) {
    return false;
}

void immediateoutput() {
    // The C runtime has no line buffering (_IOLBF buffers fully), so standard output goes
    // unbuffered: each message is written as it is printed. It stays in text mode, so that each
    // line ends in CR LF, as Windows tools reading a redirected file expect. A pipe whose reader
    // has gone fails the write, and nothing more happens.
    setvbuf(stdout, nullptr, _IONBF, 0);
}

int exitstatus(int status) {
    // The console's processes: this one alone when the console was made for it.
    DWORD processes[2];
    DWORD mode = 0;
    const HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
    if (status == 0 || GetConsoleProcessList(processes, 2) != 1 || !GetConsoleMode(input, &mode) ||
        !GetConsoleMode(GetStdHandle(STD_OUTPUT_HANDLE), &mode)) {
        return status;
    }
    printf("Press Enter to close this window.\n");
    // Keys pressed while the program ran would end the wait before its messages were read.
    FlushConsoleInputBuffer(input);
    SetConsoleMode(input, ENABLE_LINE_INPUT | ENABLE_ECHO_INPUT | ENABLE_PROCESSED_INPUT);
    char line[256];
    DWORD got = 0;
    ReadConsoleA(input, line, sizeof line, &got, nullptr);  // returns once Enter is pressed
    return status;
}
