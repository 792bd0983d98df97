// The viewers' side of the hub: one event loop that accepts every connection, answers its
// requests and streams MJPEG and WebSocket to it, over plain TCP or TLS.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "hub/auth.h"
#include "hub/frame.h"
#include "hub/motionevent.h"
#include "hub/stats.h"

#ifdef ORRELIN_HAVE_TLS
#include <boost/asio/ssl/context.hpp>
#endif

// The bytes of unsent data the system may hold for one viewer: a slow viewer's backlog stays
// small, so that it is sent the newest picture once it can take one.
constexpr int kSendBufferBytes = 32 * 1024;

// Connections that have not finished their request yet; one more closes the newest of the
// address that holds the most, so that idle connections cannot keep a viewer out and one
// address's flood of them cannot push out another's slow one.
constexpr size_t kMaxWaitingConnections = 256;

class EventStore;
class LivePicture;

// One camera the viewers' server serves; what it points to outlives the server.
struct CameraSource {
    std::string name;
    LivePicture* picture = nullptr;      // the picture its viewers are served (its upstream's)
    CameraCounters* counters = nullptr;  // what it counts (its upstream's)
    // Fills in its upstream's part of the statistics (address, state, reconnects, error).
    std::function<void(StatsSnapshot*)> describeupstream;
};

struct ServerSettings {
    boost::asio::ip::tcp::endpoint endpoint;  // where to listen
    // Where to serve the server's own protocol too (to OrrelinCli), if anywhere.
    std::optional<boost::asio::ip::tcp::endpoint> relay;
    int maxviewers = 100;       // streaming viewers at once (MJPEG and WebSocket)
    int maxrelayviewers = 100;  // relay viewers at once, apart from those
    // Origins besides the hub's own whose pages may open /ws ("https://camera.example").
    std::vector<std::string> alloworigins;
    Authenticator* auth = nullptr;  // decides every request
#ifdef ORRELIN_HAVE_TLS
    boost::asio::ssl::context* tls = nullptr;  // null: plain HTTP
#endif
    // The cameras, one or more, in the order the old paths (the first) and /cameras.json know.
    std::vector<CameraSource> cameras;
    EventStore* store = nullptr;  // the recordings played back; null: the hub keeps none
    // Fills in the figures of what tells of events away from the hub: MQTT's and webhooks'.
    std::function<void(StatsSnapshot*)> describetelling;
};

struct HubState;

class HubServer {
  public:
    HubServer(boost::asio::io_context& loop, ServerSettings settings, HubCounters& counters);
    ~HubServer();

    // Binds and listens (on the relay endpoint too, if any), then accepts on the loop. 0; or 1
    // after one line naming the failed step ("bind() failed: ...") and one naming the address
    // ("Cannot listen on 127.0.0.1:27255 for the relay.").
    int open();
    // The ports listened on (the ones chosen when the settings asked for port 0).
    uint16_t port() const;
    uint16_t relayport() const;

    // The port /cameras.json names in each camera's rtsp:// URL; 0 (as before): none.
    void announcertsp(uint16_t port);

    // Makes `frame` the current one of camera `camera` (an index into the settings' cameras) and
    // hands it to every viewer of that camera. On the loop only.
    void publish(size_t camera, FramePtr frame);

    // A sink whose events are told, on the loop, to the viewers of /events/live and kept for
    // /events/ID.jpg; it may outlive the server. Any thread.
    std::unique_ptr<MotionEventSink> eventsink();

    // Stops accepting and closes every connection. On the loop only.
    void stop();

  private:
    std::shared_ptr<HubState> state_;
};
