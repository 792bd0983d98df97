// The client's connection to the server.
#pragma once

#include "common/config.h"
#include "common/platform.h"

// Starts the network library, creates a TCP socket into *connsocket, puts its time-outs and
// keepalive probes (keepconnectionalive()) on it and connects it to config.address at config.port
// (no name look-up, the address used untested). 0: connected; the library stays started and
// *connsocket open for the caller to release. 1: the messages are printed ("connect() failed.\n"
// for the connection itself), whatever was opened is released again and *connsocket is
// kInvalidSocket.
int opentcpclient(const ClientConfig& config, Socket* connsocket);
