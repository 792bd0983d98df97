// The relay viewers: the server's own protocol, over plain TCP, of the first camera.
#include "hub/messageviewer.h"

void startrelayviewer(HubState& hub, tcp::socket&& socket) {
    std::make_shared<MessageViewer<PlainStream>>(hub, hub.cameras.front(),
                                                 PlainStream(std::move(socket)))
        ->start();
}
