// What the hub does with a request, decided from its method, target, credentials and the
// hub's limits alone, before anything is sent.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "hub/auth.h"
#include "hub/webassets.h"

enum class RouteKind {
    kAsset,            // the page or one of its files
    kSnapshot,         // /snapshot.jpg, /cam/NAME/snapshot.jpg
    kStream,           // /stream.mjpg, /cam/NAME/stream.mjpg
    kWebSocket,        // /ws, /cam/NAME/ws: an upgrade to WebSocket
    kStats,            // /stats.json, /cam/NAME/stats.json
    kMetrics,          // /metrics
    kCameras,          // /cameras.json
    kEvents,           // /events/live, /cam/NAME/events/live: Server-Sent Events of motion
    kEventPicture,     // /cam/NAME/events/ID.jpg: the peak picture of an event
    kEventList,        // /cam/NAME/events.json: the stored events, newest first, paged
    kEventClip,        // /cam/NAME/events/ID.mp4: an event's clip
    kEventDelete,      // DELETE /cam/NAME/events/ID, POST /cam/NAME/events/ID/delete
    kSegmentList,      // /cam/NAME/segments.json: the continuous recording's segments
    kSegmentClip,      // /cam/NAME/segments/ID.mp4
    kSegmentDelete,    // DELETE /cam/NAME/segments/ID, POST /cam/NAME/segments/ID/delete
    kUnauthorized,     // 401: no user's name and password, or wrong ones
    kNotFound,         // 404
    kNotAllowed,       // 405: a method other than GET and HEAD
    kUpgradeRequired,  // 426: /ws without a WebSocket upgrade
    kBusy,             // 503: as many streaming viewers as allowed
    kHashesBusy,       // 503: as many passwords waiting for their hash as allowed
    kForeignOrigin,    // 403: a WebSocket upgrade from another site's page
    kForeignDeletion,  // 403: a deletion asked by another site's page
    kNoPicture,        // 503: nothing has come from the server yet
};

// The parts of a request that decide its route.
struct RequestFacts {
    std::string_view method;
    std::string_view target;         // as the request line gives it, query included
    std::string_view authorization;  // the Authorization header, empty when absent
    bool websocketupgrade = false;   // a well-formed WebSocket upgrade request
};

// One camera as a request sees it.
struct CameraLimits {
    std::string_view name;
    bool visible = true;       // the request's user may see it
    bool havepicture = false;  // a picture has come from its server
};

// The hub's state that bears on a request.
struct HubLimits {
    int viewers = 0;     // streaming viewers (MJPEG and WebSocket) of every camera connected now
    int maxviewers = 0;  // the most allowed at once
    std::vector<CameraLimits> cameras;  // in the hub's order: the old paths mean the first
};

struct Route {
    RouteKind kind = RouteKind::kNotFound;
    const WebAsset* asset = nullptr;  // for kAsset
    size_t camera = 0;                // the camera served, an index into HubLimits::cameras
    bool everycamera = false;         // for kEvents at /events/live: every camera the user sees
    uint64_t id = 0;                  // for the routes of one event or segment: its id
};

// A request's path as the camera it names and the path under it: "/cam/door/ws" is
// {true, "door", "/ws"}, "/cam/door" and "/cam/door/" are {true, "door", "/"}; a path outside
// /cam/ is {false, "", path}, meaning the first camera.
struct CameraPath {
    bool named = false;
    std::string_view camera;
    std::string_view rest;
};
CameraPath camerapath(std::string_view path);

// The route of a request from `peer`. With a users file every path, a missing one included, asks
// for credentials first (kUnauthorized, telling `auth` of the failure); then methods other than
// GET and HEAD are refused (HEAD routes as GET does), then the path decides. A camera that does
// not exist or that the user may not see is kNotFound, as an unknown path is; the old paths of
// one camera's stream, snapshot and figures mean the first camera. Under a camera, /ws without
// an upgrade is kUpgradeRequired, a streaming path beyond the viewer limit kBusy (a stream
// without a picture yet waits for one), a snapshot without a picture kNoPicture, and the page's
// files are served as at the top ("/" the page). /events/live streams the events of every camera
// the user may see and counts as a streaming viewer, as /cam/NAME/events/live does for one. The
// recordings' paths (the kinds from kEventList to kSegmentDelete) are a camera's like the rest,
// the old ones meaning the first; a deletion is a DELETE of the event's or segment's path or a
// POST of that path's /delete, and other methods there are refused.
Route routerequest(const RequestFacts& request, const HubLimits& limits, Authenticator& auth,
                   const std::string& peer);
// The same for a request whose credentials were judged already, by auth.allow() on another
// thread: `allowed` false is kUnauthorized.
Route routerequest(const RequestFacts& request, const HubLimits& limits, bool allowed);

// The answer to a route that serves nothing of the picture: its status, reason and a short
// plain-text body.
struct Refusal {
    int status = 0;
    std::string_view body;
};

// True for the kinds that serve a camera's recordings: kEventPicture and kEventList to
// kSegmentDelete.
bool isplayback(RouteKind kind);

// The refusal for kUnauthorized, kNotFound, kNotAllowed, kUpgradeRequired, kBusy, kHashesBusy,
// kForeignOrigin, kForeignDeletion and kNoPicture; status 0 for the other kinds.
Refusal refusalfor(RouteKind kind);

// The path of a request target: what stands before any '?'.
std::string_view targetpath(std::string_view target);
