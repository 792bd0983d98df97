// The hub's certificate and key in a build without OpenSSL: --tls-cert and --tls-key refused.
#include <cstdio>

#include "hub/tls.h"

struct HubTls::Context {};

std::unique_ptr<HubTls> HubTls::load(const std::string&, const std::string&, ServerSettings*) {
    printf("This build of OrrelinHub has no TLS: --tls-cert and --tls-key cannot be used.\n");
    return nullptr;
}

HubTls::~HubTls() = default;
