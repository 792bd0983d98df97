// The certificate and key that the hub serves https and wss with.
#pragma once

#include <memory>
#include <string>

struct ServerSettings;

class HubTls {
  public:
    // Loads the certificate chain in `certfile` and the key in `keyfile`, and has `settings`
    // serve with them; what it returns must outlive the server. nullptr after one line saying
    // which could not be used (a build without TLS refuses both in one line). A key under a
    // passphrase is refused, never asked for: the hub runs unattended.
    static std::unique_ptr<HubTls> load(const std::string& certfile, const std::string& keyfile,
                                        ServerSettings* settings);
    ~HubTls();

    struct Context;

  private:
    explicit HubTls(std::unique_ptr<Context> context);
    std::unique_ptr<Context> context_;
};
