// Socket utilities both programs share.
#include "common/netutil.h"

#include <cstdio>
#include <cstdlib>

#include "common/result.h"

namespace {

// The loop sendall() and recvall() share: `transfer` moves at most the rest of the bytes in one
// call and returns what the platform call returned.
template <typename Transfer>
int transferall(int count, Transfer transfer, const char* failed, const char* timedout) {
    // `moved` doubles as the offset of the next call, so a partial transfer resumes where the last
    // one ended: with a count of 10 and a first result of 4, the second call gets offset 4 and
    // rest 6.
    for (int moved = 0; moved < count;) {
        const int result = transfer(moved, count - moved);
        if (result < 0) {
            printf("%s", failed);
            return kFailure;
        }
        // Zero must end the loop, since `moved` would not advance and the same call would repeat,
        // for a receive on a closed connection without end.
        if (result == 0) {
            printf("%s", timedout);
            return kTimedOut;
        }
        moved += result;
    }
    return kSuccess;
}

}  // namespace

// The cast keeps the value modulo 65536, so "65616" gives port 80.
uint16_t portnumber(const char* text) {
    // strtoll saturates where atoi's overflow is undefined; both agree on every int.
    return static_cast<uint16_t>(strtoll(text, nullptr, 10));
}

bool parseipv4(const char* text, uint32_t* address) {
    uint32_t value = 0;
    const char* at = text;
    for (int part = 0; part < 4; ++part) {
        // A text that ends early fails here on its terminator, before anything beyond it is read.
        if (part > 0 && *at++ != '.') {
            return false;
        }
        int number = 0;
        int digits = 0;
        // Taking up to four digits lets the test below reject a long number while `number` stays
        // at most 9999 and cannot overflow. Leading zeros remain decimal: "010" is 10.
        for (; *at >= '0' && *at <= '9' && digits < 4; ++at, ++digits) {
            number = number * 10 + (*at - '0');
        }
        if (digits == 0 || digits > 3 || number > 255) {
            return false;
        }
        value = value << 8 | static_cast<uint32_t>(number);
    }
    if (*at != '\0') {
        return false;
    }
    *address = value;
    return true;
}

int openingsteps(Socket* sock) {
    if (netstartup() != 0) {
        printf("WSAStartup() failed.\n");
        return kFailure;
    }
    *sock = tcpsocket();
    // There is no socket to close yet, so only the library start is undone; later failures go
    // through abandonsocket().
    if (*sock == kInvalidSocket) {
        printf("socket() failed.\n");
        netcleanup();
        return kFailure;
    }
    if (setsockettimeouts(*sock) != kSuccess) {
        return abandonsocket(*sock, "setsockettimeouts() failed.\n");
    }
    return kSuccess;
}

int abandonsocket(Socket sock, const char* message) {
    printf("%s", message);
    closesocket(sock);
    netcleanup();
    return kFailure;
}

void keepconnectionalive(Socket sock) {
    setkeepalive(sock, kKeepaliveIdleSeconds, kKeepaliveIntervalSeconds, kKeepaliveProbes);
}

int setsockettimeouts(Socket sock) {
    if (setsendtimeout(sock, kSocketTimeoutMs) == -1) {
        printf("setsockopt() failed.\n");
        return kFailure;
    }
    if (setrecvtimeout(sock, kSocketTimeoutMs) == -1) {
        printf("setsockopt() failed.\n");
        return kFailure;
    }
    return kSuccess;
}

int sendall(Socket sock, const uint8_t* buffer, int count) {
    return transferall(
        count, [&](int sent, int rest) { return sendsome(sock, buffer + sent, rest); },
        "send() failed.\n", "send() timed out.\n");
}

int recvall(Socket sock, uint8_t* destination, int count) {
    return transferall(
        count, [&](int received, int rest) { return recvsome(sock, destination + received, rest); },
        "recv() failed.\n", "recv() timed out.\n");
}

int closetcpsocket(Socket sock) {
    // A failed shutdown does not return, because the socket still has to be closed.
    if (shutdownboth(sock) != 0) {
        printf("shutdown() failed.\n");
    }
    if (closesocket(sock) != 0) {
        printf("closesocket() failed.\n");
        return kFailure;
    }
    return netcleanup() == 0 ? kSuccess : kFailure;
}
