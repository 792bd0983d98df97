// Telling of motion over MQTT on libmosquitto: one thread keeps the connection, another publishes
// what onevent() queued, so that the upstream thread never waits on the network.
#include "hub/mqtt.h"

#include <mosquitto.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include "hub/mqtttopics.h"

namespace {

constexpr int kQos = 1;
constexpr int kKeepaliveSeconds = 30;
// The back-off between tries grows by a second each time, so that a broker back after a short
// restart hears from the hub soon.
constexpr unsigned kFirstRetrySeconds = 1;
constexpr unsigned kLastRetrySeconds = 30;
constexpr int kLoopMilliseconds = 500;  // the longest the network's loop waits at once
constexpr size_t kMaxQueued = 256;      // events waiting for the broker
constexpr auto kGoodbyeWait = std::chrono::seconds(2);

// libmosquitto's words without their full stop, for the middle of a line.
std::string clause(const char* text) {
    std::string words = text;
    while (!words.empty() && (words.back() == '.' || words.back() == '\n')) {
        words.pop_back();
    }
    return words;
}

// Why libmosquitto's call failed with `code`.
std::string reason(int code) {
    return clause(mosquitto_strerror(code));
}

}  // namespace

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

    // Publishes one message; false when the broker is gone, to be published again once it is
    // back. A message refused for anything else is left out with one line.
    bool publish(const std::string& topic, const void* payload, size_t bytes, bool retain,
                 int* id = nullptr) {
        const int status = mosquitto_publish(client, id, topic.c_str(), static_cast<int>(bytes),
                                             payload, kQos, retain);
        if (status != MOSQ_ERR_SUCCESS && status != MOSQ_ERR_NO_CONN) {
            printf("mosquitto_publish failed for %s: %s.\n", topic.c_str(), reason(status).c_str());
        }
        return status != MOSQ_ERR_NO_CONN;
    }
    bool publish(const std::string& topic, const std::string& text, bool retain) {
        return publish(topic, text.data(), text.size(), retain);
    }

    // What a new connection is told: the hub online, each camera announced, its motion state.
    bool greet() {
        if (!publish(statustopic(settings.prefix), "online", true)) {
            return false;
        }
        for (const std::string& camera : settings.cameras) {
            for (const MqttMessage& message : discoverymessages(settings.prefix, camera)) {
                if (!publish(message.topic, message.payload, true)) {
                    return false;
                }
            }
            const auto found = motion.find(camera);
            if (!publish(topic(camera, "motion"), found == motion.end() ? "OFF" : found->second,
                         true)) {
                return false;
            }
        }
        return true;
    }

    // Publishes one event's messages.
    bool tell(const MotionEvent& event) {
        const bool start = event.phase == MotionEvent::Phase::kStart;
        const char* state = start ? "ON" : "OFF";
        if (!publish(topic(event.camera, "motion"), state, true) ||
            !publish(topic(event.camera, "event"), eventjson(event), false)) {
            return false;
        }
        motion[event.camera] = state;
        if (!start && event.peakjpeg && !event.peakjpeg->empty()) {
            return publish(topic(event.camera, "picture"), event.peakjpeg->data(),
                           event.peakjpeg->size(), true);
        }
        return true;
    }

    // The sender's thread: greets each connection, then publishes the queue in order.
    void send() {
        std::unique_lock<std::mutex> lock(mutex);
        while (true) {
            wake.wait(lock,
                      [this] { return stopping || (connected && (!greeted || !queue.empty())); });
            if (stopping) {
                return;
            }
            if (!greeted) {
                lock.unlock();
                const bool done = greet();
                lock.lock();
                greeted = done;
                connected = connected && done;
                continue;
            }
            MotionEvent event = std::move(queue.front());
            queue.pop_front();
            lock.unlock();
            const bool done = tell(event);
            lock.lock();
            if (!done) {  // told again once the broker is back
                queue.push_front(std::move(event));
                connected = false;
            }
        }
    }

    // The network's thread: the connection kept, tried again after a back-off whenever it fails
    // or never came, until closing.
    void keepconnected() {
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
            unreachable(reason(status));
            wake.wait_for(lock, std::chrono::seconds(delay), [this] { return closing; });
            if (closing) {
                return;
            }
            delay = std::min(delay + 1, kLastRetrySeconds);
            lock.unlock();
            status = mosquitto_reconnect(client);
        }
    }

    static void onconnect(mosquitto*, void* self, int code) {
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

    // A connection lost, or one that never came (refused, a certificate not trusted): one line
    // until the next connection, however often the back-off tries again.
    void unreachable(const std::string& why) {
        if (connected) {
            printf("Lost the MQTT broker at %s; connecting again after a back-off.\n",
                   broker.c_str());
        } else if (!complained) {
            printf("Cannot reach the MQTT broker at %s: %s; trying again after a back-off.\n",
                   broker.c_str(), why.c_str());
        }
        complained = true;
        connected = false;
    }

    // libmosquitto's errors: the only word of a TLS handshake that failed.
    static void onlog(mosquitto*, void* self, int level, const char* text) {
        State& state = *static_cast<State*>(self);
        if ((level & MOSQ_LOG_ERR) == 0) {
            return;
        }
        const std::lock_guard<std::mutex> lock(state.mutex);
        if (!state.connected) {
            state.unreachable(clause(text));
        }
    }

    static void ondisconnect(mosquitto*, void* self, int code) {
        State& state = *static_cast<State*>(self);
        const std::lock_guard<std::mutex> lock(state.mutex);
        if (code != 0) {
            state.unreachable(reason(code));
        }
        state.connected = false;
    }

    static void onpublish(mosquitto*, void* self, int id) {
        State& state = *static_cast<State*>(self);
        const std::lock_guard<std::mutex> lock(state.mutex);
        if (state.stopping) {
            state.acknowledged.push_back(id);
            state.wake.notify_all();
        }
    }
};

bool MqttTeller::available() {
    return true;
}

std::unique_ptr<MqttTeller> MqttTeller::start(const MqttSettings& settings) {
    static const int initialised = mosquitto_lib_init();
    auto state = std::make_unique<State>();
    state->settings = settings;
    state->broker = brokertext(settings.broker);
    if (initialised != MOSQ_ERR_SUCCESS) {
        printf("mosquitto_lib_init failed: %s.\n", reason(initialised).c_str());
        return nullptr;
    }
    state->client = mosquitto_new(nullptr, true, state.get());
    if (state->client == nullptr) {
        printf("mosquitto_new failed: out of memory.\n");
        return nullptr;
    }
    mosquitto* client = state->client;
    const MqttBroker& broker = settings.broker;
    const std::string status = statustopic(settings.prefix);
    int failed = mosquitto_will_set(client, status.c_str(), 7, "offline", kQos, true);
    const char* call = "mosquitto_will_set";
    if (failed == MOSQ_ERR_SUCCESS && !broker.user.empty()) {
        call = "mosquitto_username_pw_set";
        failed =
            mosquitto_username_pw_set(client, broker.user.c_str(),
                                      broker.password.empty() ? nullptr : broker.password.c_str());
    }
    if (failed == MOSQ_ERR_SUCCESS && broker.tls) {
        call = "mosquitto_int_option(MOSQ_OPT_TLS_USE_OS_CERTS)";
        failed = mosquitto_int_option(client, MOSQ_OPT_TLS_USE_OS_CERTS, 1);
    }
    if (failed == MOSQ_ERR_SUCCESS) {
        call = "mosquitto_threaded_set";  // publishing from the sender wakes the network's loop
        failed = mosquitto_threaded_set(client, true);
    }
    mosquitto_connect_callback_set(client, State::onconnect);
    mosquitto_disconnect_callback_set(client, State::ondisconnect);
    mosquitto_publish_callback_set(client, State::onpublish);
    if (failed != MOSQ_ERR_SUCCESS) {
        printf("%s failed for the MQTT broker at %s: %s.\n", call, state->broker.c_str(),
               reason(failed).c_str());
        mosquitto_destroy(client);
        return nullptr;
    }
    printf("Telling of motion over MQTT at %s under %s/.\n", state->broker.c_str(),
           settings.prefix.c_str());
    // Its errors from here on, now that the line above names the broker they are about.
    mosquitto_log_callback_set(client, State::onlog);
    State* running = state.get();
    running->network = std::thread([running] { running->keepconnected(); });
    running->sender = std::thread([running] { running->send(); });
    return std::unique_ptr<MqttTeller>(new MqttTeller(std::move(state)));
}

MqttTeller::MqttTeller(std::unique_ptr<State> state) : state_(std::move(state)) {}

MqttTeller::~MqttTeller() {
    State& state = *state_;
    {
        const std::lock_guard<std::mutex> lock(state.mutex);
        state.stopping = true;
        state.wake.notify_all();
    }
    state.sender.join();
    std::unique_lock<std::mutex> lock(state.mutex);
    if (state.connected) {
        int id = -1;
        lock.unlock();
        const bool sent =
            state.publish(statustopic(state.settings.prefix), "offline", 7, true, &id);
        lock.lock();
        if (sent && id != -1) {
            state.wake.wait_for(lock, kGoodbyeWait, [&state, id] {
                return std::find(state.acknowledged.begin(), state.acknowledged.end(), id) !=
                       state.acknowledged.end();
            });
        }
    }
    state.closing = true;
    state.wake.notify_all();
    lock.unlock();
    mosquitto_disconnect(state.client);
    state.network.join();
    mosquitto_destroy(state.client);
}

void MqttTeller::onevent(const MotionEvent& event) {
    State& state = *state_;
    const std::lock_guard<std::mutex> lock(state.mutex);
    if (state.queue.size() == kMaxQueued) {
        state.queue.pop_front();
        if (state.dropped++ == 0) {
            printf("The MQTT broker at %s is away: dropping its oldest waiting events.\n",
                   state.broker.c_str());
        }
    }
    state.queue.push_back(event);
    state.wake.notify_all();
}

MqttCounts MqttTeller::counts() const {
    const std::lock_guard<std::mutex> lock(state_->mutex);
    return MqttCounts{state_->connected, state_->queue.size(), state_->dropped};
}
