// Webhooks: every event's start and end POSTed as its JSON to each URL given, on a thread of
// their own, in order per URL, retried a few times, never holding up the caller.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "hub/motionevent.h"

struct WebhookSettings {
    std::vector<std::string> urls;  // http:// or https://, as parsewebhookurl() reads them
    int timeoutms = 5000;           // a try's bound, from connecting to the answer's end
    int tries = 3;                  // a delivery's tries before it is given up with one line
    int backoffms = 1000;           // the wait after the first failed try, doubled after each
    size_t queuelimit = 100;        // deliveries waiting per URL; beyond it the oldest is dropped
};

// What the webhooks did, over all their URLs.
struct WebhookCounts {
    uint64_t delivered = 0;  // answered with a 2xx status
    uint64_t failed = 0;     // given up after every try
    uint64_t dropped = 0;    // dropped unsent from a full queue
};

class WebhookTeller : public MotionEventSink {
  public:
    // Starts a thread for each URL. Null after one line when a URL cannot be read or this build
    // has no webhooks (Windows).
    static std::unique_ptr<WebhookTeller> start(const WebhookSettings& settings);
    // Ends the threads; deliveries not yet made are dropped.
    ~WebhookTeller() override;

    // Queues the event's JSON for each URL and returns at once.
    void onevent(const MotionEvent& event) override;
    WebhookCounts counts() const;

    struct Target;  // one URL: its queue, its thread and its loop

  private:
    WebhookTeller() = default;
    std::vector<std::unique_ptr<Target>> targets_;
};
