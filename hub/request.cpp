// How the hub reads a request: the bounds on what a client may send, and the facts of a parsed
// request that decide its route.
#include "hub/request.h"

#include <boost/beast/websocket/rfc6455.hpp>

namespace http = boost::beast::http;

void limitparser(RequestParser& parser) {
    parser.header_limit(kHeaderLimit);
    parser.body_limit(0);
}

RequestFacts requestfacts(const Request& request) {
    RequestFacts facts;
    const auto method = request.method_string();
    facts.method = std::string_view(method.data(), method.size());
    const auto target = request.target();
    facts.target = std::string_view(target.data(), target.size());
    const auto authorization = request[http::field::authorization];
    facts.authorization = std::string_view(authorization.data(), authorization.size());
    facts.websocketupgrade = boost::beast::websocket::is_upgrade(request);
    return facts;
}
