// Who may use the hub's RTSP server: the credentials every request needs, the late answer to a
// refused one, and the bounds on connections without a session (hub/rtspconnections.h).
#pragma once

#include <gst/rtsp-server/rtsp-server.h>

class Authenticator;

// Guards `server`, whose one media is made by `factory`: every request needs the credentials
// `authenticator` allows (none when it requires none), a request naming a session is refused
// unless it comes from the user who made it, a refused request is answered after the peer's
// penalty by a timer on `loop` (the context that runs the server), never by holding the
// client's thread, and connections without a session are bounded as rtspconnections.h says.
// `certificate` (nullable) makes the server RTSPS.
void guardrtspserver(GstRTSPServer* server, GstRTSPMediaFactory* factory,
                     Authenticator* authenticator, GTlsCertificate* certificate,
                     GMainContext* loop);
