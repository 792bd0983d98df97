// The WebSocket viewers over TLS.
#include "hub/messageviewer.h"

template void startwebsocketviewer<TlsStream>(HubState& hub, TlsStream&& stream, Request request);
