// Telling of motion over MQTT on libmosquitto: its start and its end. One thread keeps the
// connection (mqttconnection.cpp), another publishes what onevent() queued (mqttsender.cpp), so
// that the upstream thread never waits on the network.
#include "hub/mqtt.h"

#include <algorithm>
#include <cstdio>

#include "hub/mqttstate.h"

bool MqttTeller::available() {
    return true;
}

// Runs in a fixed order: library, client, will, credentials, TLS, callbacks, then the two threads.
// Each step before the threads can still fail cleanly with nullptr, since nothing else uses the
// State yet.
std::unique_ptr<MqttTeller> MqttTeller::start(const MqttSettings& settings) {
    // A static, so the library is set up once however many tellers are started; its result is
    // kept, and a failure is reported by every later start() too.
    static const int initialised = mosquitto_lib_init();
    auto state = std::make_unique<State>();
    state->settings = settings;
    state->broker = brokertext(settings.broker);
    if (initialised != MOSQ_ERR_SUCCESS) {
        printf("mosquitto_lib_init failed: %s.\n", mosquittoreason(initialised).c_str());
        return nullptr;
    }
    // With no client id given, libmosquitto makes one up, which it allows only with a clean
    // session (the `true`). The State passed here comes back to the callbacks as `self`.
    state->client = mosquitto_new(nullptr, true, state.get());
    if (state->client == nullptr) {
        printf("mosquitto_new failed: out of memory.\n");
        return nullptr;
    }
    mosquitto* client = state->client;
    const MqttBroker& broker = settings.broker;
    const std::string status = statustopic(settings.prefix);
    // The will travels in the connect packet, so it has to be set before the network thread
    // connects. From here `call` names the step that `failed` belongs to: a later step runs only
    // while the earlier ones succeeded, so one message below serves them all.
    int failed = mosquitto_will_set(client, status.c_str(), 7, "offline", kMqttQos, true);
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
               mosquittoreason(failed).c_str());
        // State holds the client as a plain pointer and does not free it, so each way out after
        // mosquitto_new() has to.
        mosquitto_destroy(client);
        return nullptr;
    }
    printf("Telling of motion over MQTT at %s under %s/.\n", state->broker.c_str(),
           settings.prefix.c_str());
    // Its errors from here on, now that the line above names the broker they are about.
    mosquitto_log_callback_set(client, State::onlog);
    // The threads keep this plain pointer: moving the unique_ptr into the teller leaves the State
    // itself where it is.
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
        // Set before "offline" is published, because onpublish() notes acknowledgements only while
        // stopping.
        state.stopping = true;
        state.wake.notify_all();
    }
    // The sender ends first, so nothing is published after "offline"; the network thread still
    // runs, to carry that message and its acknowledgement.
    state.sender.join();
    std::unique_lock<std::mutex> lock(state.mutex);
    if (state.connected) {
        int id = -1;
        // The callbacks take this mutex, so the library is called without it. An acknowledgement
        // that arrives before the lock is taken again is not missed: its id is already in
        // `acknowledged` when the wait first looks.
        lock.unlock();
        const bool sent =
            state.publish(statustopic(state.settings.prefix), "offline", 7, true, &id);
        lock.lock();
        if (sent && id != -1) {
            state.wake.wait_for(lock, kMqttGoodbyeWait, [&state, id] {
                return std::find(state.acknowledged.begin(), state.acknowledged.end(), id) !=
                       state.acknowledged.end();
            });
        }
    }
    // Ends the network thread's back-off at once; a thread inside mosquitto_loop() sees it when
    // that call returns.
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
    if (state.queue.size() == kMaxQueuedEvents) {
        state.queue.pop_front();
        // Only the first drop prints: `dropped` is never set back, and counts() tells the rest.
        if (state.dropped++ == 0) {
            printf("The MQTT broker at %s is away: dropping its oldest waiting events.\n",
                   state.broker.c_str());
        }
    }
    // The copy shares the JPEG through its shared_ptr, so queueing stays cheap.
    state.queue.push_back(event);
    state.wake.notify_all();
}

// One lock for all three figures, so they belong together. An event the sender is just publishing
// is out of the queue and not counted.
MqttCounts MqttTeller::counts() const {
    const std::lock_guard<std::mutex> lock(state_->mutex);
    return MqttCounts{state_->connected, state_->queue.size(), state_->dropped};
}
