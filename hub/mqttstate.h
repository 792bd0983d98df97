// What the MQTT teller's two threads share: the connection's state, the queue of events, and the
// steps of each thread (the sender's in mqttsender.cpp, the network's in mqttconnection.cpp).
#pragma once

#include <mosquitto.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "hub/mqtt.h"
#include "hub/mqtttopics.h"

constexpr int kMqttQos = 1;
constexpr size_t kMaxQueuedEvents = 256;  // events waiting for the broker
// How long the end waits for the broker to take "offline".
constexpr auto kMqttGoodbyeWait = std::chrono::seconds(2);

// Why libmosquitto's call failed with `code`, without its full stop, for the middle of a line.
std::string mosquittoreason(int code);

struct MqttTeller::State {
    MqttSettings settings;
    std::string broker;  // as lines name it
    mosquitto* client = nullptr;

    std::mutex mutex;
    std::condition_variable wake;
    std::deque<MotionEvent> queue;
    bool connected = false;
    bool greeted = false;  // status and discovery published on this connection
    bool stopping = false;
    bool complained = false;  // that the broker cannot be reached, since the last connection
    uint64_t dropped = 0;
    std::vector<int> acknowledged;  // the messages the broker took once stopping began
    bool closing = false;           // the network's loop is to end
    std::thread sender;
    std::thread network;

    // Each camera's motion as last published ("ON"/"OFF"), announced again at each connection,
    // since a broker that restarted has lost its retained messages. The sender's alone.
    std::map<std::string, std::string> motion;

    std::string topic(const std::string& camera, const char* leaf) const {
        return cameratopic(settings.prefix, camera, leaf);
    }

    // The sender's thread (mqttsender.cpp).

    // Publishes one message; false when the broker is gone, to be published again once it is
    // back. A message refused for anything else is left out with one line.
    bool publish(const std::string& topic, const void* payload, size_t bytes, bool retain,
                 int* id = nullptr);
    bool publish(const std::string& topic, const std::string& text, bool retain);
    // What a new connection is told: the hub online, each camera announced, its motion state.
    bool greet();
    // Publishes one event's messages.
    bool tell(const MotionEvent& event);
    // The thread's loop: greets each connection, then publishes the queue in order.
    void send();

    // The network's thread (mqttconnection.cpp).

    // The thread's loop: the connection kept, tried again after a back-off whenever it fails or
    // never came, until closing.
    void keepconnected();
    // A connection lost, or one that never came (refused, a certificate not trusted): one line
    // until the next connection, however often the back-off tries again. With the mutex held.
    void unreachable(const std::string& why);
    // libmosquitto's callbacks, `self` the State.
    static void onconnect(mosquitto*, void* self, int code);
    static void onlog(mosquitto*, void* self, int level, const char* text);
    static void ondisconnect(mosquitto*, void* self, int code);
    static void onpublish(mosquitto*, void* self, int id);
};
