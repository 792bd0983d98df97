// The client's connection to the server.
#include "client/connection.h"

#include "common/netutil.h"
#include "common/result.h"

int opentcpclient(const ClientConfig& config, Socket* connsocket) {
    if (openingsteps(connsocket) != kSuccess) {
        *connsocket = kInvalidSocket;
        return kFailure;
    }
    // The client only ever reads: without probes of its own it would never learn that a server
    // which went away, or never accepted it, will send nothing more.
    keepconnectionalive(*connsocket);
    if (connectipv4(*connsocket, config.address, portnumber(config.port)) != 0) {
        abandonsocket(*connsocket, "connect() failed.\n");
        *connsocket = kInvalidSocket;
        return kFailure;
    }
    return kSuccess;
}
