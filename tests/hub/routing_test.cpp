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
    limits.havepicture = c.havepicture;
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
                  RouteKind::kNotFound}),
    [](const testing::TestParamInfo<RouteCase>& info) { return info.param.name; });

TEST(Refusals, CarryTheirStatusAndABody) {
    const struct {
        RouteKind kind;
        int status;
    } cases[] = {{RouteKind::kUnauthorized, 401}, {RouteKind::kNotFound, 404},
                 {RouteKind::kNotAllowed, 405},   {RouteKind::kUpgradeRequired, 426},
                 {RouteKind::kBusy, 503},         {RouteKind::kNoPicture, 503},
                 {RouteKind::kSnapshot, 0}};
    for (const auto& c : cases) {
        const Refusal refusal = refusalfor(c.kind);
        EXPECT_EQ(refusal.status, c.status);
        EXPECT_EQ(refusal.body.empty(), c.status == 0);
    }
}

}  // namespace
