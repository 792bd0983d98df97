// The hub's plain HTTP answers: a body of a given type, and the refusal of each route that
// serves nothing of the picture, with the headers that go with it.
#pragma once

#include <boost/beast/http/string_body.hpp>
#include <string>
#include <string_view>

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

// The answer to a request whose route serves no stream: the page's file, the picture, the
// statistics, or the route's refusal.
Answer answerfor(const HubState& hub, const Route& route);
