// The listings of the stored events and segments: their query and their JSON.
#include "hub/listing.h"

#include "hub/stats.h"

namespace {

// The decimal number `digits` (1 to `most` digits, nothing else); nullopt otherwise.
std::optional<int64_t> digitsvalue(std::string_view digits, size_t most) {
    if (digits.empty() || digits.size() > most) {
        return std::nullopt;
    }
    int64_t value = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        value = value * 10 + (c - '0');
    }
    return value;
}

// Days from 1970-01-01 to the date `year`-`month`-`day` of the proleptic Gregorian calendar.
int64_t daysfromcivil(int64_t year, int64_t month, int64_t day) {
    year -= month <= 2 ? 1 : 0;
    const int64_t era = (year >= 0 ? year : year - 399) / 400;
    const int64_t yearofera = year - era * 400;
    const int64_t dayofyear = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
    const int64_t dayofera = yearofera * 365 + yearofera / 4 - yearofera / 100 + dayofyear;
    return era * 146097 + dayofera - 719468;
}

int64_t daysinmonth(int64_t year, int64_t month) {
    static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    return month == 2 && leap ? 29 : kDays[month - 1];
}

// `text` with its %XX escapes and '+' decoded; nullopt for a broken escape.
std::optional<std::string> percentdecoded(std::string_view text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '+') {
            out += ' ';
        } else if (text[i] != '%') {
            out += text[i];
        } else {
            const auto hex = [](char c) {
                return c >= '0' && c <= '9'   ? c - '0'
                       : c >= 'a' && c <= 'f' ? c - 'a' + 10
                       : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                              : -1;
            };
            if (i + 2 >= text.size() || hex(text[i + 1]) < 0 || hex(text[i + 2]) < 0) {
                return std::nullopt;
            }
            out += static_cast<char>(hex(text[i + 1]) * 16 + hex(text[i + 2]));
            i += 2;
        }
    }
    return out;
}

// The event as the live feed tells of it.
MotionEvent asmotionevent(const StoredEvent& stored) {
    MotionEvent event;
    event.phase = stored.endms == 0 ? MotionEvent::Phase::kStart : MotionEvent::Phase::kEnd;
    event.id = stored.id;
    event.camera = stored.camera;
    event.startms = stored.startms;
    event.endms = stored.endms;
    event.peakshare = stored.peakshare;
    event.peakbox = stored.peakbox;
    event.clip = stored.clip;
    return event;
}

std::string nextjson(const std::string& next) {
    return next.empty() ? std::string("null") : jsonstring(next);
}

}  // namespace

std::optional<int64_t> readlistingtime(std::string_view text) {
    if (const std::optional<int64_t> ms = digitsvalue(text, 15)) {
        return ms;
    }
    // 2026-12-31T04:20:00Z, 2026-12-31T04:20:00.123Z
    if ((text.size() != 20 && text.size() != 24) || text[4] != '-' || text[7] != '-' ||
        text[10] != 'T' || text[13] != ':' || text[16] != ':' || text.back() != 'Z' ||
        (text.size() == 24 && text[19] != '.')) {
        return std::nullopt;
    }
    const auto year = digitsvalue(text.substr(0, 4), 4);
    const auto month = digitsvalue(text.substr(5, 2), 2);
    const auto day = digitsvalue(text.substr(8, 2), 2);
    const auto hour = digitsvalue(text.substr(11, 2), 2);
    const auto minute = digitsvalue(text.substr(14, 2), 2);
    const auto second = digitsvalue(text.substr(17, 2), 2);
    const auto ms = text.size() == 24 ? digitsvalue(text.substr(20, 3), 3) : 0;
    if (!year || !month || !day || !hour || !minute || !second || !ms || *month < 1 ||
        *month > 12 || *day < 1 || *day > daysinmonth(*year, *month) || *hour > 23 ||
        *minute > 59 || *second > 59 || *year < 1970) {
        return std::nullopt;
    }
    const int64_t seconds =
        daysfromcivil(*year, *month, *day) * 86400 + *hour * 3600 + *minute * 60 + *second;
    return seconds * 1000 + *ms;
}

bool readlistingquery(std::string_view target, StoreQuery* query, std::string* problem) {
    const size_t mark = target.find('?');
    std::string_view rest = mark == std::string_view::npos ? "" : target.substr(mark + 1);
    while (!rest.empty()) {
        const size_t amp = rest.find('&');
        const std::string_view pair = rest.substr(0, amp);
        rest = amp == std::string_view::npos ? "" : rest.substr(amp + 1);
        const size_t equals = pair.find('=');
        const std::string_view key = pair.substr(0, equals);
        if (key != "before" && key != "after" && key != "limit") {
            continue;
        }
        const std::optional<std::string> value =
            percentdecoded(equals == std::string_view::npos ? "" : pair.substr(equals + 1));
        if (key == "limit") {
            const std::optional<int64_t> limit = value ? digitsvalue(*value, 4) : std::nullopt;
            if (!limit || *limit < 1 || *limit > kMostListed) {
                *problem = "limit= is not a number from 1 to " + std::to_string(kMostListed) + ".";
                return false;
            }
            query->limit = static_cast<int>(*limit);
            continue;
        }
        const std::optional<int64_t> ms = value ? readlistingtime(*value) : std::nullopt;
        if (!ms) {
            *problem = std::string(key) +
                       "= is neither milliseconds since 1970 nor a UTC time such as "
                       "2026-12-31T04:20:00Z.";
            return false;
        }
        (key == "before" ? query->beforems : query->afterms) = *ms;
    }
    return true;
}

std::string nextpage(std::string_view path, const StoreQuery& query, int64_t lastms) {
    return std::string(path) + "?before=" + std::to_string(lastms) +
           (query.afterms != 0 ? "&after=" + std::to_string(query.afterms) : std::string()) +
           "&limit=" + std::to_string(query.limit);
}

std::string eventlistjson(const std::vector<StoredEvent>& events, const std::string& next) {
    std::string out = "{\"events\": [";
    for (size_t i = 0; i < events.size(); ++i) {
        out += (i == 0 ? "\n  " : ",\n  ") + eventjson(asmotionevent(events[i]));
    }
    return out + "],\n \"next\": " + nextjson(next) + "}\n";
}

std::string segmentlistjson(const std::vector<StoredSegment>& segments, const std::string& next) {
    std::string out = "{\"segments\": [";
    for (size_t i = 0; i < segments.size(); ++i) {
        const StoredSegment& s = segments[i];
        const std::string id = std::to_string(s.id);
        out += (i == 0 ? "\n  " : ",\n  ") + std::string("{\"id\": ") + id +
               ", \"camera\": " + jsonstring(s.camera) + ", \"start\": \"" + utctext(s.startms) +
               "\", \"end\": \"" + utctext(s.endms) + "\", \"bytes\": " + std::to_string(s.bytes) +
               ", \"done\": " + (s.done ? "true" : "false") + ", \"clip\": \"/cam/" + s.camera +
               "/segments/" + id + ".mp4\"}";
    }
    return out + "],\n \"next\": " + nextjson(next) + "}\n";
}
