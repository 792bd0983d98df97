// What the hub does with a request, decided from its method, target, credentials and the
// hub's limits alone, before anything is sent.
#include "hub/routing.h"

#include <optional>

std::string_view targetpath(std::string_view target) {
    return target.substr(0, target.find('?'));
}

Route routerequest(const RequestFacts& request, const HubLimits& limits, Authenticator& auth,
                   const std::string& peer) {
    return routerequest(request, limits,
                        !auth.required() || auth.allow(request.authorization, peer));
}

CameraPath camerapath(std::string_view path) {
    constexpr std::string_view kPrefix = "/cam/";
    if (path.substr(0, kPrefix.size()) != kPrefix) {
        return CameraPath{false, {}, path};
    }
    const std::string_view named = path.substr(kPrefix.size());
    const size_t slash = named.find('/');
    if (slash == std::string_view::npos) {
        return CameraPath{true, named, "/"};
    }
    return CameraPath{true, named.substr(0, slash), named.substr(slash)};
}

namespace {

// The index of the camera `where` names among `cameras`, the first for a path outside /cam/;
// nullopt when there is none such or the user may not see it.
std::optional<size_t> findcamera(const std::vector<CameraLimits>& cameras,
                                 const CameraPath& where) {
    for (size_t i = 0; i < cameras.size(); ++i) {
        if (!where.named || cameras[i].name == where.camera) {
            return cameras[i].visible ? std::optional<size_t>(i) : std::nullopt;
        }
    }
    return std::nullopt;
}

// The id of "/events/ID.jpg" (ID 1 to 20 digits, no leading zero); 0 for another path.
uint64_t eventpictureid(std::string_view rest) {
    constexpr std::string_view kPrefix = "/events/";
    constexpr std::string_view kSuffix = ".jpg";
    if (rest.size() <= kPrefix.size() + kSuffix.size() ||
        rest.substr(0, kPrefix.size()) != kPrefix ||
        rest.substr(rest.size() - kSuffix.size()) != kSuffix) {
        return 0;
    }
    const std::string_view digits =
        rest.substr(kPrefix.size(), rest.size() - kPrefix.size() - kSuffix.size());
    if (digits.size() > 19 || digits[0] == '0') {
        return 0;
    }
    uint64_t id = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') {
            return 0;
        }
        id = id * 10 + static_cast<uint64_t>(c - '0');
    }
    return id;
}

}  // namespace

Route routerequest(const RequestFacts& request, const HubLimits& limits, bool allowed) {
    if (!allowed) {
        return Route{RouteKind::kUnauthorized};
    }
    // HEAD is answered as GET is, its body left out by whoever sends the answer.
    if (request.method != "GET" && request.method != "HEAD") {
        return Route{RouteKind::kNotAllowed};
    }
    const std::string_view path = targetpath(request.target);
    if (path == "/metrics") {
        return Route{RouteKind::kMetrics};
    }
    if (path == "/cameras.json") {
        return Route{RouteKind::kCameras};
    }
    const CameraPath where = camerapath(path);
    const std::optional<size_t> camera = findcamera(limits.cameras, where);
    const std::string_view rest = where.rest;
    const bool events = rest == "/events/live";
    const bool streaming = rest == "/stream.mjpg" || rest == "/ws" || events;
    const uint64_t eventid = eventpictureid(rest);
    // The top /events/live tells of every camera the user sees, whether or not the first.
    const bool everycamera = events && !where.named;
    if (!camera && !everycamera &&
        (where.named || streaming || eventid != 0 || rest == "/snapshot.jpg" ||
         rest == "/stats.json")) {
        return Route{RouteKind::kNotFound};
    }
    if (rest == "/ws" && !request.websocketupgrade) {
        return Route{RouteKind::kUpgradeRequired};
    }
    if (streaming && limits.viewers >= limits.maxviewers) {
        return Route{RouteKind::kBusy};
    }
    const size_t index = camera.value_or(0);
    if (rest == "/snapshot.jpg") {
        return Route{
            limits.cameras[index].havepicture ? RouteKind::kSnapshot : RouteKind::kNoPicture,
            nullptr, index};
    }
    if (rest == "/stream.mjpg") {
        return Route{RouteKind::kStream, nullptr, index};
    }
    if (rest == "/ws") {
        return Route{RouteKind::kWebSocket, nullptr, index};
    }
    if (rest == "/stats.json") {
        return Route{RouteKind::kStats, nullptr, index};
    }
    if (events) {
        return Route{RouteKind::kEvents, nullptr, index, everycamera};
    }
    if (eventid != 0) {
        return Route{RouteKind::kEventPicture, nullptr, index, false, eventid};
    }
    if (const WebAsset* asset = findwebasset(rest)) {
        return Route{RouteKind::kAsset, asset, index};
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
