// The figures of what tells of events away from the hub, read from its MQTT and webhook tellers.
#pragma once

#include "hub/mqtt.h"
#include "hub/stats.h"
#include "hub/webhook.h"

// Fills in stats->telling from `mqtt` and `webhooks`, each only when there is one (null: none).
void describetelling(const MqttTeller* mqtt, const WebhookTeller* webhooks, StatsSnapshot* stats);
