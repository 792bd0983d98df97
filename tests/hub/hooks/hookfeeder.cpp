// The event hooks' harness: tells a WebhookTeller and an EventCommand of scripted events as the
// hub's events would, so that tests watch what receivers and hook programs get.
//
//   hookfeeder [--webhook URL ...] [--on-event PROGRAM] [--timeout-ms N] [--tries N]
//              [--backoff-ms N] [--queue N] [--command-timeout-ms N] [--kill-grace-ms N]
//       reads commands from standard input, one a line:
//         start ID CAMERA SHARE   an event's start: since 2026-12-31T04:20:00.000Z + ID s
//         end ID CAMERA SHARE     its end, 1.5 s later
//         counts                  prints "delivered=D failed=F dropped=P ran=R
//                                 commandfailed=C commanddropped=Q"
//       and at the end of its input prints the counts and ends (what is still queued is dropped).
#include <cstdio>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "hub/eventcommand.h"
#include "hub/webhook.h"

namespace {

constexpr int64_t kFirstStartMs = 1798690800000;  // 2026-12-31T04:20:00.000Z

void printcounts(const WebhookTeller* teller, const EventCommand* command) {
    const WebhookCounts hooks = teller ? teller->counts() : WebhookCounts{};
    const EventCommandCounts runs = command ? command->counts() : EventCommandCounts{};
    printf(
        "delivered=%llu failed=%llu dropped=%llu ran=%llu commandfailed=%llu commanddropped=%llu\n",
        static_cast<unsigned long long>(hooks.delivered),
        static_cast<unsigned long long>(hooks.failed),
        static_cast<unsigned long long>(hooks.dropped), static_cast<unsigned long long>(runs.ran),
        static_cast<unsigned long long>(runs.failed),
        static_cast<unsigned long long>(runs.dropped));
}

}  // namespace

int main(int argc, char** argv) {
    setvbuf(stdout, nullptr, _IOLBF, 0);
    WebhookSettings hooks;
    EventCommandSettings command;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string name = argv[i];
        const std::string value = argv[i + 1];
        if (name == "--webhook") {
            hooks.urls.push_back(value);
        } else if (name == "--on-event") {
            command.program = value;
        } else if (name == "--timeout-ms") {
            hooks.timeoutms = std::stoi(value);
        } else if (name == "--tries") {
            hooks.tries = std::stoi(value);
        } else if (name == "--backoff-ms") {
            hooks.backoffms = std::stoi(value);
        } else if (name == "--queue") {
            hooks.queuelimit = command.queuelimit = std::stoul(value);
        } else if (name == "--command-timeout-ms") {
            command.timeoutms = std::stoi(value);
        } else if (name == "--kill-grace-ms") {
            command.killgracems = std::stoi(value);
        } else {
            printf("hookfeeder: unknown option %s\n", name.c_str());
            return 2;
        }
    }
    std::unique_ptr<WebhookTeller> teller;
    std::unique_ptr<EventCommand> runner;
    if (!hooks.urls.empty() && !(teller = WebhookTeller::start(hooks))) {
        return 1;
    }
    if (!command.program.empty() && !(runner = EventCommand::start(command))) {
        return 1;
    }
    std::vector<MotionEventSink*> sinks;
    for (MotionEventSink* sink : {static_cast<MotionEventSink*>(teller.get()),
                                  static_cast<MotionEventSink*>(runner.get())}) {
        if (sink != nullptr) {
            sinks.push_back(sink);
        }
    }

    std::string line;
    while (std::getline(std::cin, line)) {
        std::istringstream words(line);
        std::string verb;
        MotionEvent event;
        words >> verb >> event.id >> event.camera >> event.peakshare;
        if (verb == "counts") {
            printcounts(teller.get(), runner.get());
            continue;
        }
        event.phase = verb == "end" ? MotionEvent::Phase::kEnd : MotionEvent::Phase::kStart;
        event.startms = kFirstStartMs + static_cast<int64_t>(event.id) * 1000;
        event.endms = event.phase == MotionEvent::Phase::kEnd ? event.startms + 1500 : 0;
        event.peakbox = {0.125, 0.25, 0.5, 0.375};
        for (MotionEventSink* sink : sinks) {
            sink->onevent(event);
        }
    }
    printcounts(teller.get(), runner.get());
    return 0;
}
