// How the hub reads a request: the bounds on what a client may send, and the facts of a parsed
// request that decide its route.
#pragma once

#include <boost/beast/http.hpp>
#include <cstdint>

#include "hub/routing.h"

// The most bytes a request's line and headers may take; more gets 431 and the connection closed.
constexpr uint32_t kHeaderLimit = 8192;

// A request as the hub parses it: headers only, no body.
using RequestParser = boost::beast::http::request_parser<boost::beast::http::empty_body>;
using Request = boost::beast::http::request<boost::beast::http::empty_body>;

// Puts the hub's bounds on a fresh parser.
void limitparser(RequestParser& parser);

// The facts of `request` that routerequest() decides on. They view the request's own strings.
RequestFacts requestfacts(const Request& request);
