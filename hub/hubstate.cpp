// What the hub's event loop shares between its connections.
#include "hub/hubstate.h"

#include <boost/asio/post.hpp>

#ifdef ORRELIN_HAVE_RECORDING
#include "hub/eventstore.h"
#endif

HubState::HubState(asio::io_context& loop, ServerSettings settings, HubCounters& counters)
    : loop(loop),
      settings(std::move(settings)),
      counters(counters),
      acceptor(loop),
      relayacceptor(loop) {
    for (const CameraSource& source : this->settings.cameras) {
        cameras.emplace_back(source);
    }
}

HubLimits HubState::limits(std::string_view authorization) const {
    HubLimits limits;
    limits.maxviewers = settings.maxviewers;
    for (const CameraFeed& camera : cameras) {
        limits.viewers += camera.counters.viewers[ViewerKind::kMjpeg] +
                          camera.counters.viewers[ViewerKind::kWebSocket] +
                          camera.counters.viewers[ViewerKind::kEvents];
        limits.cameras.push_back(CameraLimits{
            camera.source.name, settings.auth->maysee(authorization, camera.source.name),
            camera.current != nullptr});
    }
    return limits;
}

std::vector<size_t> HubState::visiblecameras(std::string_view authorization) const {
    std::vector<size_t> visible;
    for (size_t i = 0; i < cameras.size(); ++i) {
        if (settings.auth->maysee(authorization, cameras[i].source.name)) {
            visible.push_back(i);
        }
    }
    return visible;
}

uint64_t HubState::addwaiting(const std::string& peer, const std::shared_ptr<Waiting>& connection) {
    std::vector<std::weak_ptr<Waiting>> evicted;
    const uint64_t key = waiting.add(failingnetwork(peer), connection, &evicted);
    for (const std::weak_ptr<Waiting>& entry : evicted) {
        ++counters.evictedwaiting;
        if (const std::shared_ptr<Waiting> connection = entry.lock()) {
            connection->evict();
        }
    }
    return key;
}

uint64_t HubState::queuehash(const std::string& peer, HashQueue::Job hash, HashQueue::Job refuse) {
    const unsigned failures = settings.auth->beginhash(peer);
    const uint64_t ticket =
        hashes.push(failingnetwork(peer), failures, std::move(hash), std::move(refuse));
    if (ticket != 0) {
        asio::post(hashing, [this] {
            if (const HashQueue::Job job = hashes.pop()) {
                job();
            }
        });
    }
    return ticket;
}

void HubState::fail(FailKind kind) {
    ++counters.failed[kind];
}

StatsSnapshot HubState::snapshot(size_t camera) const {
    const CameraFeed& feed = cameras[camera];
    StatsSnapshot stats;
    stats.camera = feed.source.name;
    if (feed.source.describeupstream) {
        feed.source.describeupstream(&stats);
    }
    readcounters(feed.counters, &stats);
    readcounters(counters, &stats);
    describehub(&stats);
    if (feed.current) {
        stats.width = feed.current->width;
        stats.height = feed.current->height;
    }
    return stats;
}

void HubState::describehub(StatsSnapshot* stats) const {
#ifdef ORRELIN_HAVE_RECORDING
    if (settings.store) {
        stats->recording = true;
        stats->store = settings.store->figures();
    }
#endif
    if (settings.describetelling) {
        settings.describetelling(stats);
    }
}

std::string peername(const tcp::socket& socket) {
    error_code error;
    const tcp::endpoint peer = socket.remote_endpoint(error);
    return error ? std::string("unknown") : peer.address().to_string();
}

void HubState::tellevent(const MotionEvent& event) {
    size_t index = 0;
    while (index < cameras.size() && cameras[index].source.name != event.camera) {
        ++index;
    }
    if (stopping || index == cameras.size()) {
        return;
    }
    CameraFeed& camera = cameras[index];
    if (event.peakjpeg) {
        if (!camera.eventpictures.empty() && camera.eventpictures.back().id == event.id) {
            camera.eventpictures.back().jpeg = event.peakjpeg;
        } else {
            camera.eventpictures.push_back(EventPicture{event.id, event.peakjpeg});
        }
        if (camera.eventpictures.size() > kKeptEventPictures) {
            camera.eventpictures.pop_front();
        }
    }
    const auto message =
        std::make_shared<const std::string>("event: motion\ndata: " + eventjson(event) + "\n\n");
    camera.eventunderway = event.phase == MotionEvent::Phase::kStart ? message : nullptr;
    const std::vector<std::shared_ptr<EventListener>> listeners(eventlisteners.begin(),
                                                                eventlisteners.end());
    for (const std::shared_ptr<EventListener>& listener : listeners) {
        listener->tell(index, message);
    }
}
