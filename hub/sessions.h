// How one kind of connection starts, each made in a file of its own for its stream: a file that
// starts one kind compiles none of the others' code.
#pragma once

#include "hub/hubstate.h"
#include "hub/request.h"

// Reads the requests of a viewer's connection `socket` and answers them: over TLS for a
// TlsStream (with the settings' TLS context), plain for a PlainStream.
template <class Stream>
void starthttpsession(HubState& hub, tcp::socket&& socket);

// Answers the WebSocket upgrade `request` read from `stream`, then streams the frame messages of
// `camera` on it.
template <class Stream>
void startwebsocketviewer(HubState& hub, CameraFeed& camera, Stream&& stream, Request request);

// Streams the first camera's frame messages on a relay connection, at once.
void startrelayviewer(HubState& hub, tcp::socket&& socket);
