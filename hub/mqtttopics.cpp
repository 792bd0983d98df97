// The MQTT topics of the hub's cameras and their discovery documents.
#include "hub/mqtttopics.h"

#include "hub/stats.h"

namespace {

// The discovery messages' device block: one device for each camera.
std::string deviceblock(const std::string& camera) {
    // jsonstring() brings its own quotes. The identifier is the same in both of a camera's
    // documents, which is how Home Assistant puts the sensor and the picture under one device.
    return "\"device\": {\"identifiers\": [" + jsonstring("orrelin_" + camera) +
           "], \"name\": " + jsonstring(camera) +
           ", \"manufacturer\": \"Orrelin\", \"model\": \"OrrelinHub\"}";
}

}  // namespace

// The parts are joined unchanged: "orrelin", "door" and "motion" give "orrelin/door/motion".
std::string cameratopic(const std::string& prefix, const std::string& camera, const char* leaf) {
    return prefix + "/" + camera + "/" + leaf;
}

std::string statustopic(const std::string& prefix) {
    return prefix + "/status";
}

std::vector<MqttMessage> discoverymessages(const std::string& prefix, const std::string& camera) {
    // The tail both documents share. It starts with a comma and closes the outermost brace, so it
    // has to come last.
    const std::string availability =
        ", \"availability_topic\": " + jsonstring(statustopic(prefix)) +
        ", \"payload_available\": \"online\", "
        "\"payload_not_available\": \"offline\", " +
        deviceblock(camera) + "}";
    // The payloads here have to match what greet() and tell() publish, "ON" and "OFF", as those of
    // the availability have to match "online" and "offline".
    const std::string sensor =
        "{\"name\": \"Motion\", \"unique_id\": " + jsonstring("orrelin_" + camera + "_motion") +
        ", \"device_class\": \"motion\", \"state_topic\": " +
        jsonstring(cameratopic(prefix, camera, "motion")) +
        ", \"payload_on\": \"ON\", \"payload_off\": \"OFF\", \"json_attributes_topic\": " +
        jsonstring(cameratopic(prefix, camera, "event")) + availability;
    const std::string picture = "{\"name\": \"Motion picture\", \"unique_id\": " +
                                jsonstring("orrelin_" + camera + "_picture") + ", \"topic\": " +
                                jsonstring(cameratopic(prefix, camera, "picture")) + availability;
    // Home Assistant looks for discovery under "homeassistant" by default, so these topics do not
    // start with the prefix from the settings.
    return {{"homeassistant/binary_sensor/orrelin_" + camera + "/motion/config", sensor},
            {"homeassistant/camera/orrelin_" + camera + "/picture/config", picture}};
}
