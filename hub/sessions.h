// How each kind of connection starts, made in a file of its own: a file that starts one kind
// compiles none of the others' code. A viewer's connection is plain TCP or TLS as the hub is set
// up, one ViewerStream type for both.
#pragma once

#include "hub/hubstate.h"
#include "hub/request.h"

// Reads the requests of a viewer's connection `socket` and answers them: over TLS when the
// settings have a TLS context, else plain.
void starthttpsession(HubState& hub, tcp::socket&& socket);

// Answers the WebSocket upgrade `request` read from `stream`, then streams the frame messages of
// `camera` on it.
void startwebsocketviewer(HubState& hub, CameraFeed& camera, ViewerStream&& stream,
                          Request request);

// Streams the first camera's frame messages on a relay connection, at once.
void startrelayviewer(HubState& hub, tcp::socket&& socket);
