// The answers of the hub's recordings: the stored events and segments listed, their pictures and
// clips served from their files (range requests for seeking), and their deletion, each only to a
// user who may see its camera.
#pragma once

#include <variant>

#include "hub/answers.h"
#include "hub/filebody.h"

// A plain answer, or one whose body is read from a file as it is sent.
using PlaybackAnswer = std::variant<Answer, FileAnswer>;

// The answer to `request`, routed to `route` (one isplayback() in routing.h is true of) on a camera
// the user may see. An event or segment of another camera is not found, as one that is not there.
// An event's picture comes from its file, or from memory without one (a hub without --data, an
// event whose picture is not written yet); the rest needs the store, and without one is not
// found. A deletion is 204 once the row and its files are gone.
PlaybackAnswer answerplayback(HubState& hub, const Route& route, const Request& request);
