// The hub's certificate and key, loaded through OpenSSL for the server's TLS streams.
#include "hub/tls.h"

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <boost/asio/ssl/context.hpp>
#include <cstdio>
#include <ctime>

#include "hub/server.h"

namespace asio = boost::asio;

struct HubTls::Context {
    asio::ssl::context ssl{asio::ssl::context::tls_server};
};

namespace {

// When the certificate in *context has expired, says so in one line: the hub serves with it all
// the same, and clients decide (most refuse it until it is renewed).
void warnifexpired(const std::string& file, asio::ssl::context* context) {
    const X509* certificate = SSL_CTX_get0_certificate(context->native_handle());
    const ASN1_TIME* end = certificate != nullptr ? X509_get0_notAfter(certificate) : nullptr;
    std::tm when{};
    if (end == nullptr || X509_cmp_current_time(end) >= 0 || ASN1_TIME_to_tm(end, &when) != 1) {
        return;
    }
    char date[32];
    std::strftime(date, sizeof date, "%Y-%m-%d %H:%M UTC", &when);
    printf("The TLS certificate %s expired on %s: clients will refuse it until it is renewed.\n",
           file.c_str(), date);
}

// Loads the certificate chain and the key into *context. False after one line saying which.
bool loadinto(const std::string& certfile, const std::string& keyfile,
              asio::ssl::context* context) {
    boost::system::error_code error;
    context->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                         asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 |
                         asio::ssl::context::no_tlsv1_1);
    // OpenSSL's own way would ask at the terminal; an empty answer fails the key's load instead.
    // The context keeps the callback, so the flag is shared with it rather than borrowed.
    const auto passphraseasked = std::make_shared<bool>(false);
    context->set_password_callback([passphraseasked](size_t, asio::ssl::context::password_purpose) {
        *passphraseasked = true;
        return std::string();
    });
    context->use_certificate_chain_file(certfile, error);
    if (error) {
        printf("Cannot use the TLS certificate %s: %s.\n", certfile.c_str(),
               error.message().c_str());
        return false;
    }
    context->use_private_key_file(keyfile, asio::ssl::context::pem, error);
    if (error && *passphraseasked) {
        printf(
            "The TLS key %s is encrypted with a passphrase, which OrrelinHub does not ask "
            "for: give it the key decrypted (openssl pkey -in KEY -out NEWKEY).\n",
            keyfile.c_str());
        return false;
    }
    if (error) {
        printf("Cannot use the TLS key %s: %s.\n", keyfile.c_str(), error.message().c_str());
        return false;
    }
    warnifexpired(certfile, context);
    return true;
}

}  // namespace

std::unique_ptr<HubTls> HubTls::load(const std::string& certfile, const std::string& keyfile,
                                     ServerSettings* settings) {
    auto context = std::make_unique<Context>();
    if (!loadinto(certfile, keyfile, &context->ssl)) {
        return nullptr;
    }
    settings->tls = &context->ssl;
    return std::unique_ptr<HubTls>(new HubTls(std::move(context)));
}

HubTls::HubTls(std::unique_ptr<Context> context) : context_(std::move(context)) {}

HubTls::~HubTls() = default;
