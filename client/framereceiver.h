// Reading one frame message from the server and bringing the client's picture up to date.
#pragma once

#include "client/clientstate.h"

// Reads exactly one frame message from state.connsocket and applies it: a keyframe's JPEG stream
// is decoded into state.image, a delta message's pixel records are written into it. When the
// picture's size changes, state.image and state.recvbuf are replaced (each new one obtained
// before the old is let go) and state.config.width and height take the new size.
//
// 0: the whole message was read and applied. 1: a message saying what failed has been printed:
// recvall's for a connection that failed or closed, "cvDecodeImage() failed.\n" for keyframe
// bytes that do not decode, "Bad frame message: ...\n" for a header outside the limits (checked
// before anything of the state changes), a keyframe stream of a picture outside them or of more
// scans than a keyframe may have (checked before it is decoded) or a record outside the picture
// (all checked before any is applied). On failure the state is as it was, except that a delta
// header of a new size has already replaced the picture and the buffer by blank ones of that size.
int receiveframe(ClientState& state);
