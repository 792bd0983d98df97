// What the hub's event loop shares between its connections.
#include "hub/hubstate.h"

#include <boost/asio/post.hpp>

HubState::HubState(asio::io_context& loop, ServerSettings settings, HubCounters& counters)
    : loop(loop),
      settings(std::move(settings)),
      counters(counters),
      acceptor(loop),
      relayacceptor(loop) {}

HubLimits HubState::limits() const {
    HubLimits limits;
    limits.viewers =
        counters.viewers[ViewerKind::kMjpeg] + counters.viewers[ViewerKind::kWebSocket];
    limits.maxviewers = settings.maxviewers;
    limits.havepicture = current != nullptr;
    return limits;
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

StatsSnapshot HubState::snapshot() const {
    StatsSnapshot stats;
    if (settings.describeupstream) {
        settings.describeupstream(&stats);
    }
    readcounters(counters, &stats);
    if (current) {
        stats.width = current->width;
        stats.height = current->height;
    }
    return stats;
}

std::string peername(const tcp::socket& socket) {
    error_code error;
    const tcp::endpoint peer = socket.remote_endpoint(error);
    return error ? std::string("unknown") : peer.address().to_string();
}
