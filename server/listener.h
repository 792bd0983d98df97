// The listening socket and the loop that serves one client after another.
#pragma once

#include "common/platform.h"

// Opens a TCP socket into *listener, bound at the port of the settings text `port` to the IPv4
// address in the environment variable ORRELIN_BIND, or to every local address when it is unset
// or empty, listening with a backlog of 1. 0: listening. 1: the failing step's message has been
// printed ("ORRELIN_BIND is not an IPv4 address: %s.\n", or "ORRELIN_BIND is a broadcast or
// multicast address, not one to listen on: %s.\n", before anything is opened) and everything
// opened here is released again.
int opentcpserver(Socket* listener, const char* port);

// Waits up to 10 seconds for a client on `listener` and accepts it into *client (kInvalidSocket
// until then), with keepalive probes (keepconnectionalive()) on the connection. 0: accepted, and
// "Accepted connection from host %s and port %s.\n" printed. 1: "select() failed.\n", "accept()
// failed.\n" or "getnameinfo() failed.\n" (after which the accepted connection stays open in
// *client). 2: "select() timed out.\n", nobody came.
int waitforclient(Socket listener, Socket* client);

// Listens on the configured port and streams to each client in turn until a step of the
// listener's own fails. Returns 1, after the failure's messages, with the listening socket
// torn down.
int runserver();
