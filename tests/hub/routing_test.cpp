// Which answer each request gets, from its method, path and upgrade and the hub's state alone.
#include "hub/routing.h"

#include <gtest/gtest.h>

namespace {

struct RouteCase {
    const char* name;
    const char* method;
    const char* target;
    bool upgrade;
    int viewers;  // streaming viewers connected, of at most 2
    bool havepicture;
    RouteKind kind;
};

class Routing : public testing::TestWithParam<RouteCase> {};

TEST_P(Routing, DecidesEveryRequestWithoutPasswords) {
    const RouteCase& c = GetParam();
    Authenticator open(nullptr);
    RequestFacts facts;
    facts.method = c.method;
    facts.target = c.target;
    facts.websocketupgrade = c.upgrade;
    HubLimits limits;
    limits.viewers = c.viewers;
    limits.maxviewers = 2;
    limits.cameras = {{"camera", true, c.havepicture}};
    const Route route = routerequest(facts, limits, open, "127.0.0.1");
    EXPECT_EQ(route.kind, c.kind);
    EXPECT_EQ(route.asset != nullptr, c.kind == RouteKind::kAsset);
}

INSTANTIATE_TEST_SUITE_P(
    Requests, Routing,
    testing::Values(
        RouteCase{"Page", "GET", "/", false, 0, false, RouteKind::kAsset},
        RouteCase{"PageWithAQuery", "GET", "/?x=1", false, 0, false, RouteKind::kAsset},
        RouteCase{"Snapshot", "GET", "/snapshot.jpg", false, 2, true, RouteKind::kSnapshot},
        RouteCase{"SnapshotBeforeAnyPicture", "GET", "/snapshot.jpg", false, 0, false,
                  RouteKind::kNoPicture},
        RouteCase{"Stream", "GET", "/stream.mjpg", false, 1, false, RouteKind::kStream},
        RouteCase{"StreamWithACacheBuster", "GET", "/stream.mjpg?t=5", false, 1, true,
                  RouteKind::kStream},
        RouteCase{"StreamBeyondTheLimit", "GET", "/stream.mjpg", false, 2, true, RouteKind::kBusy},
        RouteCase{"WebSocket", "GET", "/ws", true, 0, true, RouteKind::kWebSocket},
        RouteCase{"WebSocketBeyondTheLimit", "GET", "/ws", true, 2, true, RouteKind::kBusy},
        RouteCase{"WebSocketPathWithoutUpgrade", "GET", "/ws", false, 0, true,
                  RouteKind::kUpgradeRequired},
        RouteCase{"WebSocketPathWithoutUpgradeBeyondTheLimit", "GET", "/ws", false, 2, true,
                  RouteKind::kUpgradeRequired},
        RouteCase{"Stats", "GET", "/stats.json", false, 2, false, RouteKind::kStats},
        RouteCase{"Metrics", "GET", "/metrics", false, 2, false, RouteKind::kMetrics},
        RouteCase{"Post", "POST", "/snapshot.jpg", false, 0, true, RouteKind::kNotAllowed},
        // HEAD goes where GET goes (a WebSocket upgrade is a GET, so HEAD /ws never is one).
        RouteCase{"HeadPage", "HEAD", "/", false, 0, true, RouteKind::kAsset},
        RouteCase{"HeadSnapshot", "HEAD", "/snapshot.jpg", false, 2, true, RouteKind::kSnapshot},
        RouteCase{"HeadSnapshotBeforeAnyPicture", "HEAD", "/snapshot.jpg", false, 0, false,
                  RouteKind::kNoPicture},
        RouteCase{"HeadStream", "HEAD", "/stream.mjpg", false, 1, true, RouteKind::kStream},
        RouteCase{"HeadStreamBeyondTheLimit", "HEAD", "/stream.mjpg", false, 2, true,
                  RouteKind::kBusy},
        RouteCase{"HeadWebSocketPath", "HEAD", "/ws", false, 0, true, RouteKind::kUpgradeRequired},
        RouteCase{"HeadStats", "HEAD", "/stats.json", false, 0, true, RouteKind::kStats},
        RouteCase{"HeadMetrics", "HEAD", "/metrics", false, 0, true, RouteKind::kMetrics},
        RouteCase{"HeadUnknownPath", "HEAD", "/nothing", false, 0, true, RouteKind::kNotFound},
        RouteCase{"Options", "OPTIONS", "/", false, 0, true, RouteKind::kNotAllowed},
        RouteCase{"LowerCaseHead", "head", "/", false, 0, true, RouteKind::kNotAllowed},
        RouteCase{"UnknownPath", "GET", "/etc/passwd", false, 0, true, RouteKind::kNotFound},
        RouteCase{"PathClimbingUp", "GET", "/../snapshot.jpg", false, 0, true,
                  RouteKind::kNotFound},
        RouteCase{"CaseMatters", "GET", "/Snapshot.jpg", false, 0, true, RouteKind::kNotFound},
        RouteCase{"AbsoluteTarget", "GET", "http://x/snapshot.jpg", false, 0, true,
                  RouteKind::kNotFound},
        // The recordings: listed and fetched by GET (or HEAD), deleted by DELETE or a form's POST.
        RouteCase{"EventList", "GET", "/events.json?limit=5", false, 2, false,
                  RouteKind::kEventList},
        RouteCase{"EventClip", "GET", "/events/3.mp4", false, 2, false, RouteKind::kEventClip},
        RouteCase{"HeadEventClip", "HEAD", "/events/3.mp4", false, 0, false, RouteKind::kEventClip},
        RouteCase{"EventDeletion", "DELETE", "/events/3", false, 0, false, RouteKind::kEventDelete},
        RouteCase{"EventDeletionByAForm", "POST", "/events/3/delete", false, 0, false,
                  RouteKind::kEventDelete},
        RouteCase{"SegmentList", "GET", "/segments.json", false, 0, false, RouteKind::kSegmentList},
        RouteCase{"SegmentClip", "GET", "/segments/12.mp4", false, 0, false,
                  RouteKind::kSegmentClip},
        RouteCase{"SegmentDeletion", "DELETE", "/segments/12", false, 0, false,
                  RouteKind::kSegmentDelete},
        RouteCase{"SegmentDeletionByAForm", "POST", "/segments/12/delete", false, 0, false,
                  RouteKind::kSegmentDelete},
        RouteCase{"DeletionOfAClipPath", "DELETE", "/events/3.mp4", false, 0, false,
                  RouteKind::kNotAllowed},
        RouteCase{"DeletionOfTheList", "DELETE", "/events.json", false, 0, false,
                  RouteKind::kNotAllowed},
        RouteCase{"PostOfAnEventsPath", "POST", "/events/3", false, 0, false,
                  RouteKind::kNotAllowed},
        RouteCase{"DeletionByAFormWithDelete", "DELETE", "/events/3/delete", false, 0, false,
                  RouteKind::kNotAllowed},
        RouteCase{"GetOfADeletionPath", "GET", "/events/3/delete", false, 0, false,
                  RouteKind::kNotFound},
        RouteCase{"GetOfAnEventsPath", "GET", "/events/3", false, 0, false, RouteKind::kNotFound},
        RouteCase{"DeletionOfIdZero", "DELETE", "/events/0", false, 0, false,
                  RouteKind::kNotAllowed},
        RouteCase{"DeletionWithoutAnId", "DELETE", "/events/", false, 0, false,
                  RouteKind::kNotAllowed},
        RouteCase{"DeletionOfEveryEvent", "DELETE", "/events/*", false, 0, false,
                  RouteKind::kNotAllowed},
        RouteCase{"ClipOfANonNumber", "GET", "/events/x.mp4", false, 0, false,
                  RouteKind::kNotFound}),
    [](const testing::TestParamInfo<RouteCase>& info) { return info.param.name; });

// Three cameras: "door" with a picture, "yard" without one yet, "garage" hidden from the user.
struct CameraRouteCase {
    const char* name;
    const char* target;
    bool upgrade;
    RouteKind kind;
    size_t camera;  // for the routes that serve one
};

class CameraRouting : public testing::TestWithParam<CameraRouteCase> {};

// A GET of `target`, a WebSocket upgrade when `upgrade`.
RequestFacts getof(const char* target, bool upgrade) {
    RequestFacts facts;
    facts.method = "GET";
    facts.target = target;
    facts.websocketupgrade = upgrade;
    return facts;
}

TEST_P(CameraRouting, FindsTheCameraOrAnswersAsForAnUnknownPath) {
    const CameraRouteCase& c = GetParam();
    HubLimits limits;
    limits.maxviewers = 2;
    limits.cameras = {{"door", true, true}, {"yard", true, false}, {"garage", false, true}};
    const Route route = routerequest(getof(c.target, c.upgrade), limits, true);
    EXPECT_EQ(route.kind, c.kind);
    if (c.kind != RouteKind::kNotFound && c.kind != RouteKind::kUpgradeRequired) {
        EXPECT_EQ(route.camera, c.camera);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cameras, CameraRouting,
    testing::Values(
        CameraRouteCase{"Snapshot", "/cam/door/snapshot.jpg", false, RouteKind::kSnapshot, 0},
        CameraRouteCase{"SnapshotBeforeAnyPicture", "/cam/yard/snapshot.jpg", false,
                        RouteKind::kNoPicture, 1},
        CameraRouteCase{"Stream", "/cam/yard/stream.mjpg?t=1", false, RouteKind::kStream, 1},
        CameraRouteCase{"WebSocket", "/cam/yard/ws", true, RouteKind::kWebSocket, 1},
        CameraRouteCase{"WebSocketPathWithoutUpgrade", "/cam/yard/ws", false,
                        RouteKind::kUpgradeRequired, 1},
        CameraRouteCase{"Stats", "/cam/yard/stats.json", false, RouteKind::kStats, 1},
        CameraRouteCase{"Page", "/cam/yard/", false, RouteKind::kAsset, 1},
        CameraRouteCase{"PageWithoutTheSlash", "/cam/yard", false, RouteKind::kAsset, 1},
        CameraRouteCase{"PageFile", "/cam/yard/app.js", false, RouteKind::kAsset, 1},
        CameraRouteCase{"OldPathsMeanTheFirst", "/snapshot.jpg", false, RouteKind::kSnapshot, 0},
        CameraRouteCase{"List", "/cameras.json", false, RouteKind::kCameras, 0},
        CameraRouteCase{"HiddenSnapshot", "/cam/garage/snapshot.jpg", false, RouteKind::kNotFound,
                        0},
        CameraRouteCase{"HiddenStream", "/cam/garage/stream.mjpg", false, RouteKind::kNotFound, 0},
        CameraRouteCase{"HiddenWebSocket", "/cam/garage/ws", true, RouteKind::kNotFound, 0},
        CameraRouteCase{"HiddenWebSocketWithoutUpgrade", "/cam/garage/ws", false,
                        RouteKind::kNotFound, 0},
        CameraRouteCase{"HiddenStats", "/cam/garage/stats.json", false, RouteKind::kNotFound, 0},
        CameraRouteCase{"HiddenPage", "/cam/garage/", false, RouteKind::kNotFound, 0},
        CameraRouteCase{"UnknownCamera", "/cam/porch/snapshot.jpg", false, RouteKind::kNotFound, 0},
        CameraRouteCase{"NamesAreCaseSensitive", "/cam/Door/snapshot.jpg", false,
                        RouteKind::kNotFound, 0},
        CameraRouteCase{"NoName", "/cam//snapshot.jpg", false, RouteKind::kNotFound, 0},
        CameraRouteCase{"NoNameAtAll", "/cam/", false, RouteKind::kNotFound, 0},
        CameraRouteCase{"ClimbingToAnother", "/cam/door/../garage/snapshot.jpg", false,
                        RouteKind::kNotFound, 0},
        CameraRouteCase{"UnknownPathUnderACamera", "/cam/door/metrics", false, RouteKind::kNotFound,
                        0},
        CameraRouteCase{"Events", "/cam/yard/events/live", false, RouteKind::kEvents, 1},
        CameraRouteCase{"EventsOfEveryCamera", "/events/live", false, RouteKind::kEvents, 0},
        CameraRouteCase{"HiddenEvents", "/cam/garage/events/live", false, RouteKind::kNotFound, 0},
        CameraRouteCase{"EventPicture", "/cam/yard/events/12.jpg", false, RouteKind::kEventPicture,
                        1},
        CameraRouteCase{"EventPictureOfTheFirst", "/events/7.jpg", false, RouteKind::kEventPicture,
                        0},
        CameraRouteCase{"HiddenEventPicture", "/cam/garage/events/1.jpg", false,
                        RouteKind::kNotFound, 0},
        CameraRouteCase{"EventPictureOfIdZero", "/cam/door/events/0.jpg", false,
                        RouteKind::kNotFound, 0},
        CameraRouteCase{"EventPictureWithALeadingZero", "/cam/door/events/01.jpg", false,
                        RouteKind::kNotFound, 0},
        CameraRouteCase{"EventPictureWithoutAnId", "/cam/door/events/.jpg", false,
                        RouteKind::kNotFound, 0},
        CameraRouteCase{"EventPictureOfANonNumber", "/cam/door/events/1a.jpg", false,
                        RouteKind::kNotFound, 0},
        CameraRouteCase{"EventPictureBeyondAnyId", "/cam/door/events/99999999999999999999.jpg",
                        false, RouteKind::kNotFound, 0},
        CameraRouteCase{"EventList", "/cam/yard/events.json", false, RouteKind::kEventList, 1},
        CameraRouteCase{"EventListOfTheFirst", "/events.json", false, RouteKind::kEventList, 0},
        CameraRouteCase{"HiddenEventList", "/cam/garage/events.json", false, RouteKind::kNotFound,
                        0},
        CameraRouteCase{"EventClip", "/cam/yard/events/4.mp4", false, RouteKind::kEventClip, 1},
        CameraRouteCase{"HiddenEventClip", "/cam/garage/events/4.mp4", false, RouteKind::kNotFound,
                        0},
        CameraRouteCase{"SegmentList", "/cam/yard/segments.json", false, RouteKind::kSegmentList,
                        1},
        CameraRouteCase{"HiddenSegmentList", "/cam/garage/segments.json", false,
                        RouteKind::kNotFound, 0},
        CameraRouteCase{"SegmentClip", "/cam/door/segments/9.mp4", false, RouteKind::kSegmentClip,
                        0},
        CameraRouteCase{"HiddenSegmentClip", "/cam/garage/segments/9.mp4", false,
                        RouteKind::kNotFound, 0}),
    [](const testing::TestParamInfo<CameraRouteCase>& info) { return info.param.name; });

TEST(CameraRouting, OldPathsOfAHiddenFirstCameraAreNotFound) {
    HubLimits limits;
    limits.maxviewers = 2;
    limits.cameras = {{"door", false, true}, {"yard", true, true}};
    for (const char* target : {"/snapshot.jpg", "/stream.mjpg", "/ws", "/stats.json"}) {
        EXPECT_EQ(routerequest(getof(target, true), limits, true).kind, RouteKind::kNotFound)
            << target;
    }
    EXPECT_EQ(routerequest(getof("/", false), limits, true).kind, RouteKind::kAsset);
    // The events of every camera the user sees do not depend on seeing the first.
    const Route events = routerequest(getof("/events/live", false), limits, true);
    EXPECT_EQ(events.kind, RouteKind::kEvents);
    EXPECT_TRUE(events.everycamera);
}

TEST(CameraRouting, DeletionsNameTheirCameraAndIdAndFindNoHiddenOne) {
    HubLimits limits;
    limits.maxviewers = 2;
    limits.cameras = {{"door", false, true}, {"yard", true, true}};
    const struct {
        const char* method;
        const char* target;
        RouteKind kind;
        size_t camera;
        uint64_t id;
    } cases[] = {
        {"DELETE", "/cam/yard/events/17", RouteKind::kEventDelete, 1, 17},
        {"POST", "/cam/yard/events/18/delete", RouteKind::kEventDelete, 1, 18},
        {"DELETE", "/cam/yard/segments/1700000000000", RouteKind::kSegmentDelete, 1, 1700000000000},
        {"POST", "/cam/yard/segments/5/delete", RouteKind::kSegmentDelete, 1, 5},
        {"GET", "/cam/yard/events/19.mp4", RouteKind::kEventClip, 1, 19},
        // The old paths mean the first camera, which this user may not see.
        {"DELETE", "/events/17", RouteKind::kNotFound, 0, 0},
        {"POST", "/events/17/delete", RouteKind::kNotFound, 0, 0},
        {"DELETE", "/cam/door/segments/5", RouteKind::kNotFound, 0, 0},
        {"GET", "/events/19.mp4", RouteKind::kNotFound, 0, 0},
    };
    for (const auto& c : cases) {
        RequestFacts facts = getof(c.target, false);
        facts.method = c.method;
        const Route route = routerequest(facts, limits, true);
        EXPECT_EQ(route.kind, c.kind) << c.method << " " << c.target;
        if (c.kind != RouteKind::kNotFound) {
            EXPECT_EQ(route.camera, c.camera) << c.target;
            EXPECT_EQ(route.id, c.id) << c.target;
        }
    }
}

TEST(CameraRouting, EventStreamsCountAsStreamingViewers) {
    HubLimits limits;
    limits.viewers = 2;
    limits.maxviewers = 2;
    limits.cameras = {{"door", true, true}};
    for (const char* target : {"/events/live", "/cam/door/events/live"}) {
        EXPECT_EQ(routerequest(getof(target, false), limits, true).kind, RouteKind::kBusy)
            << target;
    }
    EXPECT_EQ(routerequest(getof("/cam/door/events/3.jpg", false), limits, true).kind,
              RouteKind::kEventPicture);
}

TEST(Refusals, CarryTheirStatusAndABody) {
    const struct {
        RouteKind kind;
        int status;
    } cases[] = {{RouteKind::kUnauthorized, 401},
                 {RouteKind::kNotFound, 404},
                 {RouteKind::kNotAllowed, 405},
                 {RouteKind::kUpgradeRequired, 426},
                 {RouteKind::kBusy, 503},
                 {RouteKind::kNoPicture, 503},
                 {RouteKind::kForeignDeletion, 403},
                 {RouteKind::kSnapshot, 0}};
    for (const auto& c : cases) {
        const Refusal refusal = refusalfor(c.kind);
        EXPECT_EQ(refusal.status, c.status);
        EXPECT_EQ(refusal.body.empty(), c.status == 0);
    }
}

}  // namespace
