// What the hub counts, and its two renderings: /stats.json for the page, /metrics for
// Prometheus.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "hub/eventstore.h"

// The kinds of viewer the viewers' server streams to (the RTSP output counts its own clients).
// kEvents: the Server-Sent Events of motion.
enum class ViewerKind { kMjpeg, kWebSocket, kRelay, kEvents };
constexpr size_t kViewerKinds = 4;

// The ways a viewer's connection fails that the hub counts.
enum class FailKind {
    kHandshake,  // a TLS or WebSocket handshake that failed
    kRequest,    // a request that could not be read, or whose headers were too long
    kWrite,      // a write not taken within its time: the viewer is closed
};
constexpr size_t kFailKinds = 3;

// One `T` for each of the `N` values of the enumeration `Kind`.
template <class T, class Kind, size_t N>
class PerKind {
  public:
    T& operator[](Kind kind) { return values_[static_cast<size_t>(kind)]; }
    const T& operator[](Kind kind) const { return values_[static_cast<size_t>(kind)]; }

  private:
    std::array<T, N> values_{};
};

template <class T>
using PerViewer = PerKind<T, ViewerKind, kViewerKinds>;
template <class T>
using PerFailure = PerKind<T, FailKind, kFailKinds>;

// What one camera's threads add to: its upstream's thread and the viewers' loop; read at any
// time.
struct CameraCounters {
    std::atomic<uint64_t> keyframes{0};  // messages from upstream, by kind
    std::atomic<uint64_t> deltas{0};
    std::atomic<uint64_t> keyframebytes{0};  // their bytes, headers included
    std::atomic<uint64_t> deltabytes{0};
    std::atomic<uint64_t> jpegencodes{0};      // pictures encoded by the hub itself
    PerViewer<std::atomic<uint64_t>> skipped;  // frames a slow viewer never got
    PerViewer<std::atomic<int>> viewers;       // streaming viewers connected now
    std::atomic<uint64_t> eventsstarted{0};    // motion events started
    std::atomic<int> motion{0};                // 1 while an event is under way
};

// What the hub counts whatever the camera; read at any time.
struct HubCounters {
    std::atomic<uint64_t> refusedlogins{0};    // refused: a password while too many wait a hash,
    std::atomic<uint64_t> refusedorigins{0};   // a WebSocket from another site's page,
    std::atomic<uint64_t> refusedrelay{0};     // a relay viewer beyond its limit,
    std::atomic<uint64_t> evictedwaiting{0};   // a connection closed before its request for room
    std::atomic<uint64_t> droppedhashes{0};    // password hashes dropped, their connection gone
    PerFailure<std::atomic<uint64_t>> failed;  // connections that failed, by how
};

// The state of the connection to the server.
enum class UpstreamState { kConnecting, kStreaming, kDown };

// "connecting", "streaming" or "down".
const char* upstreamstatename(UpstreamState state);

// What tells of events away from the hub, each when the options ask for it.
struct TellingFigures {
    bool mqtt = false;  // a broker is given
    bool mqttconnected = false;
    uint64_t mqttqueued = 0;   // messages waiting to be published
    uint64_t mqttdropped = 0;  // events dropped unsent while the broker was away
    bool webhooks = false;     // a webhook is given
    uint64_t webhooksdelivered = 0;
    uint64_t webhooksfailed = 0;   // given up after every try
    uint64_t webhooksdropped = 0;  // dropped unsent from a full queue
};

// One consistent reading of everything the two renderings show of one camera, the hub's own
// counters included.
struct StatsSnapshot {
    std::string camera;   // its name
    std::string address;  // the server's ADDRESS:PORT
    UpstreamState state = UpstreamState::kConnecting;
    uint64_t reconnects = 0;
    std::string lasterror;            // the last failure of the upstream, empty before any
    bool waitingforkeyframe = false;  // streaming, but nothing shown before a keyframe comes
    int width = 0;                    // the current picture; 0 x 0 before the first keyframe
    int height = 0;
    uint64_t keyframes = 0;
    uint64_t deltas = 0;
    uint64_t keyframebytes = 0;
    uint64_t deltabytes = 0;
    PerViewer<int> viewers;
    int rtspviewers = 0;
    PerViewer<uint64_t> skipped;
    uint64_t jpegencodes = 0;
    uint64_t eventsstarted = 0;
    bool motion = false;
    uint64_t refusedlogins = 0;
    uint64_t refusedorigins = 0;
    uint64_t refusedrelay = 0;
    uint64_t evictedwaiting = 0;
    uint64_t droppedhashes = 0;
    PerFailure<uint64_t> failed;
    bool recording = false;  // the hub keeps recordings (a data folder), with these figures:
    StoreFigures store;
    TellingFigures telling;
};

// Copies the counters into *snapshot (the fields they hold, the rest left as they are).
void readcounters(const CameraCounters& counters, StatsSnapshot* snapshot);
void readcounters(const HubCounters& counters, StatsSnapshot* snapshot);

// True when the picture of `snapshot` is not live: its upstream is not streaming, or its stream
// waits for its first keyframe.
bool isstale(const StatsSnapshot& snapshot);

// `text` as a JSON string, quotes included, every control character escaped.
std::string jsonstring(const std::string& text);

// The /stats.json document: one object, "stale" true whenever the state is not streaming or the
// stream waits for its first keyframe.
std::string renderstatsjson(const StatsSnapshot& snapshot);

// The members of /stats.json for what is no camera's, each after a comma and a line end: the
// recordings' ("recordings"), MQTT's ("mqtt") and the webhooks' ("webhooks") figures, each only
// when the hub has it.
std::string hubfiguresjson(const StatsSnapshot& hub);
// Their series in /metrics, without labels.
std::string hubfiguresmetrics(const StatsSnapshot& hub);

// The /metrics document in Prometheus' text format (version 0.0.4): the series of each of
// `cameras` labelled with its name (camera="door"), in their order; the hub's own series, read
// from `hub`, without.
std::string rendermetrics(const StatsSnapshot& hub, const std::vector<StatsSnapshot>& cameras);
