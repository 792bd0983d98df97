// MQTT in a build without libmosquitto: --mqtt refused.
#include <cstdio>

#include "hub/mqtt.h"

struct MqttTeller::State {};

bool MqttTeller::available() {
    printf("This build of OrrelinHub has no MQTT: --mqtt cannot be used.\n");
    return false;
}

std::unique_ptr<MqttTeller> MqttTeller::start(const MqttSettings&) {
    return nullptr;
}

MqttTeller::MqttTeller(std::unique_ptr<State> state) : state_(std::move(state)) {}

MqttTeller::~MqttTeller() = default;

// Never called: start() gives no teller to call them on.
void MqttTeller::onevent(const MotionEvent&) {}
MqttCounts MqttTeller::counts() const {
    return {};
}
