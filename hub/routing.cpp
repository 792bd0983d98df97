// What the hub does with a request, decided from its method, target, credentials and the
// hub's limits alone, before anything is sent.
#include "hub/routing.h"

#include <optional>

std::string_view targetpath(std::string_view target) {
    // Without a '?', find() gives npos and substr() keeps the whole target. The result views the
    // caller's string: "/ws?a=1" gives "/ws".
    return target.substr(0, target.find('?'));
}

Route routerequest(const RequestFacts& request, const HubLimits& limits, Authenticator& auth,
                   const std::string& peer) {
    // When no credentials are required, the || skips allow(), so the Authenticator is not asked to
    // judge the request.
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

// The id in `rest` between `prefix` and `suffix` ("/events/" "7" ".jpg"; 1 to 19 digits, no
// leading zero); 0 when `rest` is not such a path.
uint64_t pathid(std::string_view rest, std::string_view prefix, std::string_view suffix) {
    if (rest.size() <= prefix.size() + suffix.size() || rest.substr(0, prefix.size()) != prefix ||
        rest.substr(rest.size() - suffix.size()) != suffix) {
        return 0;
    }
    const std::string_view digits =
        rest.substr(prefix.size(), rest.size() - prefix.size() - suffix.size());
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

// A path under a camera of one event or segment: ID between its prefix and suffix, asked with
// its method (GET meaning HEAD too).
struct IdPath {
    std::string_view prefix;
    std::string_view suffix;
    std::string_view method;
    RouteKind kind;
};

constexpr IdPath kIdPaths[] = {
    {"/events/", ".jpg", "GET", RouteKind::kEventPicture},
    {"/events/", ".mp4", "GET", RouteKind::kEventClip},
    {"/events/", "", "DELETE", RouteKind::kEventDelete},
    {"/events/", "/delete", "POST", RouteKind::kEventDelete},
    {"/segments/", ".mp4", "GET", RouteKind::kSegmentClip},
    {"/segments/", "", "DELETE", RouteKind::kSegmentDelete},
    {"/segments/", "/delete", "POST", RouteKind::kSegmentDelete},
};

// The route of an event's or a segment's path `rest` asked with `method` (GET for HEAD), its
// camera not yet set; kNotFound when `rest` is none such. A path of a GET asked with another
// method is kNotAllowed.
Route idroute(std::string_view method, std::string_view rest) {
    for (const IdPath& path : kIdPaths) {
        const uint64_t id = pathid(rest, path.prefix, path.suffix);
        if (id != 0 && path.method == method) {
            return Route{path.kind, nullptr, 0, false, id};
        }
        if (id != 0 && path.method == "GET") {
            return Route{RouteKind::kNotAllowed};
        }
    }
    return Route{RouteKind::kNotFound};
}

}  // namespace

Route routerequest(const RequestFacts& request, const HubLimits& limits, bool allowed) {
    if (!allowed) {
        return Route{RouteKind::kUnauthorized};
    }
    // HEAD is answered as GET is, its body left out by whoever sends the answer.
    const bool get = request.method == "GET" || request.method == "HEAD";
    const std::string_view path = targetpath(request.target);
    const CameraPath where = camerapath(path);
    const std::string_view rest = where.rest;
    const Route byid = idroute(get ? "GET" : request.method, rest);
    const bool deletion =
        byid.kind == RouteKind::kEventDelete || byid.kind == RouteKind::kSegmentDelete;
    if (!get && !deletion) {
        return Route{RouteKind::kNotAllowed};
    }
    if (path == "/metrics") {
        return Route{RouteKind::kMetrics};
    }
    if (path == "/cameras.json") {
        return Route{RouteKind::kCameras};
    }
    const std::optional<size_t> camera = findcamera(limits.cameras, where);
    const bool events = rest == "/events/live";
    const bool streaming = rest == "/stream.mjpg" || rest == "/ws" || events;
    const bool listing = rest == "/events.json" || rest == "/segments.json";
    // The top /events/live tells of every camera the user sees, whether or not the first.
    const bool everycamera = events && !where.named;
    if (!camera && !everycamera &&
        (where.named || streaming || listing || byid.kind != RouteKind::kNotFound ||
         rest == "/snapshot.jpg" || rest == "/stats.json")) {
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
    if (listing) {
        return Route{rest == "/events.json" ? RouteKind::kEventList : RouteKind::kSegmentList,
                     nullptr, index};
    }
    if (byid.kind != RouteKind::kNotFound) {
        Route route = byid;
        route.camera = index;
        return route;
    }
    if (const WebAsset* asset = findwebasset(rest)) {
        return Route{RouteKind::kAsset, asset, index};
    }
    return Route{RouteKind::kNotFound};
}

bool isplayback(RouteKind kind) {
    switch (kind) {
        case RouteKind::kEventPicture:
        case RouteKind::kEventList:
        case RouteKind::kEventClip:
        case RouteKind::kEventDelete:
        case RouteKind::kSegmentList:
        case RouteKind::kSegmentClip:
        case RouteKind::kSegmentDelete:
            return true;
        default:
            return false;
    }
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
        case RouteKind::kForeignDeletion:
            return {403, "A page from another site may not delete recordings.\n"};
        case RouteKind::kNoPicture:
            return {503, "No picture has come from the camera's server yet.\n"};
        default:
            return {};
    }
}
