// Loopback sockets and working directories for the tests.
#include "tests/support/loopback.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace {

sockaddr_in loopbackaddress(uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    return address;
}

double nowseconds() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec + now.tv_nsec / 1e9;
}

}  // namespace

int listenloopback(uint16_t* port) {
    const int sock = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = loopbackaddress(*port);
    socklen_t length = sizeof address;
    if (sock < 0 || bind(sock, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        listen(sock, 8) != 0 ||
        getsockname(sock, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        if (sock >= 0) {
            close(sock);
        }
        return -1;
    }
    *port = ntohs(address.sin_port);
    return sock;
}

uint16_t freeport() {
    uint16_t port = 0;
    const int sock = listenloopback(&port);
    if (sock < 0) {
        throw std::runtime_error("no free loopback port");
    }
    close(sock);
    return port;
}

int connectloopback(uint16_t port) {
    const int sock = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_in address = loopbackaddress(port);
    if (sock >= 0 &&
        connect(sock, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
        return sock;
    }
    if (sock >= 0) {
        close(sock);
    }
    return -1;
}

int acceptwithin(int listener, double seconds) {
    pollfd wanted{listener, POLLIN, 0};
    if (poll(&wanted, 1, static_cast<int>(seconds * 1000)) <= 0) {
        return -1;
    }
    return accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
}

bool dropsilently(int sock) {
    // In repair mode a socket is closed without a segment being sent: a saved connection is
    // meant to live on elsewhere.
    const int on = 1;
    if (setsockopt(sock, IPPROTO_TCP, TCP_REPAIR, &on, sizeof on) != 0) {
        return false;
    }
    close(sock);
    return true;
}

bool writeall(int sock, const std::vector<uint8_t>& bytes) {
    for (size_t sent = 0; sent < bytes.size();) {
        const ssize_t result = send(sock, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (result <= 0) {
            return false;
        }
        sent += static_cast<size_t>(result);
    }
    return true;
}

std::vector<uint8_t> readexactly(int sock, size_t count, double seconds) {
    std::vector<uint8_t> bytes(count);
    size_t got = 0;
    const double deadline = nowseconds() + seconds;
    while (got < count) {
        const double left = deadline - nowseconds();
        pollfd wanted{sock, POLLIN, 0};
        if (left <= 0 || poll(&wanted, 1, static_cast<int>(left * 1000) + 1) <= 0) {
            break;
        }
        const ssize_t result = recv(sock, bytes.data() + got, count - got, 0);
        if (result <= 0) {
            break;
        }
        got += static_cast<size_t>(result);
    }
    bytes.resize(got);
    return bytes;
}

TempDir::TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "orrelin-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error("mkdtemp() failed");
    }
    path_ = pattern;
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
