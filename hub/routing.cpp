// What the hub does with a request, decided from its method, target, credentials and the
// hub's limits alone, before anything is sent.
#include "hub/routing.h"

std::string_view targetpath(std::string_view target) {
    return target.substr(0, target.find('?'));
}

Route routerequest(const RequestFacts& request, const HubLimits& limits, Authenticator& auth,
                   const std::string& peer) {
    return routerequest(request, limits,
                        !auth.required() || auth.allow(request.authorization, peer));
}

Route routerequest(const RequestFacts& request, const HubLimits& limits, bool allowed) {
    if (!allowed) {
        return Route{RouteKind::kUnauthorized};
    }
    // HEAD is answered as GET is, its body left out by whoever sends the answer.
    if (request.method != "GET" && request.method != "HEAD") {
        return Route{RouteKind::kNotAllowed};
    }
    const std::string_view path = targetpath(request.target);
    if (path == "/ws" && !request.websocketupgrade) {
        return Route{RouteKind::kUpgradeRequired};
    }
    const bool streaming = path == "/stream.mjpg" || path == "/ws";
    if (streaming && limits.viewers >= limits.maxviewers) {
        return Route{RouteKind::kBusy};
    }
    if (path == "/snapshot.jpg") {
        return Route{limits.havepicture ? RouteKind::kSnapshot : RouteKind::kNoPicture};
    }
    if (path == "/stream.mjpg") {
        return Route{RouteKind::kStream};
    }
    if (path == "/ws") {
        return Route{RouteKind::kWebSocket};
    }
    if (path == "/stats.json") {
        return Route{RouteKind::kStats};
    }
    if (path == "/metrics") {
        return Route{RouteKind::kMetrics};
    }
    if (const WebAsset* asset = findwebasset(path)) {
        return Route{RouteKind::kAsset, asset};
    }
    return Route{RouteKind::kNotFound};
}

Refusal refusalfor(RouteKind kind) {
    switch (kind) {
        case RouteKind::kUnauthorized:
            return {401, "A user's name and password are needed.\n"};
        case RouteKind::kNotFound:
            return {404, "Nothing is served at this path.\n"};
        case RouteKind::kNotAllowed:
            return {405, "Only GET and HEAD are served.\n"};
        case RouteKind::kUpgradeRequired:
            return {426, "This path speaks WebSocket only.\n"};
        case RouteKind::kBusy:
            return {503, "As many viewers as allowed are watching; try again later.\n"};
        case RouteKind::kHashesBusy:
            return {503, "Too many passwords are being checked; try again shortly.\n"};
        case RouteKind::kForeignOrigin:
            return {403, "A page from another site may not open this stream.\n"};
        case RouteKind::kNoPicture:
            return {503, "No picture has come from the camera's server yet.\n"};
        default:
            return {};
    }
}
