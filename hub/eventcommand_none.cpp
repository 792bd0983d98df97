// The event command in a build for Windows: --on-event refused.
#include <cstdio>

#include "hub/eventcommand.h"

struct EventCommand::Runner {};

std::unique_ptr<EventCommand> EventCommand::start(const EventCommandSettings&) {
    printf("This build of OrrelinHub has no event command: --on-event cannot be used.\n");
    return nullptr;
}

EventCommand::~EventCommand() = default;

// Never called: start() gives no command to call them on.
void EventCommand::onevent(const MotionEvent&) {}

EventCommandCounts EventCommand::counts() const {
    return {};
}
