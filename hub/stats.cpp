// What the hub counts, and its two renderings: /stats.json for the page, /metrics for
// Prometheus.
#include "hub/stats.h"

#include <cstdio>
#include <vector>

#include "hub/statstext.h"

// The switch has no default, so a compiler can warn when a new state lacks a name; the return
// after it covers kDown. The words end up both in the JSON and in the state label of the metrics.
const char* upstreamstatename(UpstreamState state) {
    switch (state) {
        case UpstreamState::kConnecting:
            return "connecting";
        case UpstreamState::kStreaming:
            return "streaming";
        case UpstreamState::kDown:
            break;
    }
    return "down";
}

namespace {

// The loops below go through this list, so a kind left out of it would be neither copied into a
// snapshot nor rendered. Its order is the order of the entries in both renderings. A new kind also
// needs a name in kindname() and a larger kViewerKinds, which sizes the arrays that the kinds
// index.
constexpr ViewerKind kViewerKindList[] = {ViewerKind::kMjpeg, ViewerKind::kWebSocket,
                                          ViewerKind::kRelay, ViewerKind::kEvents};
// The same holds for the failures, with kFailKinds as the size of their array.
constexpr FailKind kFailKindList[] = {FailKind::kHandshake, FailKind::kRequest, FailKind::kWrite};

// The name both renderings give `kind`.
const char* kindname(ViewerKind kind) {
    // These words are keys in the JSON and values of the kind label in the metrics, so changing
    // one renames a key and a series at once for whoever reads them.
    switch (kind) {
        case ViewerKind::kMjpeg:
            return "mjpeg";
        case ViewerKind::kWebSocket:
            return "ws";
        case ViewerKind::kRelay:
            return "relay";
        case ViewerKind::kEvents:
            break;
    }
    return "events";
}

const char* kindname(FailKind kind) {
    switch (kind) {
        case FailKind::kHandshake:
            return "handshakes";
        case FailKind::kRequest:
            return "requests";
        case FailKind::kWrite:
            break;
    }
    return "writes";
}

}  // namespace

// Each atomic is loaded by itself, without a lock, so a message counted meanwhile may show in a
// later field and not in an earlier one: keyframes may be read as 10 just before the eleventh
// arrives, and keyframebytes just after it.
void readcounters(const CameraCounters& counters, StatsSnapshot* snapshot) {
    snapshot->keyframes = counters.keyframes;
    snapshot->deltas = counters.deltas;
    snapshot->keyframebytes = counters.keyframebytes;
    snapshot->deltabytes = counters.deltabytes;
    snapshot->jpegencodes = counters.jpegencodes;
    snapshot->eventsstarted = counters.eventsstarted;
    snapshot->motion = counters.motion != 0;
    for (ViewerKind kind : kViewerKindList) {
        snapshot->viewers[kind] = counters.viewers[kind];
        snapshot->skipped[kind] = counters.skipped[kind];
    }
}

// Fills none of the fields that the camera overload fills, so both can be run on one snapshot, in
// either order.
void readcounters(const HubCounters& counters, StatsSnapshot* snapshot) {
    snapshot->refusedlogins = counters.refusedlogins;
    snapshot->refusedorigins = counters.refusedorigins;
    snapshot->refusedrelay = counters.refusedrelay;
    snapshot->evictedwaiting = counters.evictedwaiting;
    snapshot->droppedhashes = counters.droppedhashes;
    for (FailKind kind : kFailKindList) {
        snapshot->failed[kind] = counters.failed[kind];
    }
}

std::string jsonstring(const std::string& text) {
    std::string out = "\"";
    // The bytes are taken as unsigned: where char is signed, the bytes of a UTF-8 letter (0x80 and
    // above) would be negative, pass the test for being below 0x20 and be escaped as control
    // characters.
    for (unsigned char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20 || c == 0x7f) {
            char escaped[8];
            snprintf(escaped, sizeof escaped, "\\u%04x", c);
            out += escaped;
        } else {
            // Bytes from 0x80 up go out unchanged, so UTF-8 text stays as it was; it is not
            // checked for being valid.
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

namespace {

// The label that names the camera of `s`; its name needs no escaping.
std::string cameralabel(const StatsSnapshot& s) {
    return "camera=\"" + s.camera + "\"";
}

// The samples `render` gives each of `cameras`, with its label, one camera after another.
template <class Render>
std::string percamera(const std::vector<StatsSnapshot>& cameras, Render render) {
    std::string out;
    for (const StatsSnapshot& camera : cameras) {
        out += render(camera, cameralabel(camera));
    }
    return out;
}

std::vector<ByKind> viewers(const StatsSnapshot& s) {
    std::vector<ByKind> values;
    for (ViewerKind kind : kViewerKindList) {
        // The cast is spelled out because braces do not allow the narrowing from int to uint64_t.
        // It also means that a count below zero would show as a huge number, so each viewer added
        // must be taken off exactly once.
        values.push_back({kindname(kind), static_cast<uint64_t>(s.viewers[kind])});
    }
    // RTSP clients are no ViewerKind, so their count comes from a field of its own and is added
    // after the loop.
    values.push_back({"rtsp", static_cast<uint64_t>(s.rtspviewers)});
    return values;
}

// There is no "rtsp" entry here, unlike in viewers(), as the snapshot holds skipped frames by
// ViewerKind only.
std::vector<ByKind> skipped(const StatsSnapshot& s) {
    std::vector<ByKind> values;
    for (ViewerKind kind : kViewerKindList) {
        values.push_back({kindname(kind), s.skipped[kind]});
    }
    return values;
}

std::vector<ByKind> failures(const StatsSnapshot& s) {
    std::vector<ByKind> values;
    for (FailKind kind : kFailKindList) {
        values.push_back({kindname(kind), s.failed[kind]});
    }
    return values;
}

// These four are the hub's totals, not a camera's: the metrics take them from the hub's snapshot
// and write them without a camera label.
std::vector<ByKind> refusals(const StatsSnapshot& s) {
    return {{"logins", s.refusedlogins},
            {"origin", s.refusedorigins},
            {"relay", s.refusedrelay},
            {"evicted", s.evictedwaiting}};
}

}  // namespace

bool isstale(const StatsSnapshot& s) {
    // Connecting and down both count as stale, and so does a fresh snapshot, which starts as
    // connecting. A streaming upstream is stale only while it waits: kStreaming with
    // waitingforkeyframe set gives true, and false once that is cleared.
    return s.state != UpstreamState::kStreaming || s.waitingforkeyframe;
}

std::string renderstatsjson(const StatsSnapshot& s) {
    const bool stale = isstale(s);
    // The address and the last error are free text and go through jsonstring(); the state and the
    // kinds are fixed words that need no escaping. Commas are written by hand between the members,
    // so a member added here must bring its own. hubfiguresjson() starts each of its members with
    // a comma, which is why only the closing brace follows it, whether it gives something or
    // nothing. Motion passes through jsonobject() and so shows as 0 or 1, while "stale" is true or
    // false.
    return "{\"upstream\": {\"address\": " + jsonstring(s.address) + ", \"state\": \"" +
           upstreamstatename(s.state) + "\", \"stale\": " + (stale ? "true" : "false") +
           ", \"reconnects\": " + number(s.reconnects) +
           ", \"lasterror\": " + jsonstring(s.lasterror) +
           ", \"waitingforkeyframe\": " + (s.waitingforkeyframe ? "true" : "false") +
           "},\n \"picture\": " +
           jsonobject({{"width", static_cast<uint64_t>(s.width)},
                       {"height", static_cast<uint64_t>(s.height)}}) +
           ",\n \"messages\": " + jsonobject({{"keyframes", s.keyframes}, {"deltas", s.deltas}}) +
           ",\n \"bytes\": " +
           jsonobject({{"keyframes", s.keyframebytes}, {"deltas", s.deltabytes}}) +
           ",\n \"viewers\": " + jsonobject(viewers(s)) +
           ",\n \"skipped\": " + jsonobject(skipped(s)) +
           ",\n \"refused\": " + jsonobject(refusals(s)) +
           ", \"droppedhashes\": " + number(s.droppedhashes) +
           ",\n \"failed\": " + jsonobject(failures(s)) +
           ",\n \"jpegencodes\": " + number(s.jpegencodes) +
           ",\n \"events\": " + jsonobject({{"started", s.eventsstarted}, {"motion", s.motion}}) +
           hubfiguresjson(s) + "}\n";
}

// Prometheus' format wants all the lines of one metric together under a single HELP and TYPE. So
// the outer order is by metric, and percamera() goes through the cameras inside each, instead of
// each camera writing all of its metrics. Without cameras, those metrics keep their two header
// lines and have no samples.
std::string rendermetrics(const StatsSnapshot& hub, const std::vector<StatsSnapshot>& cameras) {
    const auto states = [](const StatsSnapshot& s, const std::string& label) {
        std::string out;
        // Writes a line for every state, not just the current one, so a series drops to 0 instead
        // of vanishing when the state changes. A streaming camera gives connecting 0, streaming 1
        // and down 0. A state added to the enumeration must be added to this list too.
        for (UpstreamState state :
             {UpstreamState::kConnecting, UpstreamState::kStreaming, UpstreamState::kDown}) {
            out += "orrelinhub_upstream_state{" + label + ",state=\"" + upstreamstatename(state) +
                   "\"} " + (state == s.state ? "1" : "0") + "\n";
        }
        return out;
    };
    // Each name stands twice, in metric() for the header lines and in the samples under it; the
    // two must be the same or the samples lose their type and help.
    return metric("orrelinhub_upstream_state", "gauge",
                  "1 for the state the connection to the camera's server is in.",
                  percamera(cameras, states)) +
           metric("orrelinhub_upstream_reconnects_total", "counter",
                  "Connections to the camera's server after the first.",
                  percamera(cameras,
                            [](const StatsSnapshot& s, const std::string& label) {
                                return sample("orrelinhub_upstream_reconnects_total", label,
                                              s.reconnects);
                            })) +
           metric("orrelinhub_messages_total", "counter",
                  "Frame messages from the camera's server.",
                  percamera(cameras,
                            [](const StatsSnapshot& s, const std::string& label) {
                                return samples("orrelinhub_messages_total", label,
                                               {{"keyframe", s.keyframes}, {"delta", s.deltas}});
                            })) +
           metric("orrelinhub_message_bytes_total", "counter",
                  "Bytes of the frame messages from the camera's server, headers included.",
                  percamera(cameras,
                            [](const StatsSnapshot& s, const std::string& label) {
                                return samples(
                                    "orrelinhub_message_bytes_total", label,
                                    {{"keyframe", s.keyframebytes}, {"delta", s.deltabytes}});
                            })) +
           metric("orrelinhub_viewers", "gauge", "Streaming viewers of the camera connected now.",
                  percamera(cameras,
                            [](const StatsSnapshot& s, const std::string& label) {
                                // Uses the same list as the JSON, so the RTSP clients appear here
                                // as kind="rtsp".
                                return samples("orrelinhub_viewers", label, viewers(s));
                            })) +
           metric("orrelinhub_skipped_frames_total", "counter",
                  "Frames slow viewers never got, the newest picture sent in their place.",
                  percamera(cameras,
                            [](const StatsSnapshot& s, const std::string& label) {
                                return samples("orrelinhub_skipped_frames_total", label,
                                               skipped(s));
                            })) +
           metric("orrelinhub_refused_total", "counter",
                  "Connections refused or closed to keep the hub serving, by reason: a password "
                  "while too many wait their hash, a WebSocket from another site's page, a relay "
                  "viewer beyond its limit, a connection closed before its request for room.",
                  samples("orrelinhub_refused_total", "", refusals(hub))) +
           metric("orrelinhub_dropped_hashes_total", "counter",
                  "Password hashes dropped because their connection had gone.",
                  sample("orrelinhub_dropped_hashes_total", "", hub.droppedhashes)) +
           metric("orrelinhub_failed_total", "counter",
                  "Viewers' connections that failed, by how: a TLS or WebSocket handshake, a "
                  "request that could not be read or whose headers were too long, a write not "
                  "taken within its time.",
                  samples("orrelinhub_failed_total", "", failures(hub))) +
           metric("orrelinhub_jpeg_encodes_total", "counter",
                  "Pictures the hub encoded as JPEG itself.",
                  percamera(cameras,
                            [](const StatsSnapshot& s, const std::string& label) {
                                return sample("orrelinhub_jpeg_encodes_total", label,
                                              s.jpegencodes);
                            })) +
           metric("orrelinhub_events_total", "counter", "Motion events started on the camera.",
                  percamera(cameras,
                            [](const StatsSnapshot& s, const std::string& label) {
                                return sample("orrelinhub_events_total", label, s.eventsstarted);
                            })) +
           metric("orrelinhub_motion", "gauge", "1 while a motion event is under way.",
                  percamera(cameras,
                            [](const StatsSnapshot& s, const std::string& label) {
                                // The flag is written as a number because samples have no true or
                                // false.
                                return sample("orrelinhub_motion", label, s.motion ? 1 : 0);
                            })) +
           hubfiguresmetrics(hub);
}
