// The client's module-level state: its settings, the picture it rebuilds and shows, and its
// connection to the server.
#pragma once

#include "common/config.h"
#include "common/framereceiver.h"
#include "common/platform.h"

struct ClientState {
    // Settings from OrrelinCli.txt, as read at start-up.
    ClientConfig config{};
    // The picture shown in "Client" (receiver.image) and the buffers it is rebuilt with.
    FrameReceiver receiver;
    // The connection to the server; kInvalidSocket while there is none.
    Socket connsocket = kInvalidSocket;
};

// The one state the program runs on.
extern ClientState client;
