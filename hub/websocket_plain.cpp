// The WebSocket viewers over plain TCP.
#include "hub/messageviewer.h"

template void startwebsocketviewer<PlainStream>(HubState& hub, PlainStream&& stream,
                                                Request request);
