// How one kind of connection starts, each made in a file of its own for its stream: a file that
// starts one kind compiles none of the others' code.
#pragma once

#include "hub/hubstate.h"
#include "hub/request.h"

// Reads the requests of a viewer's connection `socket` and answers them: over TLS for a
// TlsStream (with the settings' TLS context), plain for a PlainStream.
template <class Stream>
void starthttpsession(HubState& hub, tcp::socket&& socket);

// Answers the WebSocket upgrade `request` read from `stream`, then streams frame messages on it.
template <class Stream>
void startwebsocketviewer(HubState& hub, Stream&& stream, Request request);

// Streams frame messages on a relay connection, at once.
void startrelayviewer(HubState& hub, tcp::socket&& socket);
