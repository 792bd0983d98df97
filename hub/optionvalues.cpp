// The values of OrrelinHub's options: numbers and numeric addresses.
#include "hub/optionvalues.h"

bool parsenumber(std::string_view text, long low, long high, long* value) {
    if (text.empty() || text.size() > 9) {
        return false;
    }
    long number = 0;
    for (char c : text) {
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

bool splitaddress(std::string_view text, std::string* host, uint16_t* port) {
    const size_t colon = text.rfind(':');
    if (colon == std::string_view::npos || colon == 0) {
        return false;
    }
    std::string_view hostpart = text.substr(0, colon);
    if (hostpart.front() == '[') {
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
    if (!splitaddress(text, host, port)) {
        return false;
    }
    boost::system::error_code error;
    *address = boost::asio::ip::make_address(*host, error);
    return !error && (!ipv4only || address->is_v4());
}
