// OrrelinHub: takes OrrelinSrv's stream once and serves it to any number of viewers, as a page,
// MJPEG, snapshots and WebSocket, privately by default. Ends with 0 on SIGINT or SIGTERM, 1 when
// it cannot start, 2 for a refused command line.
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <csignal>
#include <cstdio>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "common/display.h"
#include "common/platform.h"
#include "common/result.h"
#include "hub/auth.h"
#include "hub/options.h"
#include "hub/server.h"
#include "hub/upstream.h"

#ifdef ORRELIN_HAVE_TLS
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <boost/asio/ssl/context.hpp>
#include <ctime>
#endif
#ifdef ORRELIN_HAVE_RTSP
#include "hub/rtsp.h"
#endif

#ifndef _WIN32
#include <sys/resource.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#endif

#ifndef ORRELIN_VERSION
#define ORRELIN_VERSION "unknown"
#endif

namespace asio = boost::asio;

namespace {

// The first line of standard input into *password, without its line end. Typed at a terminal, it
// is asked for and not shown. False when there is no line.
bool readpassword([[maybe_unused]] const std::string& name, std::string* password) {
#ifndef _WIN32
    termios shown{};
    const bool terminal = isatty(STDIN_FILENO) && tcgetattr(STDIN_FILENO, &shown) == 0;
    if (terminal) {
        termios hidden = shown;
        hidden.c_lflag &= ~tcflag_t(ECHO);
        printf("Password for %s: ", name.c_str());
        tcsetattr(STDIN_FILENO, TCSAFLUSH, &hidden);
    }
#endif
    const bool read = static_cast<bool>(std::getline(std::cin, *password));
#ifndef _WIN32
    if (terminal) {
        tcsetattr(STDIN_FILENO, TCSAFLUSH, &shown);
        printf("\n");
    }
#endif
    if (read && !password->empty() && password->back() == '\r') {
        password->pop_back();
    }
    return read;
}

// --add-user: the password is the first line of standard input.
int addusercommand(const HubOptions& options) {
    std::string password;
    if (!readpassword(options.addusername, &password)) {
        printf("No password on standard input for %s.\n", options.addusername.c_str());
        return kFailure;
    }
    if (adduser(options.usersfile, options.addusername, password) != kSuccess) {
        return kFailure;
    }
    printf("Wrote the user %s into %s.\n", options.addusername.c_str(), options.usersfile.c_str());
    return kSuccess;
}

#ifndef _WIN32
// Raises the soft limit on open descriptors to the hard one: every viewer and RTSP client holds
// one, and the 1,024 a service gets by default run out long before the hub's other bounds do.
// Prints one line when the limit cannot be raised; the hub serves on within the old one.
void raisedescriptorlimit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) {
        return;
    }
    limit.rlim_cur = limit.rlim_max;
    if (setrlimit(RLIMIT_NOFILE, &limit) != 0) {
        printf("setrlimit() failed: %s.\n", std::strerror(errno));
    }
}
#endif

#ifdef ORRELIN_HAVE_TLS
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

// Loads the certificate chain and the key into *context. False after one line saying which. A
// key under a passphrase is refused, never asked for: the hub runs unattended.
bool loadtls(const HubOptions& options, asio::ssl::context* context) {
    boost::system::error_code error;
    context->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                         asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 |
                         asio::ssl::context::no_tlsv1_1);
    // OpenSSL's own way would ask at the terminal; an empty answer fails the key's load instead.
    const auto passphraseasked = std::make_shared<bool>(false);
    context->set_password_callback([passphraseasked](size_t, asio::ssl::context::password_purpose) {
        *passphraseasked = true;
        return std::string();
    });
    context->use_certificate_chain_file(options.tlscert, error);
    if (error) {
        printf("Cannot use the TLS certificate %s: %s.\n", options.tlscert.c_str(),
               error.message().c_str());
        return false;
    }
    context->use_private_key_file(options.tlskey, asio::ssl::context::pem, error);
    if (error && *passphraseasked) {
        printf(
            "The TLS key %s is encrypted with a passphrase, which OrrelinHub does not ask "
            "for: give it the key decrypted (openssl pkey -in KEY -out NEWKEY).\n",
            options.tlskey.c_str());
        return false;
    }
    if (error) {
        printf("Cannot use the TLS key %s: %s.\n", options.tlskey.c_str(), error.message().c_str());
        return false;
    }
    warnifexpired(options.tlscert, context);
    return true;
}
#endif

int serve(const HubOptions& options) {
#ifndef _WIN32
    raisedescriptorlimit();
#endif
    UserTable users;
    if (!options.usersfile.empty() && UserTable::load(options.usersfile, &users) != kSuccess) {
        return kFailure;
    }
    Authenticator auth(options.usersfile.empty() ? nullptr : &users);

    asio::io_context loop(1);
    ServerSettings settings;
    settings.endpoint = {asio::ip::make_address(options.listenhost), options.listenport};
    settings.maxviewers = options.maxviewers;
    settings.maxrelayviewers = options.maxrelayviewers;
    settings.alloworigins = options.alloworigins;
    if (!options.relayhost.empty()) {
        settings.relay.emplace(asio::ip::make_address(options.relayhost), options.relayport);
    }
    settings.auth = &auth;
    const bool tls = !options.tlscert.empty();
#ifdef ORRELIN_HAVE_TLS
    asio::ssl::context tlscontext(asio::ssl::context::tls_server);
    if (tls) {
        if (!loadtls(options, &tlscontext)) {
            return kFailure;
        }
        settings.tls = &tlscontext;
    }
#else
    if (tls) {
        printf("This build of OrrelinHub has no TLS: --tls-cert and --tls-key cannot be used.\n");
        return kFailure;
    }
#endif
    const bool rtsp = options.rtspport != 0 || !options.rtsppublish.empty();
#ifdef ORRELIN_HAVE_RTSP
    std::unique_ptr<RtspOutput> rtspoutput;  // outlives the upstream's thread, which feeds it
#else
    if (rtsp) {
        printf(
            "This build of OrrelinHub has no RTSP: --rtsp-port and --rtsp-publish cannot be "
            "used.\n");
        return kFailure;
    }
#endif

    HubCounters counters;
    std::unique_ptr<HubServer> server;
    Upstream upstream(options.upstreamhost, options.upstreamport, options.quality, counters,
                      [&loop, &server](FramePtr frame) {
                          asio::post(loop, [&server, frame] { server->publish(frame); });
                      });
    settings.picture = &upstream.picture();
    settings.describeupstream = [&](StatsSnapshot* stats) {
        const UpstreamStatus status = upstream.status();
        stats->address = upstream.address();
        stats->state = status.state;
        stats->reconnects = status.reconnects;
        stats->lasterror = status.lasterror;
        stats->waitingforkeyframe = status.waitingforkeyframe;
#ifdef ORRELIN_HAVE_RTSP
        stats->rtspviewers = rtspoutput ? rtspoutput->clients() : 0;
#endif
    };
    server = std::make_unique<HubServer>(loop, settings, counters);
    if (server->open() != kSuccess) {
        return kFailure;
    }

    asio::signal_set signals(loop, SIGINT, SIGTERM);
    signals.async_wait([&](const boost::system::error_code& error, int) {
        if (error) {
            return;
        }
        printf("Stopping.\n");
        upstream.stop();
        server->stop();
        loop.stop();
    });

    const std::string host =
        settings.endpoint.address().is_v6() ? "[" + options.listenhost + "]" : options.listenhost;
    const std::string who =
        auth.required() ? "users from " + options.usersfile : std::string("no passwords");
    printf("Serving %s://%s:%u/ from the server at %s, %s.\n", tls ? "https" : "http", host.c_str(),
           server->port(), upstream.address().c_str(), who.c_str());
    if (settings.relay) {
        printf("Relaying the server's stream to OrrelinCli at %s:%u.\n", options.relayhost.c_str(),
               server->relayport());
    }
#ifdef ORRELIN_HAVE_RTSP
    // Without its plugins or its port the RTSP output says why in one line; the rest serves on.
    if (rtsp) {
        RtspSettings rtspsettings;
        rtspsettings.address = options.listenhost;
        rtspsettings.port = options.rtspport;
        rtspsettings.auth = &auth;
        rtspsettings.tlscert = options.tlscert;
        rtspsettings.tlskey = options.tlskey;
        rtspsettings.publishurl = options.rtsppublish;
        rtspoutput = RtspOutput::start(rtspsettings);
    }
    if (rtspoutput) {
        upstream.onpicture(
            [&rtspoutput](const cv::Mat& picture) { rtspoutput->pushpicture(picture); });
    }
#endif
    upstream.start();
    loop.run();
    upstream.stop();
    return kSuccess;
}

// The command the arguments give, run: its exit status.
int runcommand(const ParsedOptions& parsed) {
    switch (parsed.command) {
        case HubCommand::kHelp:
            printf("%s", usagetext());
            return kSuccess;
        case HubCommand::kVersion:
            printf("OrrelinHub %s\n", ORRELIN_VERSION);
            return kSuccess;
        case HubCommand::kRefused:
            printf("%s\n", parsed.message.c_str());
            return kBadCommandLine;
        case HubCommand::kAddUser:
            return addusercommand(parsed.options);
        case HubCommand::kServe:
            break;
    }
    return serve(parsed.options);
}

}  // namespace

int main(int argc, char** argv) {
    immediateoutput();
    quietimagelibrary();
    prepareimagethreads();
    return exitstatus(runcommand(parseoptions(std::vector<std::string>(argv + 1, argv + argc))));
}
