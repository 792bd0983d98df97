// Telling a reader of the server's stream that it has been connected but not yet served.
#include "common/serverbusy.h"

#include <cstdio>

int noticebusyserver(Socket sock, const std::string& address) {
    const int ready = waitreadable(sock, kServerBusyNoticeMs);
    if (ready == 0) {
        printf("The server at %s is busy with another client: waiting.\n", address.c_str());
    }
    return ready < 0 ? -1 : (ready > 0 ? 1 : 0);
}
