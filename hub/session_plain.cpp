// The viewers' HTTP sessions over plain TCP, with their MJPEG streams.
#include "hub/httpsession.h"

template <>
void starthttpsession<PlainStream>(HubState& hub, tcp::socket&& socket) {
    std::make_shared<HttpSession<PlainStream>>(hub, std::move(socket))->start();
}
