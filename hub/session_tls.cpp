// The viewers' HTTP sessions over TLS, with their MJPEG streams.
#include "hub/httpsession.h"

template <>
void starthttpsession<TlsStream>(HubState& hub, tcp::socket&& socket) {
    std::make_shared<HttpSession<TlsStream>>(hub, std::move(socket), *hub.settings.tls)->start();
}
