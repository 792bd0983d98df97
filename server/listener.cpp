// The listening socket and the loop that serves one client after another.
#include "server/listener.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "common/netutil.h"
#include "common/result.h"
#include "server/serverstate.h"
#include "server/session.h"

namespace {

constexpr int kBacklog = 1;              // one client served, one more may wait
constexpr int kClientWaitMs = 10000;     // one wait for a client
constexpr size_t kHostTextSize = 1025;   // numeric host text of a peer
constexpr size_t kServiceTextSize = 32;  // numeric port text of a peer

// True for an address that cannot be one of this machine's own to listen on: the broadcast
// address 255.255.255.255 or a multicast group (224.0.0.0 to 239.255.255.255). The system would
// bind a TCP socket to either and listen without a word, reachable by nobody.
bool isbroadcastormulticast(uint32_t address) {
    return address == 0xFFFFFFFFu || (address >> 28) == 0xEu;
}

}  // namespace

int opentcpserver(Socket* listener, const char* port) {
    uint32_t address = kAnyAddress;
    const char* chosen = getenv("ORRELIN_BIND");
    if (chosen != nullptr && chosen[0] != '\0' && !parseipv4(chosen, &address)) {
        printf("ORRELIN_BIND is not an IPv4 address: %s.\n", chosen);
        return kFailure;
    }
    if (isbroadcastormulticast(address)) {
        printf("ORRELIN_BIND is a broadcast or multicast address, not one to listen on: %s.\n",
               chosen);
        return kFailure;
    }
    if (openingsteps(listener) != kSuccess) {
        return kFailure;
    }
    if (bindipv4(*listener, address, portnumber(port)) != 0) {
        return abandonsocket(*listener, "bind() failed.\n");
    }
    if (listenon(*listener, kBacklog) != 0) {
        return abandonsocket(*listener, "listen() failed.\n");
    }
    return kSuccess;
}

int waitforclient(Socket listener, Socket* client) {
    *client = kInvalidSocket;
    const int ready = waitreadable(listener, kClientWaitMs);
    if (ready < 0) {
        printf("select() failed.\n");
        return kFailure;
    }
    if (ready == 0) {
        printf("select() timed out.\n");
        return kTimedOut;
    }
    PeerAddress peer{};
    peer.length = sizeof peer.bytes;
    *client = acceptconnection(listener, &peer);
    if (*client == kInvalidSocket) {
        printf("accept() failed.\n");
        return kFailure;
    }
    keepconnectionalive(*client);
    char host[kHostTextSize];
    char service[kServiceTextSize];
    if (numericpeername(peer, host, sizeof host, service, sizeof service) != 0) {
        printf("getnameinfo() failed.\n");
        return kFailure;
    }
    printf("Accepted connection from host %s and port %s.\n", host, service);
    return kSuccess;
}

int runserver() {
    Socket listener = kInvalidSocket;
    Socket client = kInvalidSocket;
    if (opentcpserver(&listener, server.config.port) != kSuccess) {
        return kFailure;
    }
    for (;;) {
        const int waited = waitforclient(listener, &client);
        if (waited == kTimedOut) {
            continue;
        }
        if (waited != kSuccess) {
            break;
        }
        if (streamtoclient(client) != kSuccess) {
            printf("Error while communicating with the client.\n");
        }
        if (shutdownboth(client) != 0) {
            printf("shutdown() failed.\n");
        }
        if (closesocket(client) != 0) {
            printf("closesocket() failed.\n");
            break;
        }
    }
    closetcpsocket(listener);
    return kFailure;
}
