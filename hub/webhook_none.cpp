// Webhooks in a build without OpenSSL: --webhook refused.
#include <cstdio>

#include "hub/webhook.h"

struct WebhookTeller::Target {};

std::unique_ptr<WebhookTeller> WebhookTeller::start(const WebhookSettings&) {
    printf("This build of OrrelinHub has no webhooks: --webhook cannot be used.\n");
    return nullptr;
}

WebhookTeller::~WebhookTeller() = default;

// Never called: start() gives no teller to call them on.
void WebhookTeller::onevent(const MotionEvent&) {}

WebhookCounts WebhookTeller::counts() const {
    return {};
}
