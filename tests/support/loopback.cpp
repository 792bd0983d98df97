// Loopback sockets and working directories for the tests.
#include "tests/support/loopback.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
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

int listenwithoutqueueing(uint16_t* port) {
    *port = 0;
    const int sock = listenloopback(port);
    const int seconds = 600;  // longer than any test waits
    if (sock >= 0 &&
        setsockopt(sock, IPPROTO_TCP, TCP_DEFER_ACCEPT, &seconds, sizeof seconds) != 0) {
        close(sock);
        return -1;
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
