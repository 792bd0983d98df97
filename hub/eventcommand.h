// The event command: a program of the user's run at every event's start and end, without a
// shell, with the event in its environment; one at a time, in the events' order.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "hub/motionevent.h"

struct EventCommandSettings {
    std::string program;      // run as itself (argv[0] alone), never through a shell
    int timeoutms = 30000;    // a run's bound; past it the program gets SIGTERM ...
    int killgracems = 2000;   // ... and this long after it SIGKILL
    size_t queuelimit = 100;  // runs waiting; beyond it the oldest is dropped
};

// What the event command did.
struct EventCommandCounts {
    uint64_t ran = 0;      // ended with status 0
    uint64_t failed = 0;   // could not start, ended otherwise, or was killed for running over
    uint64_t dropped = 0;  // dropped unrun from a full queue
};

class EventCommand : public MotionEventSink {
  public:
    // Starts its thread. Null after one line when the program is not an executable file, or this
    // build has no event command (Windows).
    static std::unique_ptr<EventCommand> start(const EventCommandSettings& settings);
    // Ends a program still running (SIGTERM, then SIGKILL) and the thread; runs not yet made are
    // dropped.
    ~EventCommand() override;

    // Queues one run for the event and returns at once. Its environment holds, besides the hub's
    // own: ORRELIN_EVENT_ID, ORRELIN_EVENT_STATE (start or end), ORRELIN_CAMERA,
    // ORRELIN_EVENT_START and ORRELIN_EVENT_END (UTC, as in the JSON; END empty at the start),
    // ORRELIN_EVENT_SHARE (0 to 1) and ORRELIN_EVENT_JSON (the event's JSON).
    void onevent(const MotionEvent& event) override;
    EventCommandCounts counts() const;

    struct Runner;  // the queue and the thread that runs the program

  private:
    EventCommand() = default;
    std::unique_ptr<Runner> runner_;
};
