// A webhook's URL taken apart: where to POST an event, and how to show it without its password.
#pragma once

#include <cstdint>
#include <string>

struct WebhookUrl {
    bool https = false;
    std::string user;      // empty: no credentials
    std::string password;  // sent with `user` as Basic credentials
    std::string host;      // a name, an IPv4 address, or an IPv6 one without its brackets
    uint16_t port = 0;     // 80 or 443 when the URL names none
    std::string target;    // the path and query, "/" when the URL has none
};

// Reads http://[USER:PASSWORD@]HOST[:PORT][/PATH] or https://... into *url. False for any other
// scheme, a host that is empty or holds anything but letters, digits, '.' and '-' (and ':' in
// brackets), a port outside 1 to 65535, or a space or control character anywhere.
bool parsewebhookurl(const std::string& text, WebhookUrl* url);

// The URL as it may be printed: without its user and password.
std::string shownurl(const WebhookUrl& url);
