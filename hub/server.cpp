// The viewers' side of the hub: one event loop that accepts every connection and hands it to a
// session of its own, over plain TCP or TLS (one ViewerStream type), and the relay's connections to
// their viewers.
//
// One object per connection owns its stream and keeps itself alive through the handlers it has
// pending: an HttpSession (httpsession.cpp) reads requests and answers them, then hands its stream
// over to an MjpegViewer or a WebSocket MessageViewer for good. Each writes one thing at a time
// and keeps what is to follow in a small queue of its own, the newest picture replacing what a
// slow viewer has not taken. Each kind of connection starts in a file of its own (sessions.h).
#include "hub/server.h"

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cstdio>
#include <string>

#include "common/result.h"
#include "hub/hubstate.h"
#include "hub/sessions.h"

namespace {

constexpr auto kAcceptPause = std::chrono::milliseconds(100);  // after a failed accept

// Keeps what the system queues for `socket` small, so that a slow viewer is sent the newest
// picture once it can take one, and sends each write at once.
void keepsendbuffersmall(tcp::socket& socket) {
    error_code ignored;
    socket.set_option(asio::socket_base::send_buffer_size(kSendBufferBytes), ignored);
    socket.set_option(tcp::no_delay(true), ignored);
}

// Accepts connections on `acceptor` one after another, each handed to `take` with a small send
// buffer.
template <class Take>
void acceptnext(const std::shared_ptr<HubState>& hub, tcp::acceptor& acceptor, Take take) {
    acceptor.async_accept([hub, &acceptor, take](error_code error, tcp::socket socket) {
        if (hub->stopping) {
            return;
        }
        if (error) {
            // Out of descriptors, most likely: a pause lets connections close meanwhile.
            auto pause = std::make_shared<asio::steady_timer>(hub->loop, kAcceptPause);
            pause->async_wait(
                [hub, &acceptor, take, pause](error_code) { acceptnext(hub, acceptor, take); });
            return;
        }
        keepsendbuffersmall(socket);
        take(std::move(socket));
        acceptnext(hub, acceptor, take);
    });
}

// A relay connection: streamed at once, or closed when there are as many relay viewers as
// allowed.
void takerelay(const std::shared_ptr<HubState>& hub, tcp::socket socket) {
    if (hub->cameras.front().counters.viewers[ViewerKind::kRelay] < hub->settings.maxrelayviewers) {
        startrelayviewer(*hub, std::move(socket));
    } else {
        ++hub->counters.refusedrelay;
    }
}

}  // namespace

HubServer::HubServer(asio::io_context& loop, ServerSettings settings, HubCounters& counters)
    : state_(std::make_shared<HubState>(loop, std::move(settings), counters)) {}

HubServer::~HubServer() = default;

namespace {

// `endpoint` as a user writes it: "127.0.0.1:8080", "[::1]:8080".
std::string endpointtext(const tcp::endpoint& endpoint) {
    const std::string address = endpoint.address().to_string();
    return (endpoint.address().is_v6() ? "[" + address + "]" : address) + ":" +
           std::to_string(endpoint.port());
}

// Opens `acceptor` listening at `endpoint`, for viewers or `forwhom`. 0; or 1 after a line
// naming the failed step and one naming the address ("Cannot listen on ADDRESS for the relay.").
int listenat(tcp::acceptor& acceptor, const tcp::endpoint& endpoint, const char* forwhom) {
    error_code error;
    const char* step = "open()";
    acceptor.open(endpoint.protocol(), error);
    if (!error) {
        step = "setsockopt()";
        acceptor.set_option(tcp::acceptor::reuse_address(true), error);
    }
    if (!error) {
        step = "bind()";
        acceptor.bind(endpoint, error);
    }
    if (!error) {
        step = "listen()";
        acceptor.listen(asio::socket_base::max_listen_connections, error);
    }
    if (error) {
        printf("%s failed: %s.\n", step, error.message().c_str());
        printf("Cannot listen on %s%s.\n", endpointtext(endpoint).c_str(), forwhom);
        return kFailure;
    }
    return kSuccess;
}

}  // namespace

int HubServer::open() {
    if (listenat(state_->acceptor, state_->settings.endpoint, "") != kSuccess) {
        return kFailure;
    }
    if (state_->settings.relay &&
        listenat(state_->relayacceptor, *state_->settings.relay, " for the relay") != kSuccess) {
        return kFailure;
    }
    const std::shared_ptr<HubState> hub = state_;
    acceptnext(hub, hub->acceptor,
               [hub](tcp::socket socket) { starthttpsession(*hub, std::move(socket)); });
    if (hub->settings.relay) {
        acceptnext(hub, hub->relayacceptor,
                   [hub](tcp::socket socket) { takerelay(hub, std::move(socket)); });
    }
    return kSuccess;
}

uint16_t HubServer::port() const {
    error_code error;
    return state_->acceptor.local_endpoint(error).port();
}

uint16_t HubServer::relayport() const {
    error_code error;
    return state_->relayacceptor.local_endpoint(error).port();
}

void HubServer::announcertsp(uint16_t port) {
    state_->rtspport = port;
}

void HubServer::publish(size_t camera, FramePtr frame) {
    if (state_->stopping) {
        return;
    }
    CameraFeed& feed = state_->cameras[camera];
    feed.current = frame;
    feed.backlog.add(frame);
    const std::vector<std::shared_ptr<Viewer>> viewers(feed.viewers.begin(), feed.viewers.end());
    for (const std::shared_ptr<Viewer>& viewer : viewers) {
        viewer->deliver(frame);
    }
}

namespace {

// Hands every event over to the loop, where the listeners of /events/live are told of it.
class LoopEventSink : public MotionEventSink {
  public:
    explicit LoopEventSink(std::shared_ptr<HubState> hub) : hub_(std::move(hub)) {}

    void onevent(const MotionEvent& event) override {
        asio::post(hub_->loop, [hub = hub_, event] { hub->tellevent(event); });
    }

  private:
    const std::shared_ptr<HubState> hub_;
};

}  // namespace

std::unique_ptr<MotionEventSink> HubServer::eventsink() {
    return std::make_unique<LoopEventSink>(state_);
}

void HubServer::stop() {
    HubState& hub = *state_;
    hub.stopping = true;
    error_code ignored;
    hub.acceptor.close(ignored);
    hub.relayacceptor.close(ignored);
    // The hashes not begun are dropped; the one being made ends while the loop is still there.
    hub.hashing.stop();
    hub.hashing.join();
    hub.hashes.clear();
    for (CameraFeed& camera : hub.cameras) {
        const std::vector<std::shared_ptr<Viewer>> viewers(camera.viewers.begin(),
                                                           camera.viewers.end());
        for (const std::shared_ptr<Viewer>& viewer : viewers) {
            viewer->close();
        }
    }
    const std::vector<std::shared_ptr<EventListener>> listeners(hub.eventlisteners.begin(),
                                                                hub.eventlisteners.end());
    for (const std::shared_ptr<EventListener>& listener : listeners) {
        listener->close();
    }
    for (const std::weak_ptr<Waiting>& entry : hub.waiting.takeall()) {
        if (const std::shared_ptr<Waiting> connection = entry.lock()) {
            connection->evict();
        }
    }
}
