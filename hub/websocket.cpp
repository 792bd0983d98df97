// The WebSocket viewers, over a viewer's connection plain or TLS.
#include "hub/messageviewer.h"
#include "hub/sessions.h"

void startwebsocketviewer(HubState& hub, CameraFeed& camera, ViewerStream&& stream,
                          Request request) {
    std::make_shared<MessageViewer<websocket::stream<ViewerStream>>>(hub, camera, std::move(stream))
        ->start(std::move(request));
}
