// Where the hub tells of motion over MQTT: a broker's mqtt:// or mqtts:// URL, read.
#pragma once

#include <cstdint>
#include <string>

struct MqttBroker {
    bool tls = false;  // mqtts://: TLS, the broker's certificate checked against the system's
    std::string user;  // empty: no credentials
    std::string password;
    std::string host;
    uint16_t port = 0;
};

// The default ports of mqtt:// and mqtts://.
constexpr uint16_t kMqttPort = 1883;
constexpr uint16_t kMqttsPort = 8883;

// Reads mqtt://[USER[:PASSWORD]@]HOST[:PORT] or mqtts://... (HOST may be an [IPv6] address)
// into *broker. False for anything else, *broker then as it was.
bool parsemqtturl(const std::string& url, MqttBroker* broker);

// The broker as a line may name it: the URL without its credentials.
std::string brokertext(const MqttBroker& broker);
