// Who may use the hub's RTSP server, and for how long a connection may stay without a session.
// GStreamer's RTSP types appear only here and in rtsp.cpp.
#pragma once

#include <gst/rtsp-server/rtsp-server.h>

class Authenticator;

// Connections that hold no session (before SETUP, or after TEARDOWN) at once; past that, the
// newest connection of the address that holds the most of them is closed.
constexpr size_t kMaxSessionlessConnections = 64;
// A connection without a session that has sent no request for this long is closed.
constexpr gint64 kSilentConnectionUs = 5 * G_USEC_PER_SEC;

// Guards `server`, whose one media is made by `factory`: every request needs the credentials
// `authenticator` allows (none when it requires none), a request naming a session is refused
// unless it comes from the user who made it, a refused request is answered after the peer's
// penalty by a timer on `loop` (the context that runs the server), never by holding the
// client's thread, and connections without a session are bounded as above. `certificate`
// (nullable) makes the server RTSPS.
void guardrtspserver(GstRTSPServer* server, GstRTSPMediaFactory* factory,
                     Authenticator* authenticator, GTlsCertificate* certificate,
                     GMainContext* loop);
