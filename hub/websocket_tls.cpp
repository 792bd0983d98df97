// The WebSocket viewers over TLS.
#include "hub/messageviewer.h"

template void startwebsocketviewer<TlsStream>(HubState& hub, CameraFeed& camera, TlsStream&& stream,
                                              Request request);
