// Loopback sockets and working directories for the tests.
#include "tests/support/loopback.h"

#ifdef _WIN32
#define WIN32_LEAN_AND_MEAN
#include <winsock2.h>
#include <ws2tcpip.h>
// winsock2.h first: it must come before windows.h.
#include <windows.h>
#else
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <stdexcept>

namespace {

// The network library is started once for the whole test process and left started.
void startnetwork() {
    static const int started = netstartup();
    if (started != 0) {
        throw std::runtime_error("the network library does not start");
    }
}

sockaddr_in loopbackaddress(uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    return address;
}

Socket newsocket() {
    startnetwork();
#ifdef _WIN32
    return socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
#else
    return socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
#endif
}

// Waits at most `seconds` for `sock` to be readable. True when it is.
bool readablewithin(Socket sock, double seconds) {
    pollfd wanted{};
    wanted.fd = sock;
    wanted.events = POLLIN;
#ifdef _WIN32
    return WSAPoll(&wanted, 1, static_cast<int>(seconds * 1000)) > 0;
#else
    return poll(&wanted, 1, static_cast<int>(seconds * 1000)) > 0;
#endif
}

double nowseconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace

Socket listenloopback(uint16_t* port) {
    const Socket sock = newsocket();
    sockaddr_in address = loopbackaddress(*port);
    socklen_t length = sizeof address;
    if (sock == kInvalidSocket || bind(sock, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        listen(sock, 8) != 0 ||
        getsockname(sock, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        if (sock != kInvalidSocket) {
            closesocket(sock);
        }
        return kInvalidSocket;
    }
    *port = ntohs(address.sin_port);
    return sock;
}

uint16_t freeport() {
    // Below the systems' ranges of ephemeral ports (Linux 32768-60999, Windows 49152-65535): a
    // port the kernel picked would be free now but could be given as the local end of any
    // connection a parallel test makes before the program under test binds it.
    constexpr int kLowest = 20000;
    constexpr int kHighest = 32767;
    static std::mt19937 random(std::random_device{}());
    std::uniform_int_distribution<int> pick(kLowest, kHighest);
    for (int attempt = 0; attempt < 100; ++attempt) {
        uint16_t port = static_cast<uint16_t>(pick(random));
        const Socket sock = listenloopback(&port);
        if (sock != kInvalidSocket) {
            closesocket(sock);
            return port;
        }
    }
    throw std::runtime_error("no free loopback port");
}

Socket connectloopback(uint16_t port) {
    const Socket sock = newsocket();
    const sockaddr_in address = loopbackaddress(port);
    if (sock != kInvalidSocket &&
        connect(sock, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
        return sock;
    }
    if (sock != kInvalidSocket) {
        closesocket(sock);
    }
    return kInvalidSocket;
}

Socket acceptwithin(Socket listener, double seconds) {
    if (!readablewithin(listener, seconds)) {
        return kInvalidSocket;
    }
#ifdef _WIN32
    return accept(listener, nullptr, nullptr);
#else
    return accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
#endif
}

#ifndef _WIN32
Socket listenwithoutqueueing(uint16_t* port) {
    *port = 0;
    const Socket sock = listenloopback(port);
    const int seconds = 600;  // longer than any test waits
    if (sock != kInvalidSocket &&
        setsockopt(sock, IPPROTO_TCP, TCP_DEFER_ACCEPT, &seconds, sizeof seconds) != 0) {
        closesocket(sock);
        return kInvalidSocket;
    }
    return sock;
}

bool halfopento(uint16_t port) {
    // Each line: slot, local address:port and remote address:port in hexadecimal, state, ...
    std::ifstream table("/proc/net/tcp");
    std::string line;
    std::getline(table, line);  // the column names
    char local[16];
    snprintf(local, sizeof local, "0100007F:%04X", port);
    for (std::string slot, from, to, state; table >> slot >> from >> to >> state;) {
        if (from == local && state == "03") {  // SYN_RECV
            return true;
        }
        std::getline(table, line);
    }
    return false;
}

#endif

LoopbackPair::LoopbackPair() {
    uint16_t port = 0;
    listener = listenloopback(&port);
    tested = connectloopback(port);
    peer = acceptwithin(listener, 5);
}

LoopbackPair::~LoopbackPair() {
    for (Socket sock : {tested, peer, listener}) {
        if (sock != kInvalidSocket) {
            closesocket(sock);
        }
    }
}

void LoopbackPair::closepeer() {
    closesocket(peer);
    peer = kInvalidSocket;
}

bool writeall(Socket sock, const std::vector<uint8_t>& bytes) {
    for (size_t sent = 0; sent < bytes.size();) {
        const int result =
            sendsome(sock, bytes.data() + sent, static_cast<int>(bytes.size() - sent));
        if (result <= 0) {
            return false;
        }
        sent += static_cast<size_t>(result);
    }
    return true;
}

std::vector<uint8_t> readexactly(Socket sock, size_t count, double seconds) {
    std::vector<uint8_t> bytes(count);
    size_t got = 0;
    const double deadline = nowseconds() + seconds;
    while (got < count) {
        const double left = deadline - nowseconds();
        if (left <= 0 || !readablewithin(sock, left + 0.001)) {
            break;
        }
        const int result = recvsome(sock, bytes.data() + got, static_cast<int>(count - got));
        if (result <= 0) {
            break;
        }
        got += static_cast<size_t>(result);
    }
    bytes.resize(got);
    return bytes;
}

void shrinkbuffers(Socket sock, int bytes) {
    for (int option : {SO_SNDBUF, SO_RCVBUF}) {
        setsockopt(sock, SOL_SOCKET, option, reinterpret_cast<const char*>(&bytes), sizeof bytes);
    }
}

int queuedbytes(Socket sock) {
#ifdef _WIN32
    u_long queued = 0;
    return ioctlsocket(sock, FIONREAD, &queued) == 0 ? static_cast<int>(queued) : -1;
#else
    int queued = 0;
    return ioctl(sock, FIONREAD, &queued) == 0 ? queued : -1;
#endif
}

bool sockettimeouts(Socket sock, unsigned* sendms, unsigned* recvms) {
    for (auto [option, milliseconds] : {std::pair{SO_SNDTIMEO, sendms}, {SO_RCVTIMEO, recvms}}) {
#ifdef _WIN32
        DWORD value = 0;  // milliseconds here
#else
        timeval value{};
#endif
        socklen_t length = sizeof value;
        if (getsockopt(sock, SOL_SOCKET, option, reinterpret_cast<char*>(&value), &length) != 0) {
            return false;
        }
#ifdef _WIN32
        *milliseconds = value;
#else
        if (value.tv_usec % 1000 != 0) {
            return false;  // not a whole number of milliseconds
        }
        *milliseconds = static_cast<unsigned>(value.tv_sec * 1000 + value.tv_usec / 1000);
#endif
    }
    return true;
}

bool isopensocket(Socket sock) {
    int type = 0;
    socklen_t length = sizeof type;
    return getsockopt(sock, SOL_SOCKET, SO_TYPE, reinterpret_cast<char*>(&type), &length) == 0;
}

NonSocket::NonSocket() {
    startnetwork();  // so that a socket call on the handle fails for the handle alone
#ifdef _WIN32
    HANDLE read = nullptr, write = nullptr;
    if (!CreatePipe(&read, &write, nullptr, 0)) {
        throw std::runtime_error("CreatePipe() failed");
    }
    ends_[0] = reinterpret_cast<Socket>(read);
    ends_[1] = reinterpret_cast<Socket>(write);
#else
    if (pipe(ends_) != 0) {
        throw std::runtime_error("pipe() failed");
    }
#endif
}

NonSocket::~NonSocket() {
    for (Socket end : ends_) {
#ifdef _WIN32
        CloseHandle(reinterpret_cast<HANDLE>(end));
#else
        close(end);
#endif
    }
}

TempDir::TempDir() {
    std::random_device random;
    const std::filesystem::path base = std::filesystem::temp_directory_path();
    for (int attempt = 0; attempt < 100; ++attempt) {
        const std::filesystem::path candidate = base / ("orrelin-" + std::to_string(random()));
        if (std::filesystem::create_directory(candidate)) {
            // The owner's alone, as mkdtemp() makes it: a runtime folder must be.
            std::filesystem::permissions(candidate, std::filesystem::perms::owner_all);
            path_ = candidate.string();
            return;
        }
    }
    throw std::runtime_error("no working directory of its own could be made");
}

TempDir::~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

std::string TempDir::write(const std::string& name, const std::string& contents) const {
    const std::string full = path_ + "/" + name;
    std::ofstream(full, std::ios::binary) << contents;
    return full;
}

NonFiles::NonFiles() {
    paths_.push_back(dir_.path() + "/directory");
    std::filesystem::create_directory(paths_.back());
#ifdef _WIN32
    const std::string pipe = "\\\\.\\pipe\\orrelin-" + std::to_string(GetCurrentProcessId());
    const HANDLE server = CreateNamedPipeA(pipe.c_str(), PIPE_ACCESS_OUTBOUND, PIPE_TYPE_BYTE,
                                           PIPE_UNLIMITED_INSTANCES, 0, 0, 0, nullptr);
    if (server == INVALID_HANDLE_VALUE) {
        throw std::runtime_error("CreateNamedPipe() failed");
    }
    pipe_ = reinterpret_cast<uintptr_t>(server);
    paths_.push_back(pipe);
    paths_.push_back("NUL");
#else
    const std::string fifo = dir_.path() + "/fifo";
    if (mkfifo(fifo.c_str(), 0644) != 0) {
        throw std::runtime_error("mkfifo() failed");
    }
    paths_.push_back(fifo);
    release_ = std::thread([this, fifo] {
        for (int waited = 0; waited < 200 && !done_; ++waited) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        while (!done_) {
            const int writer = open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
            if (writer >= 0) {
                close(writer);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    });
#endif
}

NonFiles::~NonFiles() {
#ifdef _WIN32
    CloseHandle(reinterpret_cast<HANDLE>(pipe_));
#else
    done_ = true;
    release_.join();
#endif
}
