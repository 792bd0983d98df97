// The viewers' HTTP sessions over TLS, with their MJPEG streams.
#include "hub/httpsession.h"

template void starthttpsession<TlsStream>(HubState& hub, tcp::socket&& socket);
