// A motion event's JSON, which every channel that tells of it sends alike.
#include "hub/motionevent.h"

#include <cstdio>
#include <ctime>

#include "hub/stats.h"

namespace {

// `value` with up to four decimals, as JSON writes a number.
std::string fraction(double value) {
    char text[32];
    // The value is rounded and trailing zeros stay: 0.00583 becomes 0.0058 and 0.5 becomes 0.5000.
    snprintf(text, sizeof text, "%.4f", value);
    return text;
}

}  // namespace

// The name goes in unescaped, and eventjson puts the result straight between quotes, so it must
// need no escaping in a path or in JSON.
std::string eventclipurl(const std::string& camera, uint64_t id) {
    return "/cam/" + camera + "/events/" + std::to_string(id) + ".mp4";
}

// Takes milliseconds since the Unix epoch: 1500 gives 1970-01-01T00:00:01.500Z.
std::string utctext(int64_t ms) {
    const time_t seconds = static_cast<time_t>(ms / 1000);
    struct tm parts {};
#ifdef _WIN32
    // The two platforms take these arguments in opposite order; both fill the caller's own struct,
    // not a shared one as gmtime does.
    gmtime_s(&parts, &seconds);
#else
    gmtime_r(&seconds, &parts);
#endif
    char text[64];
    snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", parts.tm_year + 1900,
             parts.tm_mon + 1, parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec,
             static_cast<int>(ms % 1000));
    return text;
}

std::string eventjson(const MotionEvent& event) {
    const bool start = event.phase == MotionEvent::Phase::kStart;
    const PictureBox& box = event.peakbox;
    // At the start phase "end" is null, whatever endms holds. The "clip" key is left out
    // altogether without a clip, so the last line also has to close the object in both cases.
    return "{\"id\": " + std::to_string(event.id) + ", \"camera\": " + jsonstring(event.camera) +
           ", \"state\": \"" + (start ? "start" : "end") + "\", \"start\": \"" +
           utctext(event.startms) +
           "\", \"end\": " + (start ? std::string("null") : "\"" + utctext(event.endms) + "\"") +
           ", \"share\": " + fraction(event.peakshare) + ", \"box\": {\"x\": " + fraction(box.x) +
           ", \"y\": " + fraction(box.y) + ", \"width\": " + fraction(box.width) +
           ", \"height\": " + fraction(box.height) + "}, \"picture\": \"/cam/" + event.camera +
           "/events/" + std::to_string(event.id) + ".jpg\"" +
           (event.clip ? ", \"clip\": \"" + eventclipurl(event.camera, event.id) + "\"}" : "}");
}
