// The hub's plain HTTP answers, and whether a WebSocket upgrade comes from an allowed page.
#include "hub/answers.h"

#include "hub/auth.h"
#include "hub/cameralist.h"
#include "hub/hubstate.h"
#include "hub/livepicture.h"
#include "hub/origin.h"

namespace http = boost::beast::http;

// The 11 is Beast's number for HTTP/1.1. The status 200 is a starting value that plainanswer()
// overwrites.
Answer answerwith(std::string contenttype, std::string body) {
    Answer answer{http::status::ok, 11};
    answer.set(http::field::server, "OrrelinHub");
    answer.set(http::field::content_type, contenttype);
    answer.set(http::field::cache_control, "no-cache, no-store");
    answer.body() = std::move(body);
    return answer;
}

// Builds on answerwith(), so refusals also carry the no-store header. Beast throws for a status
// above 999.
Answer plainanswer(int status, std::string_view body) {
    Answer answer = answerwith("text/plain; charset=utf-8", std::string(body));
    answer.result(static_cast<unsigned>(status));
    return answer;
}

// Call it with a kind that refuses: refusalfor() gives the serving kinds status 0, as the fuzz
// target checks, and that would become the status of the answer.
Answer refusal(RouteKind kind) {
    Answer refused = plainanswer(refusalfor(kind).status, refusalfor(kind).body);
    // A browser asks its user for a name and password when a 401 carries this challenge.
    if (kind == RouteKind::kUnauthorized) {
        refused.set(http::field::www_authenticate, Authenticator::kChallenge);
    }
    if (kind == RouteKind::kNotAllowed) {
        refused.set(http::field::allow, "GET, HEAD");
    }
    if (kind == RouteKind::kBusy || kind == RouteKind::kNoPicture ||
        kind == RouteKind::kHashesBusy) {
        // Retry-After counts in seconds, so the client is asked to wait one second.
        refused.set(http::field::retry_after, "1");
    }
    return refused;
}

namespace {

// The value of `field` in `request`, empty when absent.
std::string_view headerof(const Request& request, http::field field) {
    // An absent field reads as an empty value. The view points into `request`, so it must not
    // outlive it.
    const auto value = request[field];
    return std::string_view(value.data(), value.size());
}

// The figures of every camera `request` may see, in order.
std::vector<StatsSnapshot> visiblesnapshots(const HubState& hub, const Request& request) {
    std::vector<StatsSnapshot> cameras;
    // The cameras are chosen by the request's own Authorization header, so the metrics and the
    // camera list leave out those its user may not see.
    for (size_t camera : hub.visiblecameras(headerof(request, http::field::authorization))) {
        cameras.push_back(hub.snapshot(camera));
    }
    return cameras;
}

bool servestls(const HubState& hub) {
#ifdef ORRELIN_HAVE_TLS
    // settings.tls counts only in a build with ORRELIN_HAVE_TLS; without it the answer is false
    // whatever the settings hold.
    return hub.settings.tls != nullptr;
#else
    (void)hub;
    return false;
#endif
}

}  // namespace

Answer answerfor(const HubState& hub, const Route& route, const Request& request) {
    switch (route.kind) {
        case RouteKind::kAsset:
            // Routing sets `asset` for this kind and no other, which the fuzz target checks, so it
            // is not tested for null here.
            return answerwith(std::string(route.asset->contenttype),
                              std::string(route.asset->body));
        case RouteKind::kSnapshot: {
            // Routing chose this kind while the camera had a picture, but that may have changed
            // since, so it is looked at again. `jpeg` stays in scope until its bytes are copied
            // into the answer's body.
            const JpegStream jpeg = hub.cameras[route.camera].picture.jpeg();
            if (jpeg.empty()) {
                // None since a keyframe the hub had no memory for, or the encoder failed.
                return refusal(RouteKind::kNoPicture);
            }
            return answerwith("image/jpeg", std::string(jpeg.data, jpeg.data + jpeg.size));
        }
        case RouteKind::kStats:
            return answerwith("application/json", renderstatsjson(hub.snapshot(route.camera)));
        case RouteKind::kMetrics: {
            // The hub's own figures are gathered in two steps into one snapshot, the counters
            // first and then describehub(), and are passed apart from the cameras' figures.
            StatsSnapshot own;
            readcounters(hub.counters, &own);
            hub.describehub(&own);
            return answerwith("text/plain; version=0.0.4; charset=utf-8",
                              rendermetrics(own, visiblesnapshots(hub, request)));
        }
        case RouteKind::kCameras: {
            // The host comes from the Host header the client sent, so the RTSP addresses name the
            // hub as this client reached it.
            const RtspAddress rtsp{hostofheader(headerof(request, http::field::host)), hub.rtspport,
                                   servestls(hub)};
            return answerwith("application/json",
                              rendercamerasjson(visiblesnapshots(hub, request), rtsp));
        }
        case RouteKind::kEvents:  // a HEAD: the stream's head alone
            return answerwith("text/event-stream", "");
        case RouteKind::kEventPicture:  // HttpSession answers these from the recordings
        case RouteKind::kEventList:     // (playback.h)
        case RouteKind::kEventClip:
        case RouteKind::kEventDelete:
        case RouteKind::kSegmentList:
        case RouteKind::kSegmentClip:
        case RouteKind::kSegmentDelete:
        case RouteKind::kStream:     // HttpSession hands these to a viewer, or answers a HEAD
        case RouteKind::kWebSocket:  // of the stream with its head alone
        case RouteKind::kUnauthorized:
        case RouteKind::kNotFound:
        case RouteKind::kNotAllowed:
        case RouteKind::kUpgradeRequired:
        case RouteKind::kBusy:
        case RouteKind::kHashesBusy:
        case RouteKind::kForeignOrigin:
        case RouteKind::kForeignDeletion:
        case RouteKind::kNoPicture:
            break;
    }
    // Kinds left to HttpSession also end here, and refusalfor() has no status for those that serve
    // something, so they have to be taken out before this call.
    return refusal(route.kind);
}

Route withorigin(HubState& hub, const Route& route, const Request& request, bool tls) {
    const bool deletion =
        route.kind == RouteKind::kEventDelete || route.kind == RouteKind::kSegmentDelete;
    // Browsers let any page open a WebSocket to another site or post a form to it, so these kinds
    // need a check of the origin. Other routes pass unchanged.
    if (route.kind != RouteKind::kWebSocket && !deletion) {
        return route;
    }
    // An Origin value includes the scheme, which the Host header lacks, so `tls` has to describe
    // the connection this request came over.
    if (originallowed(headerof(request, http::field::origin), headerof(request, http::field::host),
                      tls, hub.settings.alloworigins)) {
        return route;
    }
    ++hub.counters.refusedorigins;
    // The new route carries the kind alone: the camera and the rest of the old route are dropped,
    // so answerfor() can only refuse it.
    return Route{deletion ? RouteKind::kForeignDeletion : RouteKind::kForeignOrigin};
}
