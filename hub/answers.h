// The hub's plain HTTP answers, and the one decision on a request that needs the hub's
// state besides its limits: whether a WebSocket upgrade comes from a page allowed to make it.
#pragma once

#include <boost/beast/http/string_body.hpp>
#include <string>
#include <string_view>

#include "hub/request.h"
#include "hub/routing.h"

struct HubState;

using Answer = boost::beast::http::response<boost::beast::http::string_body>;

// 200 with `body` of `contenttype`, never to be cached.
Answer answerwith(std::string contenttype, std::string body);

// `status` with a plain-text `body`.
Answer plainanswer(int status, std::string_view body);

// The refusal for `kind` (one refusalfor() knows): with the challenge for kUnauthorized, the
// methods allowed for kNotAllowed, and when to try again for the refusals that pass.
Answer refusal(RouteKind kind);

// The answer to `request`, whose route serves no stream: the page's file, the camera's picture,
// the figures and cameras its user may see, or the route's refusal. Every route kind is named
// here, so that a new one is decided on (-Wswitch).
Answer answerfor(const HubState& hub, const Route& route, const Request& request);

// `route` of `request` (read over TLS when `tls`), but kForeignOrigin for a WebSocket upgrade
// from a page the hub may not serve it to, and kForeignDeletion for a deletion asked by such a
// page (a form of another site's, sent with the user's credentials), each counted as refused.
Route withorigin(HubState& hub, const Route& route, const Request& request, bool tls);
