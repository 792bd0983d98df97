// A webhook's URL taken apart: where to POST an event, and how to show it without its password.
#include "hub/webhookurl.h"

#include <algorithm>
#include <cctype>

#include "hub/optionvalues.h"

// Takes the URL apart from the outside in: scheme, then the path from the first slash, then
// credentials, host and port from what stands before it. The parts gather in a local value copied
// out only at the end, so a refused URL leaves *url as it was. shownurl() puts the parts together
// again without the credentials.
bool parsewebhookurl(const std::string& text, WebhookUrl* url) {
    // The cast keeps bytes above 0x7f from counting as negative, and so as control characters,
    // where char is signed.
    const bool hasbadcharacter = std::any_of(text.begin(), text.end(), [](char c) {
        return static_cast<unsigned char>(c) <= ' ' || c == 0x7f;
    });
    if (hasbadcharacter) {
        return false;
    }
    WebhookUrl parsed;
    std::string rest;
    if (text.rfind("http://", 0) == 0) {
        rest = text.substr(7);
    } else if (text.rfind("https://", 0) == 0) {
        parsed.https = true;
        rest = text.substr(8);
    } else {
        return false;
    }
    const size_t slash = rest.find('/');
    parsed.target = slash == std::string::npos ? "/" : rest.substr(slash);
    std::string authority = rest.substr(0, slash);
    // The last '@' ends the credentials, so a password may hold '@' itself; they are cut off
    // before the port's colon is looked for.
    const size_t at = authority.rfind('@');
    if (at != std::string::npos) {
        const std::string credentials = authority.substr(0, at);
        const size_t colon = credentials.find(':');
        parsed.user = credentials.substr(0, colon);
        parsed.password = colon == std::string::npos ? "" : credentials.substr(colon + 1);
        authority = authority.substr(at + 1);
    }
    size_t hostend = 0;  // where the host ends: at the port's colon, or at the end
    if (!authority.empty() && authority.front() == '[') {  // [IPv6]:PORT
        const size_t close = authority.find(']');
        if (close == std::string::npos) {
            return false;
        }
        parsed.host = authority.substr(1, close - 1);
        hostend = close + 1;
    } else {
        // With no colon, find() gives npos, the largest size_t, and min() brings it down to the
        // authority's end.
        hostend = std::min(authority.find(':'), authority.size());
        parsed.host = authority.substr(0, hostend);
    }
    std::string portpart;
    if (hostend < authority.size()) {
        portpart = authority.substr(hostend + 1);
        if (authority[hostend] != ':' || portpart.empty()) {
            return false;
        }
    }
    // Only brackets put hostend past the host's length: "[::1]:80" gives 5 against 3.
    const bool bracketed = hostend > parsed.host.size();
    const bool hostcharacters =
        std::all_of(parsed.host.begin(), parsed.host.end(), [bracketed](char c) {
            return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' ||
                   (bracketed && c == ':');
        });
    if (parsed.host.empty() || !hostcharacters) {
        return false;
    }
    long port = parsed.https ? 443 : 80;
    if (!portpart.empty() && !parsenumber(portpart, 1, 65535, &port)) {
        return false;
    }
    parsed.port = static_cast<uint16_t>(port);
    *url = std::move(parsed);
    return true;
}

std::string shownurl(const WebhookUrl& url) {
    // parsewebhookurl() lets a colon into a host only from brackets, so one here means they must
    // be put back.
    const bool ipv6 = url.host.find(':') != std::string::npos;
    return std::string(url.https ? "https://" : "http://") +
           (ipv6 ? "[" + url.host + "]" : url.host) + ":" + std::to_string(url.port) + url.target;
}
