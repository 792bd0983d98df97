// The cameras one hub serves: their names, their servers and what may differ between them.
#include "hub/cameras.h"

#include <boost/asio/ip/address.hpp>

#include "hub/optionvalues.h"

bool validcameraname(std::string_view name) {
    if (name.empty() || name.size() > 32 || name.front() == '-' || name.front() == '_') {
        return false;
    }
    for (char c : name) {
        const bool alnum =
            (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        if (!alnum && c != '-' && c != '_') {
            return false;
        }
    }
    return true;
}

std::string parsecameraoption(std::string_view value, int defaultquality, CameraSettings* camera) {
    const size_t equals = value.find('=');
    boost::asio::ip::address address;
    if (equals == std::string_view::npos || !validcameraname(value.substr(0, equals)) ||
        !parseaddress(value.substr(equals + 1), true, &camera->host, &camera->port, &address)) {
        return "--camera needs NAME=IPV4ADDRESS:PORT, not " + std::string(value) + ".";
    }
    camera->name = std::string(value.substr(0, equals));
    camera->quality = defaultquality;
    return {};
}
