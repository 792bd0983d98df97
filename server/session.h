// One client's stream: capture, choose keyframe or delta, send, and refresh the preview.
#pragma once

#include "common/platform.h"

// Streams to the connected `client` until Escape is pressed in "Detection" (0) or something fails
// (1, after the failure's message; a select() error is silent). The first message is a keyframe. A
// client that cannot take data for 10 seconds ends the session as a send that timed out does. Needs
// the server state prepared by start-up: a frame, the send buffer, the font, the JPEG parameters
// and the window. The session's own pictures, previmage and detectionimage, are released on every
// way out.
int streamtoclient(Socket client);
