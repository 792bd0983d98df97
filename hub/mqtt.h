// Telling of motion over MQTT: each camera's state, its events and their pictures, announced in
// Home Assistant's discovery format. Linux only: it runs on libmosquitto (mqtt_none.cpp elsewhere).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "hub/motionevent.h"
#include "hub/mqtturl.h"

// The teller's state, for the hub's figures.
struct MqttCounts {
    bool connected = false;
    uint64_t queued = 0;   // events waiting to be published
    uint64_t dropped = 0;  // events dropped unsent from a full queue while the broker was away
};

struct MqttSettings {
    MqttBroker broker;
    std::string prefix = "orrelin";    // the topics' first level
    std::vector<std::string> cameras;  // their names, each announced at every connection
};

// Publishes, QoS 1:
//   PREFIX/status                 "online" at each connection, "offline" at the end and as the
//                                 will (retained)
//   PREFIX/NAME/motion            "ON" at an event's start, "OFF" at its end (retained)
//   PREFIX/NAME/event             the event's JSON, at its start and at its end
//   PREFIX/NAME/picture           the peak picture's JPEG at the end (retained)
//   homeassistant/binary_sensor/orrelin_NAME/motion/config and
//   homeassistant/camera/orrelin_NAME/picture/config: discovery (retained), at each connection.
// The connection, made again after a back-off whenever it fails, runs on a thread of its own,
// the publishing on another, so that onevent() only queues.
class MqttTeller : public MotionEventSink {
  public:
    // True when this build has MQTT; false after one line saying it has none.
    static bool available();
    // Starts connecting (a broker that is not there yet is tried again and again) and prints one
    // line naming the broker, never its password; nullptr after one line when it cannot start.
    static std::unique_ptr<MqttTeller> start(const MqttSettings& settings);
    // Publishes "offline" when connected (waiting a moment for it), then disconnects.
    ~MqttTeller() override;

    // Queues the event; while the broker is away the newest events wait, the oldest dropped.
    void onevent(const MotionEvent& event) override;
    MqttCounts counts() const;

    struct State;

  private:
    explicit MqttTeller(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};
