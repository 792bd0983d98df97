// /cameras.json: the cameras a viewer may see, each with its state and the URLs of its paths.
#include "hub/cameralist.h"

std::string_view hostofheader(std::string_view host) {
    const size_t colon = host.rfind(':');
    // A colon inside the brackets of an IPv6 address is no port's.
    if (colon == std::string_view::npos ||
        (host.find(']') != std::string_view::npos && colon < host.find(']'))) {
        return host;
    }
    return host.substr(0, colon);
}

namespace {

// The "urls" object of `camera`, its paths under /cam/NAME/.
std::string urlsof(const std::string& camera, const RtspAddress& rtsp) {
    const std::string base = "/cam/" + camera + "/";
    std::string urls =
        "{\"page\": " + jsonstring(base) + ", \"snapshot\": " + jsonstring(base + "snapshot.jpg") +
        ", \"mjpeg\": " + jsonstring(base + "stream.mjpg") +
        ", \"ws\": " + jsonstring(base + "ws") + ", \"stats\": " + jsonstring(base + "stats.json");
    if (rtsp.port != 0) {
        urls += ", \"rtsp\": " +
                jsonstring((rtsp.tls ? "rtsps://" : "rtsp://") + std::string(rtsp.host) + ":" +
                           std::to_string(rtsp.port) + "/" + camera);
    }
    return urls + "}";
}

}  // namespace

std::string rendercamerasjson(const std::vector<StatsSnapshot>& cameras, const RtspAddress& rtsp) {
    std::string out = "{\"cameras\": [";
    for (const StatsSnapshot& s : cameras) {
        out += (&s == &cameras.front() ? "\n  " : ",\n  ");
        out += "{\"name\": " + jsonstring(s.camera) + ", \"state\": \"" +
               upstreamstatename(s.state) + "\", \"stale\": " + (isstale(s) ? "true" : "false") +
               ", \"waitingforkeyframe\": " + (s.waitingforkeyframe ? "true" : "false") +
               ", \"width\": " + std::to_string(s.width) +
               ", \"height\": " + std::to_string(s.height) +
               ",\n   \"urls\": " + urlsof(s.camera, rtsp) + "}";
    }
    return out + "]}\n";
}
