// The hub's recording: the event store in the data folder, each recording camera's recorder fed
// by its upstream and told of its events, and the retention's bounds kept about every minute.
// Linux only: the Windows hub says so in one line and serves on without it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "hub/eventstore.h"
#include "hub/motionevent.h"
#include "hub/options.h"
#include "hub/upstream.h"

class HubRecording {
  public:
    // Opens the store in options.datafolder and starts a recorder for each camera that records.
    // Null with *failed false when the options give no data folder, or after one line in a build
    // that records nothing; null with *failed true after one line when the store cannot open.
    static std::unique_ptr<HubRecording> start(const HubOptions& options, bool* failed);
    // Ends the recorders (their clips closed) and the retention's thread. After the upstreams'
    // threads, which feed the recorders, and the event dispatcher, which tells them, have ended.
    ~HubRecording();
    HubRecording(const HubRecording&) = delete;
    HubRecording& operator=(const HubRecording&) = delete;

    EventStore* store();
    // The largest event id the store holds: the hub's events are numbered after it.
    uint64_t lastid() const;
    // The sink that tells each event to the store, then to its camera's recorder.
    std::unique_ptr<MotionEventSink> eventsink();
    // Hands camera `index`'s messages to its recorder, when it records. Before upstream->start().
    void watch(size_t index, Upstream* upstream);

    struct State;  // the store, the recorders and the retention's thread

  private:
    explicit HubRecording(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};
