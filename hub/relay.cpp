// The relay viewers: the server's own protocol, over plain TCP.
#include "hub/messageviewer.h"

void startrelayviewer(HubState& hub, tcp::socket&& socket) {
    std::make_shared<MessageViewer<PlainStream>>(hub, PlainStream(std::move(socket)))->start();
}
