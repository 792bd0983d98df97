// What the hub publishes over MQTT, as names and documents: each camera's topics and the
// discovery messages that announce its motion sensor and its picture to home automation.
#pragma once

#include <string>
#include <vector>

// One retained message: its topic and its text.
struct MqttMessage {
    std::string topic;
    std::string payload;
};

// PREFIX/CAMERA/LEAF: the topic of `camera`'s motion ("motion"), events ("event") or peak
// picture ("picture").
std::string cameratopic(const std::string& prefix, const std::string& camera, const char* leaf);

// PREFIX/status: the hub's availability, "online" or "offline".
std::string statustopic(const std::string& prefix);

// The discovery messages of `camera`: a binary motion sensor and a camera, both with the
// hub's status as their availability and one device for the camera.
std::vector<MqttMessage> discoverymessages(const std::string& prefix, const std::string& camera);
