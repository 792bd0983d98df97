// /cameras.json: the cameras a viewer may see, each with its state and the URLs of its paths.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "hub/stats.h"

// Where the RTSP output serves the cameras, as a request's Host header reaches the hub.
struct RtspAddress {
    std::string_view host;  // "127.0.0.1", "[::1]", "camera.example"
    uint16_t port = 0;      // 0: no RTSP output, no rtsp URLs
    bool tls = false;       // rtsps://
};

// The host of a Host header's value, without its port: "127.0.0.1:8080" is "127.0.0.1",
// "[::1]:8080" is "[::1]", "camera.example" stays as it is.
std::string_view hostofheader(std::string_view host);

// The /cameras.json document of `cameras` (the figures of the cameras listed, in their order):
// {"cameras": [{"name": ..., "state": ..., "stale": ..., "waitingforkeyframe": ..., "width": ...,
// "height": ..., "urls": {"page", "snapshot", "mjpeg", "ws", "stats"[, "rtsp"]}}]}.
std::string rendercamerasjson(const std::vector<StatsSnapshot>& cameras, const RtspAddress& rtsp);
