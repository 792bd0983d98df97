// The WebSocket viewers over plain TCP.
#include "hub/messageviewer.h"

template void startwebsocketviewer<PlainStream>(HubState& hub, CameraFeed& camera,
                                                PlainStream&& stream, Request request);
