// Who may use the hub's RTSP server: the credentials every request needs, the late answer to a
// refused one, and the bounds on connections without a session (hub/rtspconnections.h).
#pragma once

#include <gst/rtsp-server/rtsp-server.h>

#include <string>
#include <vector>

class Authenticator;

// Guards `server`, whose cameras' media are made by `factories` (made by newcamerafactory(), of
// the cameras named `cameras`): every request needs the credentials `authenticator` allows (none
// when it requires none), a camera that the user may not see is answered 404 as a path that
// does not exist, a request naming a session is refused unless it comes from the user who made
// it, a refused request is answered after the peer's
// penalty by a timer on `loop` (the context that runs the server), never by holding the
// client's thread, and connections without a session are bounded as rtspconnections.h says.
// `certificate` (nullable) makes the server RTSPS.
void guardrtspserver(GstRTSPServer* server, const std::vector<GstRTSPMediaFactory*>& factories,
                     Authenticator* authenticator, const std::vector<std::string>& cameras,
                     GTlsCertificate* certificate, GMainContext* loop);
