// Where the hub tells of motion over MQTT: a broker's mqtt:// or mqtts:// URL, read.
#include "hub/mqtturl.h"

#include "hub/optionvalues.h"

// Cuts the URL from the outside in: scheme, credentials, a closing slash, then host and port. All
// goes into `read`, copied to *broker only at the end, which keeps *broker untouched on every
// refusal.
bool parsemqtturl(const std::string& url, MqttBroker* broker) {
    MqttBroker read;
    std::string rest;
    if (url.rfind("mqtt://", 0) == 0) {
        rest = url.substr(7);
    } else if (url.rfind("mqtts://", 0) == 0) {
        read.tls = true;
        rest = url.substr(8);
    } else {
        return false;
    }
    // The last '@' ends the credentials: a password may hold one, a host never does.
    const size_t at = rest.rfind('@');
    if (at != std::string::npos) {
        // With "hub:p@ss:1@door", the last '@' leaves "hub:p@ss:1", and the first ':' then gives
        // user "hub" and password "p@ss:1". Percent escapes are not decoded.
        const std::string credentials = rest.substr(0, at);
        const size_t colon = credentials.find(':');
        read.user = credentials.substr(0, colon);
        if (colon != std::string::npos) {
            read.password = credentials.substr(colon + 1);
        }
        if (read.user.empty()) {
            return false;
        }
        rest = rest.substr(at + 1);
    }
    // One closing slash is dropped; in "door/x" the slash stays in the host, which is refused
    // below.
    if (!rest.empty() && rest.back() == '/') {
        rest.pop_back();
    }
    read.port = read.tls ? kMqttsPort : kMqttPort;
    std::string port;
    if (!rest.empty() && rest.front() == '[') {
        const size_t close = rest.find(']');
        if (close == std::string::npos) {
            return false;
        }
        // "[::1]:1884" gives host "::1", without its brackets, and `after` ":1884", so port
        // "1884".
        read.host = rest.substr(1, close - 1);
        const std::string after = rest.substr(close + 1);
        if (!after.empty() && after.front() != ':') {
            return false;
        }
        port = after.empty() ? "" : after.substr(1);
        if (after == ":") {
            return false;
        }
    } else {
        // An IPv6 address needs its brackets: a bare "::1" is cut at its first colon, which leaves
        // an empty host, refused below.
        const size_t colon = rest.find(':');
        read.host = rest.substr(0, colon);
        if (colon != std::string::npos) {
            port = rest.substr(colon + 1);
            if (port.empty()) {
                return false;
            }
        }
    }
    if (read.host.empty() || read.host.find_first_of("/?#") != std::string::npos) {
        return false;
    }
    if (!port.empty()) {
        long number = 0;
        // The range makes the cast to uint16_t below lose nothing.
        if (!parsenumber(port, 1, 65535, &number)) {
            return false;
        }
        read.port = static_cast<uint16_t>(number);
    }
    *broker = read;
    return true;
}

std::string brokertext(const MqttBroker& broker) {
    const bool v6 = broker.host.find(':') != std::string::npos;
    return std::string(broker.tls ? "mqtts://" : "mqtt://") + (v6 ? "[" : "") + broker.host +
           (v6 ? "]" : "") + ":" + std::to_string(broker.port);
}
