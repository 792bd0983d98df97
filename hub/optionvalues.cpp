// The values of OrrelinHub's options: numbers, sizes, numeric addresses, ignored zones and
// recording modes.
#include "hub/optionvalues.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>

bool parsenumber(std::string_view text, long low, long high, long* value) {
    // Nine digits at most keep the sum below within a long even where that has 32 bits: the
    // largest is 999999999. Leading zeros count towards the nine.
    if (text.empty() || text.size() > 9) {
        return false;
    }
    long number = 0;
    for (char c : text) {
        // Signs and spaces are refused here too, so no negative number gets through, whatever
        // `low` is.
        if (c < '0' || c > '9') {
            return false;
        }
        number = number * 10 + (c - '0');
    }
    if (number < low || number > high) {
        return false;
    }
    *value = number;
    return true;
}

bool parsedecimal(std::string_view text, double low, double high, double* value) {
    const size_t point = text.find('.');
    const std::string_view whole = text.substr(0, point);
    // Without a point the fraction is empty, and `whole` is the entire text, since substr() takes
    // npos as "to the end".
    const std::string_view fraction =
        point == std::string_view::npos ? std::string_view() : text.substr(point + 1);
    const auto digits = [](std::string_view part) {
        return part.find_first_not_of("0123456789") == std::string_view::npos;
    };
    // Checked by hand because strtod would also take signs, exponents, "inf" and "nan". "5." and
    // ".5" are refused, and "1.2.3" fails because its fraction "2.3" holds a point.
    if (whole.empty() || text.size() > 12 || !digits(whole) || !digits(fraction) ||
        (point != std::string_view::npos && fraction.empty())) {
        return false;
    }
    // The hub never sets a locale: strtod reads the point as the C locale does.
    const double number = std::strtod(std::string(text).c_str(), nullptr);
    if (number < low || number > high) {
        return false;
    }
    *value = number;
    return true;
}

bool parserecordmode(std::string_view text, RecordMode* mode) {
    const std::pair<std::string_view, RecordMode> modes[] = {
        {"events", RecordMode::kEvents},
        {"continuous", RecordMode::kContinuous},
        {"off", RecordMode::kOff},
    };
    for (const auto& [name, value] : modes) {
        if (text == name) {
            *mode = value;
            return true;
        }
    }
    return false;
}

bool parsesize(std::string_view text, int64_t* bytes) {
    int shift = 0;
    const std::string_view suffixes = "KMGT";
    // back() must not be called on an empty text, which goes on without a suffix and is refused by
    // parsenumber().
    const size_t suffix = text.empty() ? std::string_view::npos : suffixes.find(text.back());
    if (suffix != std::string_view::npos) {
        // K, M, G and T stand at 0 to 3, giving shifts of 10 to 40 bits: "500M" is 500 << 20, or
        // 524288000 bytes.
        shift = 10 * static_cast<int>(suffix + 1);
        text.remove_suffix(1);
    }
    long number = 0;
    // Comparing with the shifted-down maximum avoids overflow: with T the largest number taken is
    // 8388607. A lone "M" has become empty by now and is refused.
    if (!parsenumber(text, 1, 999999999, &number) || number > (INT64_MAX >> shift)) {
        return false;
    }
    *bytes = static_cast<int64_t>(number) << shift;
    return true;
}

bool parsezone(std::string_view text, MotionZone* zone) {
    double parts[4] = {};
    for (int i = 0; i < 4; ++i) {
        // The first three parts end at a comma, the fourth at the end of the text. A fifth part
        // would leave a comma inside the fourth, which parsedecimal() refuses.
        const size_t comma = i < 3 ? text.find(',') : text.size();
        if (comma == std::string_view::npos ||
            !parsedecimal(text.substr(0, comma), 0, 1, &parts[i])) {
            return false;
        }
        // After the fourth part comma + 1 lies one past the end, and remove_prefix() must not go
        // beyond the size.
        text.remove_prefix(std::min(comma + 1, text.size()));
    }
    constexpr double kRounding = 1e-9;  // 0.1 + 0.9 is a whole picture, not more
    // "0,0.5,0.25,0.5" passes: 0 + 0.25 and 0.5 + 0.5 are both at most 1. A width or height of 0
    // is refused as an empty zone.
    if (parts[2] <= 0 || parts[3] <= 0 || parts[0] + parts[2] > 1 + kRounding ||
        parts[1] + parts[3] > 1 + kRounding) {
        return false;
    }
    *zone = {parts[0], parts[1], parts[2], parts[3]};
    return true;
}

bool splitaddress(std::string_view text, std::string* host, uint16_t* port) {
    // The last colon parts the port, so "[::1]:8080" splits into "[::1]" and "8080".
    const size_t colon = text.rfind(':');
    if (colon == std::string_view::npos || colon == 0) {
        return false;
    }
    std::string_view hostpart = text.substr(0, colon);
    if (hostpart.front() == '[') {
        // At least one character must stand between the brackets: "[]" is refused.
        if (hostpart.size() < 3 || hostpart.back() != ']') {
            return false;
        }
        hostpart = hostpart.substr(1, hostpart.size() - 2);
    } else if (hostpart.find(':') != std::string_view::npos) {
        return false;  // an IPv6 address without brackets
    }
    long number = 0;
    if (!parsenumber(text.substr(colon + 1), 0, 65535, &number)) {
        return false;
    }
    *host = std::string(hostpart);
    *port = static_cast<uint16_t>(number);
    return true;
}

bool parseaddress(std::string_view text, bool ipv4only, std::string* host, uint16_t* port,
                  boost::asio::ip::address* address) {
    // Host and port are stored before the address is checked, so callers may rely on them only
    // when the result is true.
    if (!splitaddress(text, host, port)) {
        return false;
    }
    // Passing an error code makes a host that is not numeric, such as "localhost", a false result
    // instead of an exception.
    boost::system::error_code error;
    *address = boost::asio::ip::make_address(*host, error);
    return !error && (!ipv4only || address->is_v4());
}

std::string settext(const std::string& name, const std::string& value, std::string* text) {
    if (value.empty()) {
        return "Option " + name + " needs a value: see OrrelinHub --help.";
    }
    *text = value;
    return {};
}

std::string setnumber(const std::string& name, const std::string& value, long low, long high,
                      int* number) {
    long parsed = 0;
    if (!parsenumber(value, low, high, &parsed)) {
        return name + " needs a number from " + std::to_string(low) + " to " +
               std::to_string(high) + ", not " + value + ".";
    }
    *number = static_cast<int>(parsed);
    return {};
}

std::string setdecimal(const std::string& name, const std::string& value, double low, double high,
                       const char* needed, double* number) {
    // parsedecimal() writes *number only when it succeeds, so a refusal leaves the earlier value
    // or default.
    if (!parsedecimal(value, low, high, number)) {
        return name + " needs " + needed + ", such as 0.5, not " + value + ".";
    }
    return {};
}
