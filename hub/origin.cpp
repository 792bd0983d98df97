// Which pages may open the hub's WebSocket, judged by their Origin header.
#include "hub/origin.h"

#include <algorithm>

namespace {

// Changes A to Z only and leaves other bytes alone, whatever the locale.
std::string lowercase(std::string_view text) {
    std::string lower(text);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; });
    return lower;
}

bool endswith(const std::string& text, std::string_view suffix) {
    // The size test comes first, as the subtraction would wrap around for a text shorter than the
    // suffix.
    return text.size() >= suffix.size() &&
           text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// The "host:port" of an http or https `origin`, in lower case, the port made explicit; empty for
// any other.
std::string explicitauthority(std::string_view origin) {
    std::string normal = normalorigin(origin);
    const bool https = normal.rfind("https://", 0) == 0;
    if (!https && normal.rfind("http://", 0) != 0) {
        return "";
    }
    normal.erase(0, https ? 8 : 7);
    const size_t colon = normal.rfind(':');
    // In "[::1]" the last colon belongs to the address; the closing bracket at the end shows that
    // no port follows.
    const bool hasport = colon != std::string::npos && normal.back() != ']';
    return hasport ? normal : normal + (https ? ":443" : ":80");
}

}  // namespace

std::string normalorigin(std::string_view origin) {
    std::string normal = lowercase(origin);
    if (!normal.empty() && normal.back() == '/') {
        normal.pop_back();
    }
    const bool https = normal.rfind("https://", 0) == 0;
    const std::string_view defaultport = https ? ":443" : ":80";
    if ((https || normal.rfind("http://", 0) == 0) && endswith(normal, defaultport)) {
        normal.resize(normal.size() - defaultport.size());
    }
    return normal;
}

bool validorigin(std::string_view origin) {
    const std::string normal = normalorigin(origin);
    const size_t hoststart = normal.rfind("https://", 0) == 0  ? 8
                             : normal.rfind("http://", 0) == 0 ? 7
                                                               : std::string::npos;
    if (hoststart == std::string::npos || hoststart == normal.size()) {
        return false;
    }
    const std::string_view authority = std::string_view(normal).substr(hoststart);
    // Only a host and port may remain: a path, query, user name or space is refused.
    if (authority.find_first_of("/?#@ ") != std::string_view::npos) {
        return false;
    }
    const size_t colon = authority.rfind(':');
    if (colon == std::string_view::npos || authority.back() == ']') {
        return authority.front() != ':';
    }
    const std::string_view port = authority.substr(colon + 1);
    // Five digits at most also keep std::stol from throwing.
    if (colon == 0 || port.empty() || port.size() > 5 ||
        port.find_first_not_of("0123456789") != std::string_view::npos) {
        return false;
    }
    const long number = std::stol(std::string(port));
    return number >= 1 && number <= 65535;
}

bool originallowed(std::string_view origin, std::string_view host, bool tls,
                   const std::vector<std::string>& allowed) {
    // A client that names no page is let through; browsers send an Origin when they open a
    // WebSocket.
    if (origin.empty()) {
        return true;
    }
    // One port speaks either http or https, so the same host and port is the hub's own page
    // whichever scheme its Origin names (python3-websocket names http over wss too).
    const std::string asked = explicitauthority(origin);
    if (!host.empty() && !asked.empty() &&
        asked == explicitauthority(std::string(tls ? "https://" : "http://") + std::string(host))) {
        return true;
    }
    const std::string normal = normalorigin(origin);
    return std::any_of(allowed.begin(), allowed.end(), [&normal](const std::string& entry) {
        return normalorigin(entry) == normal;
    });
}
