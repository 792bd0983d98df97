// The figures of what tells of events away from the hub.
#include "hub/tellingfigures.h"

// A null teller leaves its fields as they were: the flags are set here but never cleared, so they
// count on a snapshot that starts with them false.
void describetelling(const MqttTeller* mqtt, const WebhookTeller* webhooks, StatsSnapshot* stats) {
    TellingFigures& telling = stats->telling;
    if (mqtt) {
        // Asked once, so the three figures come from one call.
        const MqttCounts counts = mqtt->counts();
        telling.mqtt = true;
        telling.mqttconnected = counts.connected;
        telling.mqttqueued = counts.queued;
        telling.mqttdropped = counts.dropped;
    }
    if (webhooks) {
        const WebhookCounts counts = webhooks->counts();
        telling.webhooks = true;
        telling.webhooksdelivered = counts.delivered;
        telling.webhooksfailed = counts.failed;
        telling.webhooksdropped = counts.dropped;
    }
}
