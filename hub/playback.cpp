// The answers of the hub's recordings.
#include "hub/playback.h"

#include <algorithm>

#include "hub/byterange.h"
#ifdef ORRELIN_HAVE_RECORDING
#include "hub/eventstore.h"
#include "hub/listing.h"
#endif

namespace http = boost::beast::http;

namespace {

Answer notfound() {
    return refusal(RouteKind::kNotFound);
}

// The answer to a path of the recordings on a hub that keeps none.
Answer norecordings() {
    return plainanswer(404, "This hub keeps no recordings: it was started without --data.\n");
}

#ifdef ORRELIN_HAVE_RECORDING
// `path` (of `contenttype`) whole, or the part the request's Range header asks for (206); 416
// for a range outside it, 404 when it has gone meanwhile.
PlaybackAnswer servefile(const std::string& path, const char* contenttype, const Request& request) {
    FileRangeBody::value_type body;
    error_code error;
    body.file.open(path.c_str(), beast::file_mode::scan, error);
    const uint64_t size = error ? 0 : body.file.size(error);
    if (error) {
        return notfound();
    }
    const auto header = request[http::field::range];
    const ByteRange range = byterange(std::string_view(header.data(), header.size()), size);
    const std::string total = std::to_string(size);
    if (range.kind == ByteRange::Kind::kUnsatisfiable) {
        Answer refused = plainanswer(416, "The range asked for is not within the file.\n");
        refused.set(http::field::content_range, "bytes */" + total);
        return refused;
    }
    const bool part = range.kind == ByteRange::Kind::kPart;
    body.first = part ? range.first : 0;
    body.length = part ? range.last - range.first + 1 : size;
    FileAnswer answer{part ? http::status::partial_content : http::status::ok, 11};
    answer.set(http::field::server, "OrrelinHub");
    answer.set(http::field::content_type, contenttype);
    answer.set(http::field::cache_control, "no-cache");
    answer.set(http::field::accept_ranges, "bytes");
    if (part) {
        answer.set(http::field::content_range, "bytes " + std::to_string(range.first) + "-" +
                                                   std::to_string(range.last) + "/" + total);
    }
    answer.body() = std::move(body);
    answer.prepare_payload();
    return answer;
}

// `stored` (an event or a segment of the route's id) when it is the route's camera's.
template <class Stored>
std::optional<Stored> ofroutecamera(const HubState& hub, const Route& route,
                                    std::optional<Stored> stored) {
    if (stored && stored->camera != hub.cameras[route.camera].source.name) {
        return std::nullopt;
    }
    return stored;
}

std::optional<StoredEvent> routedevent(const HubState& hub, const Route& route) {
    return ofroutecamera(hub, route, hub.settings.store->event(route.id));
}

std::optional<StoredSegment> routedsegment(const HubState& hub, const Route& route) {
    return ofroutecamera(hub, route, hub.settings.store->segment(route.id));
}
#endif

// The peak picture of the route's event: its file, else the one kept in memory.
PlaybackAnswer eventpicture(const HubState& hub, const Route& route, const Request& request) {
#ifdef ORRELIN_HAVE_RECORDING
    if (hub.settings.store) {
        const std::optional<StoredEvent> event = routedevent(hub, route);
        const std::string file = event ? hub.settings.store->picturefile(*event) : "";
        if (!file.empty()) {
            return servefile(file, "image/jpeg", request);
        }
    }
#else
    (void)request;
#endif
    for (const EventPicture& picture : hub.cameras[route.camera].eventpictures) {
        if (picture.id == route.id) {
            return answerwith("image/jpeg",
                              std::string(picture.jpeg->begin(), picture.jpeg->end()));
        }
    }
    return notfound();
}

#ifdef ORRELIN_HAVE_RECORDING
// The listing the request's query asks for of the route's camera: `list` gives the items of a
// StoreQuery, `json` their document with the path of the next page.
template <class List, class Json>
Answer listing(const HubState& hub, const Route& route, const Request& request,
               const char* document, List list, Json json) {
    StoreQuery query;
    const std::string& camera = hub.cameras[route.camera].source.name;
    query.cameras = {camera};
    std::string problem;
    const auto target = request.target();
    if (!readlistingquery(std::string_view(target.data(), target.size()), &query, &problem)) {
        return plainanswer(400, problem + "\n");
    }
    const auto items = list(query);
    const std::string next =
        items.size() == static_cast<size_t>(query.limit)
            ? nextpage("/cam/" + camera + "/" + document, query, items.back().startms)
            : std::string();
    return answerwith("application/json", json(items, next));
}

// 204 once `remove` has removed `stored` (the route's event or segment), 404 when it was not
// there; 409 while it is `underway`, so that no file is written after its row went.
template <class Stored, class Remove>
Answer deletion(const std::optional<Stored>& stored, bool underway, Remove remove) {
    if (stored && underway) {
        return plainanswer(409, "This is still being recorded: it can be deleted once done.\n");
    }
    if (!stored || !remove()) {
        return notfound();
    }
    Answer done = answerwith("text/plain; charset=utf-8", "");
    done.result(http::status::no_content);
    return done;
}

// The answer of the store `store` to a route of its events' or segments'.
PlaybackAnswer answerstored(HubState& hub, EventStore* store, const Route& route,
                            const Request& request) {
    switch (route.kind) {
        case RouteKind::kEventList:
            return listing(
                hub, route, request, "events.json",
                [store](const StoreQuery& query) { return store->events(query); }, eventlistjson);
        case RouteKind::kSegmentList:
            return listing(
                hub, route, request, "segments.json",
                [store](const StoreQuery& query) { return store->segments(query); },
                segmentlistjson);
        case RouteKind::kEventClip: {
            const std::optional<StoredEvent> event = routedevent(hub, route);
            const std::string file = event ? store->clipfile(*event) : "";
            return file.empty() ? PlaybackAnswer(notfound())
                                : servefile(file, "video/mp4", request);
        }
        case RouteKind::kSegmentClip: {
            const std::optional<StoredSegment> segment = routedsegment(hub, route);
            const std::string file = segment ? store->segmentfile(*segment) : "";
            return file.empty() ? PlaybackAnswer(notfound())
                                : servefile(file, "video/mp4", request);
        }
        case RouteKind::kEventDelete: {
            const std::optional<StoredEvent> event = routedevent(hub, route);
            return deletion(event, event && event->endms == 0, [&] {
                std::deque<EventPicture>& kept = hub.cameras[route.camera].eventpictures;
                kept.erase(std::remove_if(kept.begin(), kept.end(),
                                          [&](const EventPicture& p) { return p.id == route.id; }),
                           kept.end());
                return store->removeevent(route.id);
            });
        }
        case RouteKind::kSegmentDelete: {
            const std::optional<StoredSegment> segment = routedsegment(hub, route);
            return deletion(segment, segment && !segment->done,
                            [&] { return store->removesegment(route.id); });
        }
        default:
            return notfound();
    }
}
#endif

}  // namespace

PlaybackAnswer answerplayback(HubState& hub, const Route& route, const Request& request) {
    if (route.kind == RouteKind::kEventPicture) {
        return eventpicture(hub, route, request);
    }
#ifdef ORRELIN_HAVE_RECORDING
    if (hub.settings.store) {
        return answerstored(hub, hub.settings.store, route, request);
    }
#endif
    return norecordings();
}
