// The RTSP server's open connections: when each was last heard from, the bound on those without
// a session, the close of silent ones, and the refusal each may have waiting.
#pragma once

#include <gst/rtsp-server/rtsp-server.h>

#include <memory>

// Connections that hold no session (before SETUP, or after TEARDOWN) at once; past that, the
// newest connection of the address that holds the most of them is closed.
constexpr size_t kMaxSessionlessConnections = 64;
// A connection without a session that has sent no request for this long is closed.
constexpr gint64 kSilentConnectionUs = 5 * G_USEC_PER_SEC;

// The connections of one server. Every routine below may be called from any of its threads.
struct RtspConnections;

// Watches every connection that `server` takes on from now: one over the bound is closed at
// once, and once a second `loop` (the context that runs the server) closes those without a
// session that have been silent for kSilentConnectionUs. An answer sent, like a request heard,
// counts as hearing from the connection.
std::shared_ptr<RtspConnections> watchconnections(GstRTSPServer* server, GMainContext* loop);
// Notes that `client` was heard from now.
void heard(RtspConnections& connections, GstRTSPClient* client);
// Notes that a refusal of `client` waits out its penalty. True when one already waited: the
// client has sent another request meanwhile, which a client that waits for its answers never
// does.
bool holdrefusal(RtspConnections& connections, GstRTSPClient* client);
// Notes that the refusal waiting for `client` has gone.
void refusalsent(RtspConnections& connections, GstRTSPClient* client);
// Closes `client` from the loop, taking the reference handed over.
void closelater(RtspConnections& connections, GstRTSPClient* client);
