// Fuzz target: the hub's request handling fed arbitrary bytes as one viewer's connection: the
// requests are parsed with the hub's bounds one after another, each routed against a users file
// by the same authenticator, until one cannot be read. Whatever is sent, no route serves
// anything without a user's right name and password.
#include <unistd.h>

#include <boost/asio/buffer.hpp>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "hub/auth.h"
#include "hub/request.h"
#include "hub/routing.h"
#include "hub/users.h"

namespace {

constexpr ScryptCost kCheap{16, 1, 1};  // hashes in microseconds, so that inputs run fast
constexpr int kMaxRequests = 16;        // requests read from one input

// The users file every input is checked against: alice ("secret") and bob ("pass:word").
const UserTable& users() {
    static const UserTable* table = [] {
        char folder[] = "/tmp/hub_request_fuzzer.XXXXXX";
        if (mkdtemp(folder) == nullptr) {
            abort();
        }
        const std::string path = std::string(folder) + "/users";
        auto* loaded = new UserTable;
        if (adduser(path, "alice", "secret", kCheap) != 0 ||
            adduser(path, "bob", "pass:word", kCheap) != 0 || UserTable::load(path, loaded) != 0) {
            abort();
        }
        unlink(path.c_str());
        rmdir(folder);
        return loaded;
    }();
    return *table;
}

// True when `kind` serves something: a part of the page, a picture, a stream, a statistic, or
// one of the recordings.
bool serves(RouteKind kind) {
    switch (kind) {
        case RouteKind::kAsset:
        case RouteKind::kSnapshot:
        case RouteKind::kStream:
        case RouteKind::kWebSocket:
        case RouteKind::kStats:
        case RouteKind::kMetrics:
        case RouteKind::kCameras:
        case RouteKind::kEvents:
            return true;
        default:
            return isplayback(kind);
    }
}

// Aborts unless `route`, given to `facts` under `limits`, keeps the hub's promises: credentials
// were right for anything past the check, a refusal has a status and a body, a served route
// none, and the limits hold.
void checkroute(const Route& route, const RequestFacts& facts, const HubLimits& limits) {
    std::string name, password;
    const bool allowed = route.kind != RouteKind::kUnauthorized;
    if (allowed &&
        !(parsebasic(facts.authorization, &name, &password) && users().verify(name, password))) {
        abort();
    }
    const Refusal refusal = refusalfor(route.kind);
    if (serves(route.kind) != (refusal.status == 0) ||
        (refusal.status != 0 && refusal.body.empty()) ||
        (route.kind == RouteKind::kAsset) != (route.asset != nullptr)) {
        abort();
    }
    const bool streaming = route.kind == RouteKind::kStream || route.kind == RouteKind::kWebSocket;
    const bool deletion =
        route.kind == RouteKind::kEventDelete || route.kind == RouteKind::kSegmentDelete;
    if ((streaming && limits.viewers >= limits.maxviewers) ||
        (route.camera >= limits.cameras.size()) ||
        (route.kind == RouteKind::kSnapshot && !limits.cameras[route.camera].havepicture) ||
        (streaming && !limits.cameras[route.camera].visible) ||
        (isplayback(route.kind) && !limits.cameras[route.camera].visible) ||
        (serves(route.kind) && (deletion ? facts.method != "DELETE" && facts.method != "POST"
                                         : facts.method != "GET" && facts.method != "HEAD")) ||
        (route.kind == RouteKind::kWebSocket && facts.method != "GET")) {
        abort();
    }
}

}  // namespace

// The first byte sets the hub's state (a picture or not of the first camera, the second one
// hidden or not, viewers and their limit), the second
// the peer's address and how far the clock moves between requests; the rest is the connection.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) {
        return 0;
    }
    HubLimits limits;
    limits.cameras = {{"door", true, (data[0] & 1) != 0}, {"yard", (data[0] & 2) != 0, true}};
    limits.viewers = (data[0] >> 2) & 3;
    limits.maxviewers = 1 + ((data[0] >> 4) & 7);
    const std::string peer = "192.0.2." + std::to_string(data[1] & 3);
    const auto step = std::chrono::milliseconds(100 * (data[1] >> 2));
    Authenticator::Clock::time_point now{};
    Authenticator auth(&users(), [&now] { return now; });

    boost::asio::const_buffer rest(data + 2, size - 2);
    for (int i = 0; i < kMaxRequests && rest.size() > 0; ++i) {
        RequestParser parser;
        limitparser(parser);
        parser.eager(true);
        boost::system::error_code error;
        while (!error && !parser.is_done() && rest.size() > 0) {
            const size_t used = parser.put(rest, error);
            if (used == 0 && !error) {
                break;  // needs more bytes than there are
            }
            rest += used;
        }
        if (error || !parser.is_done()) {
            break;  // the hub answers 400 or 431, or waits, and reads no more
        }
        const Request& request = parser.get();
        const RequestFacts facts = requestfacts(request);
        checkroute(routerequest(facts, limits, auth, peer), facts, limits);
        if (auth.penalty(peer) > kMaxPenalty) {
            abort();
        }
        now += step;
    }
    return 0;
}
