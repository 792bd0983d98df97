// The socket routines of the platform layer that read the same on POSIX sockets and on Windows
// Sockets, written once on what each half gives (platform_sockets.h).
#ifdef _WIN32
#define WIN32_LEAN_AND_MEAN
#include <winsock2.h>
#else
#include <arpa/inet.h>
#include <sys/socket.h>
#endif

#include "common/platform_sockets.h"

sockaddr_in ipv4address(uint32_t address, uint16_t port) {
    sockaddr_in filled{};
    filled.sin_family = AF_INET;
    filled.sin_addr.s_addr = address;
    filled.sin_port = htons(port);
    return filled;
}

int setsendtimeout(Socket sock, unsigned milliseconds) {
    return setmillisecondoption(sock, SO_SNDTIMEO, milliseconds);
}

int setrecvtimeout(Socket sock, unsigned milliseconds) {
    return setmillisecondoption(sock, SO_RCVTIMEO, milliseconds);
}

int listenon(Socket sock, int backlog) {
    return listen(sock, backlog) == 0 ? 0 : -1;
}

int waitreadable(Socket sock, int milliseconds) {
    return waitfor(sock, milliseconds, false);
}
int waitwritable(Socket sock, int milliseconds) {
    return waitfor(sock, milliseconds, true);
}

int connectipv4(Socket sock, const char* address, uint16_t port) {
    const sockaddr_in server = ipv4address(inet_addr(address), port);
    return connect(sock, reinterpret_cast<const sockaddr*>(&server), sizeof server) == 0 ? 0 : -1;
}
