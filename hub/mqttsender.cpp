// The MQTT teller's sender: greets each connection and publishes the queued events in order, on a
// thread of its own, so that onevent() only queues.
#include <cstdio>

#include "hub/mqttstate.h"

// Only a missing connection gives false. Any other failure counts as done, since send() would
// otherwise put the event back and try the same refused message again, holding up all behind it.
bool MqttTeller::State::publish(const std::string& topic, const void* payload, size_t bytes,
                                bool retain, int* id) {
    const int status = mosquitto_publish(client, id, topic.c_str(), static_cast<int>(bytes),
                                         payload, kMqttQos, retain);
    if (status != MOSQ_ERR_SUCCESS && status != MOSQ_ERR_NO_CONN) {
        printf("mosquitto_publish failed for %s: %s.\n", topic.c_str(),
               mosquittoreason(status).c_str());
    }
    return status != MOSQ_ERR_NO_CONN;
}

bool MqttTeller::State::publish(const std::string& topic, const std::string& text, bool retain) {
    return publish(topic, text.data(), text.size(), retain);
}

// Runs without the mutex: the settings stay as they were at the start, and `motion` is touched by
// the sender alone. The first failure ends it, and the next connection gets the whole greeting
// again.
bool MqttTeller::State::greet() {
    if (!publish(statustopic(settings.prefix), "online", true)) {
        return false;
    }
    for (const std::string& camera : settings.cameras) {
        for (const MqttMessage& message : discoverymessages(settings.prefix, camera)) {
            if (!publish(message.topic, message.payload, true)) {
                return false;
            }
        }
        // A camera with no event told so far is announced as "OFF"; one whose start was the last
        // thing told is "ON" again.
        const auto found = motion.find(camera);
        if (!publish(topic(camera, "motion"), found == motion.end() ? "OFF" : found->second,
                     true)) {
            return false;
        }
    }
    return true;
}

// When the connection goes between two messages, send() tells the whole event again, so a
// subscriber may get its first messages twice.
bool MqttTeller::State::tell(const MotionEvent& event) {
    const bool start = event.phase == MotionEvent::Phase::kStart;
    const char* state = start ? "ON" : "OFF";
    if (!publish(topic(event.camera, "motion"), state, true) ||
        !publish(topic(event.camera, "event"), eventjson(event), false)) {
        return false;
    }
    motion[event.camera] = state;
    // The picture waits for the end, as the peak may still move until then.
    if (!start && event.peakjpeg && !event.peakjpeg->empty()) {
        return publish(topic(event.camera, "picture"), event.peakjpeg->data(),
                       event.peakjpeg->size(), true);
    }
    return true;
}

void MqttTeller::State::send() {
    std::unique_lock<std::mutex> lock(mutex);
    while (true) {
        // Stopping comes before the queue: events still waiting then are not published.
        wake.wait(lock, [this] { return stopping || (connected && (!greeted || !queue.empty())); });
        if (stopping) {
            return;
        }
        if (!greeted) {
            lock.unlock();
            const bool done = greet();
            lock.lock();
            greeted = done;
            // Sends the loop back to waiting until onconnect() reports a connection.
            connected = connected && done;
            continue;
        }
        // Taken out before the lock is released, so that onevent() cannot drop it from the front
        // while it is being published.
        MotionEvent event = std::move(queue.front());
        queue.pop_front();
        lock.unlock();
        const bool done = tell(event);
        lock.lock();
        if (!done) {  // told again once the broker is back
            // Back at the front, so that an event's start still goes out before its end.
            queue.push_front(std::move(event));
            connected = false;
        }
    }
}
