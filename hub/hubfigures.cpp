// The hub's figures that are no camera's, in /stats.json and /metrics: its recordings', and those
// of what tells of events away from it (MQTT, webhooks).
#include "hub/stats.h"
#include "hub/statstext.h"

namespace {

// Renders one StatsSnapshot in two forms: hubfiguresjson() as members of a JSON object,
// hubfiguresmetrics() as metrics with a type and a help text. Both leave out a group whose flag is
// off, so a missing group differs from one whose figures are all 0. Small functions list a group's
// names and values for the JSON, and the metrics reuse the webhooks' list. Signed sizes pass
// through positive() in both, which turns a negative one into 0 where a plain cast of -1 would
// give 18446744073709551615.
uint64_t positive(int64_t value) {
    return value > 0 ? static_cast<uint64_t>(value) : 0;
}

// Feeds the JSON alone: the metrics spell out the same seven figures themselves, so a figure added
// here needs its own metric() in hubfiguresmetrics().
std::vector<ByKind> recordings(const StoreFigures& f) {
    return {{"events", f.events},
            {"segments", f.segments},
            {"bytes", positive(f.recordedbytes)},
            {"free", positive(f.freebytes)},
            {"writefailures", f.writefailures},
            {"full", f.full ? 1u : 0u},
            {"removed", f.removed}};
}

std::vector<ByKind> mqtt(const TellingFigures& t) {
    return {{"connected", t.mqttconnected ? 1u : 0u},
            {"queued", t.mqttqueued},
            {"dropped", t.mqttdropped}};
}

// These names reach both outputs, so renaming one changes the JSON and the metrics together.
std::vector<ByKind> webhooks(const TellingFigures& t) {
    return {{"delivered", t.webhooksdelivered},
            {"failed", t.webhooksfailed},
            {"dropped", t.webhooksdropped}};
}

}  // namespace

// Each group starts with a comma, so the result fits only after an earlier member of an object
// that the caller opens and closes; it is empty when all three groups are off.
std::string hubfiguresjson(const StatsSnapshot& s) {
    std::string out;
    if (s.recording) {
        out += ",\n \"recordings\": " + jsonobject(recordings(s.store));
    }
    if (s.telling.mqtt) {
        out += ",\n \"mqtt\": " + jsonobject(mqtt(s.telling));
    }
    if (s.telling.webhooks) {
        out += ",\n \"webhooks\": " + jsonobject(webhooks(s.telling));
    }
    return out;
}

std::string hubfiguresmetrics(const StatsSnapshot& s) {
    std::string out;
    if (s.recording) {
        const StoreFigures& f = s.store;
        out +=
            metric("orrelinhub_recorded_events", "gauge",
                   "Motion events stored, with their pictures and clips.",
                   sample("orrelinhub_recorded_events", "", f.events)) +
            metric("orrelinhub_recorded_segments", "gauge",
                   "Segments of continuous recording stored.",
                   sample("orrelinhub_recorded_segments", "", f.segments)) +
            metric("orrelinhub_recorded_bytes", "gauge", "Bytes of the stored files.",
                   sample("orrelinhub_recorded_bytes", "", positive(f.recordedbytes))) +
            metric("orrelinhub_free_bytes", "gauge", "Bytes free on the data folder's filesystem.",
                   sample("orrelinhub_free_bytes", "", positive(f.freebytes))) +
            metric("orrelinhub_record_write_failures_total", "counter",
                   "Files whose writing failed (a full disk).",
                   sample("orrelinhub_record_write_failures_total", "", f.writefailures)) +
            metric("orrelinhub_recording_full", "gauge",
                   "1 while recording is stopped until the disk has room.",
                   sample("orrelinhub_recording_full", "", f.full ? 1 : 0)) +
            metric("orrelinhub_recordings_removed_total", "counter",
                   "Events and segments removed by retention.",
                   sample("orrelinhub_recordings_removed_total", "", f.removed));
    }
    const TellingFigures& t = s.telling;
    if (t.mqtt) {
        // The connection and the queue can fall back to 0, hence gauges; the dropped events are a
        // running total, hence a counter.
        out += metric("orrelinhub_mqtt_connected", "gauge", "1 while connected to the broker.",
                      sample("orrelinhub_mqtt_connected", "", t.mqttconnected ? 1 : 0)) +
               metric("orrelinhub_mqtt_queued", "gauge", "MQTT messages waiting to be published.",
                      sample("orrelinhub_mqtt_queued", "", t.mqttqueued)) +
               metric("orrelinhub_mqtt_dropped_total", "counter",
                      "Events dropped unsent while the broker was away.",
                      sample("orrelinhub_mqtt_dropped_total", "", t.mqttdropped));
    }
    if (t.webhooks) {
        // One metric with a sample for each outcome, where the groups above give every figure a
        // metric of its own.
        out += metric("orrelinhub_webhooks_total", "counter",
                      "Webhook deliveries by outcome: answered with 2xx, given up after every "
                      "try, dropped unsent from a full queue.",
                      samples("orrelinhub_webhooks_total", "", webhooks(t)));
    }
    return out;
}
