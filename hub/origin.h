// Which pages may open the hub's WebSocket: a browser sends the credentials it holds for the hub
// with any page's upgrade, so a page of another site (another host name or port of the same
// machine too) must be told apart by its Origin header.
#pragma once

#include <string>
#include <string_view>
#include <vector>

// `origin` ("scheme://host[:port]") as compared: in lower case, without a trailing '/' or the
// scheme's default port (80 for http, 443 for https).
std::string normalorigin(std::string_view origin);

// True when `origin` is one that --allow-origin takes: http or https, a host, perhaps a port
// (1 to 65535), nothing more.
bool validorigin(std::string_view origin);

// True when a WebSocket upgrade whose Origin header is `origin` (empty when absent), asked of
// `host` (its Host header) over TLS when `tls`, may be served: one without Origin (a client
// that is not a browser), one from the hub's own origin (that host and port, the scheme's
// default port where none is given), or one of `allowed` (origins as --allow-origin gives them).
bool originallowed(std::string_view origin, std::string_view host, bool tls,
                   const std::vector<std::string>& allowed);
