// The RTSP server's sessions: each belongs to the user whose request made it, and a request
// naming another user's session is turned away from it.
#pragma once

#include <gst/rtsp-server/rtsp-server.h>

#include <string>

// The field of a request's token that names its user ("" without users): the user a session
// made by that request belongs to.
constexpr const char* kTokenUserField = "orrelin.user";

// From now on, every session that a client of `server` makes belongs to the user named by the
// token of the request that made it, and is kept by the connection it was made on.
void ownsessions(GstRTSPServer* server);
// True when `session` was made by `user`.
bool ownedby(GstRTSPSession* session, const std::string& user);
// Stops `client` watching `session`, which the server made it watch on reading the request
// that named it: the session then does not end with a connection that was refused it. The
// client the session was made on keeps it.
void forgetsession(GstRTSPClient* client, GstRTSPSession* session);
// True when `client` holds a session.
bool hassession(GstRTSPClient* client);
