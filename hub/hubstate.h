// What the hub's event loop shares between its connections: settings, counters, each camera's
// current frame and viewers, and the connections still waiting for their request; with the
// streams and time limits every session and viewer uses.
#pragma once

#include <array>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <chrono>
#include <deque>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "hub/backlog.h"
#include "hub/hashqueue.h"
#include "hub/motionevent.h"
#include "hub/routing.h"
#include "hub/server.h"
#include "hub/viewerstream.h"
#include "hub/waiting.h"

// This header is the viewers' server's alone.

constexpr auto kRequestTimeout = std::chrono::seconds(5);  // to send a whole request (and TLS)
constexpr auto kWriteTimeout = std::chrono::seconds(10);   // for one write to be taken

// The relay's connections; a viewer's is a ViewerStream, plain or TLS.
using PlainStream = beast::tcp_stream;

// A streaming viewer as the loop sees it.
class Viewer {
  public:
    virtual ~Viewer() = default;
    virtual void deliver(const FramePtr& frame) = 0;
    virtual void close() = 0;
};

// A viewer of motion events as the loop sees it: told of the events of the cameras it watches.
class EventListener {
  public:
    virtual ~EventListener() = default;
    // `message` is one event of camera `camera` (an index into HubState::cameras), framed.
    virtual void tell(size_t camera, const std::shared_ptr<const std::string>& message) = 0;
    virtual void close() = 0;
};

// The peak pictures of this many of a camera's latest events are kept for /events/ID.jpg.
constexpr size_t kKeptEventPictures = 16;

// A recent event's peak picture.
struct EventPicture {
    uint64_t id = 0;
    std::shared_ptr<const std::vector<uint8_t>> jpeg;
};

// A connection that has not finished its request yet.
class Waiting {
  public:
    virtual ~Waiting() = default;
    virtual void evict() = 0;
};

// One camera on the loop: its last frame, what rebuilds its picture for a joining viewer, and
// its viewers.
struct CameraFeed {
    explicit CameraFeed(const CameraSource& source)
        : source(source), picture(*source.picture), counters(*source.counters) {}

    const CameraSource& source;
    LivePicture& picture;      // what its viewers are served
    CameraCounters& counters;  // shared with its upstream's thread
    FramePtr current;          // the last frame from its upstream, null before the first
    JoinBacklog backlog;       // rebuilds the current picture for a joining WebSocket viewer
    std::set<std::shared_ptr<Viewer>> viewers;  // its streaming viewers
    std::deque<EventPicture> eventpictures;     // of its latest events, the newest last
    // The start of the event under way, framed as listeners are told it; null between events.
    std::shared_ptr<const std::string> eventunderway;
};

// Everything the loop shares between connections. Lives on the loop thread only, but for the
// hashing thread, which reads the settings and takes from the queue of hashes alone.
struct HubState {
    HubState(asio::io_context& loop, ServerSettings settings, HubCounters& counters);

    // The hub's limits as they are now for a request with `authorization` (the header's value):
    // the cameras its user may see. The viewers they count are those --max-viewers bounds, of
    // every camera, the relay's having a limit of their own.
    HubLimits limits(std::string_view authorization) const;
    // The indexes of the cameras a request with `authorization` may see, in order.
    std::vector<size_t> visiblecameras(std::string_view authorization) const;

    // Registers a connection from `peer` that waits for its request, closing another when there
    // are as many as allowed (WaitingConnections says which). The key to forget it by.
    uint64_t addwaiting(const std::string& peer, const std::shared_ptr<Waiting>& connection);

    // Queues `hash` of a password from `peer` for the hashing thread, ranked by the peer's
    // recent failures; `refuse` runs instead, on that thread, when a better one takes its place.
    // The ticket to cancel it by; 0 when the queue refuses it at once, neither job called.
    uint64_t queuehash(const std::string& peer, HashQueue::Job hash, HashQueue::Job refuse);

    // Counts a connection that failed in the way `kind` says.
    void fail(FailKind kind);

    // The figures of camera `camera`, the hub's own counters included.
    StatsSnapshot snapshot(size_t camera) const;
    // Fills in the hub's figures that are no camera's: its recordings', MQTT's and webhooks'.
    void describehub(StatsSnapshot* stats) const;

    // Keeps `event`'s peak picture and tells its listeners of it. On the loop only.
    void tellevent(const MotionEvent& event);

    asio::io_context& loop;
    const ServerSettings settings;
    HubCounters& counters;
    tcp::acceptor acceptor;
    tcp::acceptor relayacceptor;  // open only with a relay endpoint
    bool stopping = false;
    std::deque<CameraFeed> cameras;  // one for each of settings.cameras, in order
    std::set<std::shared_ptr<EventListener>> eventlisteners;  // of every camera
    uint16_t rtspport = 0;  // where the RTSP output serves the cameras; 0: it does not
    // Connections waiting for their request.
    WaitingConnections<std::weak_ptr<Waiting>> waiting{kMaxWaitingConnections};
    HashQueue hashes;  // the passwords waiting for the hashing thread
    // Hashes passwords off the loop, one at a time: each takes tens of milliseconds, which the
    // viewers would otherwise wait through. Joined by stop(); last, so that it goes first.
    asio::thread_pool hashing{1};
};

// Closes the connection under `stream` at once; its pending operations end with an error.
template <class Stream>
void closeconnection(Stream& stream) {
    error_code ignored;
    beast::get_lowest_layer(stream).socket().shutdown(tcp::socket::shutdown_both, ignored);
    beast::get_lowest_layer(stream).close();
}

// What a streaming viewer may send, read and passed over.
using DiscardBuffer = std::array<char, 512>;

// Reads and passes over whatever comes on `stream`, the connection of `owner` (a viewer whose
// close() is safe to call more than once, holding `stream` and `discard`), and closes the owner
// once the connection ends, even while nothing is written to it.
template <class Owner, class Stream>
void discardincoming(const std::shared_ptr<Owner>& owner, Stream& stream, DiscardBuffer& discard) {
    stream.async_read_some(asio::buffer(discard),
                           [owner, &stream, &discard](error_code error, size_t) {
                               if (error) {
                                   owner->close();
                               } else {
                                   discardincoming(owner, stream, discard);
                               }
                           });
}

// The address `socket` is connected from, "unknown" when it has gone.
std::string peername(const tcp::socket& socket);
