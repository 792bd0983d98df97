// What the hub counts, and its two renderings: /stats.json for the page, /metrics for
// Prometheus.
#include "hub/stats.h"

#include <cstdio>

namespace {

std::string number(uint64_t value) {
    return std::to_string(value);
}

// One metric: its help and type lines, then `samples` (lines of "name{labels} value").
std::string metric(const char* name, const char* type, const char* help,
                   const std::string& samples) {
    return std::string("# HELP ") + name + " " + help + "\n# TYPE " + name + " " + type + "\n" +
           samples;
}

}  // namespace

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

void readcounters(const HubCounters& counters, StatsSnapshot* snapshot) {
    snapshot->keyframes = counters.keyframes;
    snapshot->deltas = counters.deltas;
    snapshot->keyframebytes = counters.keyframebytes;
    snapshot->deltabytes = counters.deltabytes;
    snapshot->jpegencodes = counters.jpegencodes;
    snapshot->skippedmjpeg = counters.skippedmjpeg;
    snapshot->skippedws = counters.skippedws;
    snapshot->mjpegviewers = counters.mjpegviewers;
    snapshot->wsviewers = counters.wsviewers;
}

std::string jsonstring(const std::string& text) {
    std::string out = "\"";
    for (unsigned char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20 || c == 0x7f) {
            char escaped[8];
            snprintf(escaped, sizeof escaped, "\\u%04x", c);
            out += escaped;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

std::string renderstatsjson(const StatsSnapshot& s) {
    const bool stale = s.state != UpstreamState::kStreaming;
    return std::string("{\"upstream\": {\"address\": ") + jsonstring(s.address) +
           ", \"state\": \"" + upstreamstatename(s.state) +
           "\", \"stale\": " + (stale ? "true" : "false") +
           ", \"reconnects\": " + number(s.reconnects) +
           ", \"lasterror\": " + jsonstring(s.lasterror) +
           "},\n \"picture\": {\"width\": " + std::to_string(s.width) +
           ", \"height\": " + std::to_string(s.height) +
           "},\n \"messages\": {\"keyframes\": " + number(s.keyframes) +
           ", \"deltas\": " + number(s.deltas) +
           "},\n \"bytes\": {\"keyframes\": " + number(s.keyframebytes) +
           ", \"deltas\": " + number(s.deltabytes) +
           "},\n \"viewers\": {\"mjpeg\": " + std::to_string(s.mjpegviewers) +
           ", \"ws\": " + std::to_string(s.wsviewers) +
           ", \"rtsp\": " + std::to_string(s.rtspviewers) +
           "},\n \"skipped\": {\"mjpeg\": " + number(s.skippedmjpeg) +
           ", \"ws\": " + number(s.skippedws) + "},\n \"jpegencodes\": " + number(s.jpegencodes) +
           "}\n";
}

std::string rendermetrics(const StatsSnapshot& s) {
    std::string states;
    for (UpstreamState state :
         {UpstreamState::kConnecting, UpstreamState::kStreaming, UpstreamState::kDown}) {
        states += std::string("orrelinhub_upstream_state{state=\"") + upstreamstatename(state) +
                  "\"} " + (state == s.state ? "1" : "0") + "\n";
    }
    return metric("orrelinhub_upstream_state", "gauge",
                  "1 for the state the connection to the server is in.", states) +
           metric("orrelinhub_upstream_reconnects_total", "counter",
                  "Connections to the server after the first.",
                  "orrelinhub_upstream_reconnects_total " + number(s.reconnects) + "\n") +
           metric("orrelinhub_messages_total", "counter", "Frame messages from the server.",
                  "orrelinhub_messages_total{kind=\"keyframe\"} " + number(s.keyframes) +
                      "\norrelinhub_messages_total{kind=\"delta\"} " + number(s.deltas) + "\n") +
           metric("orrelinhub_message_bytes_total", "counter",
                  "Bytes of the frame messages from the server, headers included.",
                  "orrelinhub_message_bytes_total{kind=\"keyframe\"} " + number(s.keyframebytes) +
                      "\norrelinhub_message_bytes_total{kind=\"delta\"} " + number(s.deltabytes) +
                      "\n") +
           metric("orrelinhub_viewers", "gauge", "Streaming viewers connected now.",
                  "orrelinhub_viewers{kind=\"mjpeg\"} " + std::to_string(s.mjpegviewers) +
                      "\norrelinhub_viewers{kind=\"ws\"} " + std::to_string(s.wsviewers) +
                      "\norrelinhub_viewers{kind=\"rtsp\"} " + std::to_string(s.rtspviewers) +
                      "\n") +
           metric("orrelinhub_skipped_frames_total", "counter",
                  "Frames slow viewers never got, the newest picture sent in their place.",
                  "orrelinhub_skipped_frames_total{kind=\"mjpeg\"} " + number(s.skippedmjpeg) +
                      "\norrelinhub_skipped_frames_total{kind=\"ws\"} " + number(s.skippedws) +
                      "\n") +
           metric("orrelinhub_jpeg_encodes_total", "counter",
                  "Pictures the hub encoded as JPEG itself.",
                  "orrelinhub_jpeg_encodes_total " + number(s.jpegencodes) + "\n");
}
