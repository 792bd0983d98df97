// The MQTT teller's connection: libmosquitto's network loop on a thread of its own, the broker
// tried again after a growing back-off, and each way a connection fails said in one line.
#include <algorithm>
#include <cstdio>

#include "hub/mqttstate.h"

namespace {

constexpr int kKeepaliveSeconds = 30;
// The back-off between tries grows by a second each time, so that a broker back after a short
// restart hears from the hub soon.
constexpr unsigned kFirstRetrySeconds = 1;
constexpr unsigned kLastRetrySeconds = 30;
constexpr int kLoopMilliseconds = 500;  // the longest the network's loop waits at once

// libmosquitto's words without their full stop, for the middle of a line.
std::string clause(const char* text) {
    std::string words = text;
    while (!words.empty() && (words.back() == '.' || words.back() == '\n')) {
        words.pop_back();
    }
    return words;
}

}  // namespace

std::string mosquittoreason(int code) {
    return clause(mosquitto_strerror(code));
}

void MqttTeller::State::keepconnected() {
    const MqttBroker& address = settings.broker;
    int status =
        mosquitto_connect_async(client, address.host.c_str(), address.port, kKeepaliveSeconds);
    unsigned delay = kFirstRetrySeconds;
    while (true) {
        if (status == MOSQ_ERR_SUCCESS) {
            status = mosquitto_loop(client, kLoopMilliseconds, 1);
        }
        std::unique_lock<std::mutex> lock(mutex);
        if (closing) {
            return;
        }
        if (status == MOSQ_ERR_SUCCESS) {
            if (connected) {
                delay = kFirstRetrySeconds;
            }
            continue;
        }
        unreachable(mosquittoreason(status));
        wake.wait_for(lock, std::chrono::seconds(delay), [this] { return closing; });
        if (closing) {
            return;
        }
        delay = std::min(delay + 1, kLastRetrySeconds);
        lock.unlock();
        status = mosquitto_reconnect(client);
    }
}

void MqttTeller::State::unreachable(const std::string& why) {
    if (connected) {
        printf("Lost the MQTT broker at %s; connecting again after a back-off.\n", broker.c_str());
    } else if (!complained) {
        printf("Cannot reach the MQTT broker at %s: %s; trying again after a back-off.\n",
               broker.c_str(), why.c_str());
    }
    complained = true;
    connected = false;
}

void MqttTeller::State::onconnect(mosquitto*, void* self, int code) {
    State& state = *static_cast<State*>(self);
    if (code != 0) {
        const std::lock_guard<std::mutex> lock(state.mutex);
        if (!state.complained) {
            printf("The MQTT broker at %s refused the connection: %s.\n", state.broker.c_str(),
                   clause(mosquitto_connack_string(code)).c_str());
        }
        state.complained = true;
        return;
    }
    printf("Connected to the MQTT broker at %s.\n", state.broker.c_str());
    const std::lock_guard<std::mutex> lock(state.mutex);
    state.connected = true;
    state.complained = false;
    state.greeted = false;
    state.wake.notify_all();
}

// libmosquitto's errors: the only word of a TLS handshake that failed.
void MqttTeller::State::onlog(mosquitto*, void* self, int level, const char* text) {
    State& state = *static_cast<State*>(self);
    if ((level & MOSQ_LOG_ERR) == 0) {
        return;
    }
    const std::lock_guard<std::mutex> lock(state.mutex);
    if (!state.connected) {
        state.unreachable(clause(text));
    }
}

void MqttTeller::State::ondisconnect(mosquitto*, void* self, int code) {
    State& state = *static_cast<State*>(self);
    const std::lock_guard<std::mutex> lock(state.mutex);
    if (code != 0) {
        state.unreachable(mosquittoreason(code));
    }
    state.connected = false;
}

void MqttTeller::State::onpublish(mosquitto*, void* self, int id) {
    State& state = *static_cast<State*>(self);
    const std::lock_guard<std::mutex> lock(state.mutex);
    if (state.stopping) {
        state.acknowledged.push_back(id);
        state.wake.notify_all();
    }
}
