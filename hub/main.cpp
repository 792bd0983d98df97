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
#include "hub/descriptorlimit.h"
#include "hub/eventcommand.h"
#include "hub/events.h"
#include "hub/hiddenprompt.h"
#include "hub/hubrecording.h"
#include "hub/motionevent.h"
#include "hub/mqtt.h"
#include "hub/options.h"
#include "hub/rtsp.h"
#include "hub/server.h"
#include "hub/tellingfigures.h"
#include "hub/tls.h"
#include "hub/upstream.h"
#include "hub/webhook.h"

#ifndef ORRELIN_VERSION
#define ORRELIN_VERSION "unknown"
#endif

namespace asio = boost::asio;

namespace {

// The first line of standard input into *password, without its line end. Typed at a terminal, it
// is asked for and not shown. False when there is no line.
bool readpassword(const std::string& name, std::string* password) {
    bool read = false;
    {
        const HiddenPrompt prompt("Password for " + name + ": ");
        read = static_cast<bool>(std::getline(std::cin, *password));
    }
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
    if (adduser(options.usersfile, options.addusername, password, options.addusercameras) !=
        kSuccess) {
        return kFailure;
    }
    printf("Wrote the user %s into %s.\n", options.addusername.c_str(), options.usersfile.c_str());
    return kSuccess;
}

// The event hooks the options ask for (webhooks, the event command), pushed into *sinks, the
// webhooks' also into *webhooks. False after one line when one cannot start.
bool starthooks(const HubOptions& options, std::vector<std::unique_ptr<MotionEventSink>>* sinks,
                WebhookTeller** webhooks) {
    if (!options.webhooks.empty()) {
        WebhookSettings settings;
        settings.urls = options.webhooks;
        std::unique_ptr<WebhookTeller> teller = WebhookTeller::start(settings);
        if (!teller) {
            return false;
        }
        *webhooks = teller.get();
        sinks->push_back(std::move(teller));
    }
    if (!options.oneventprogram.empty()) {
        EventCommandSettings settings;
        settings.program = options.oneventprogram;
        std::unique_ptr<EventCommand> command = EventCommand::start(settings);
        if (!command) {
            return false;
        }
        sinks->push_back(std::move(command));
    }
    return true;
}

// Serves the hub until SIGINT or SIGTERM: its exit status.
int serve(const HubOptions& options) {
    raisedescriptorlimit();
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
    std::unique_ptr<HubTls> certificate;  // outlives the server, which serves with it
    if (tls) {
        certificate = HubTls::load(options.tlscert, options.tlskey, &settings);
        if (!certificate) {
            return kFailure;
        }
    }
    const bool rtsp = options.rtspport != 0 || !options.rtsppublish.empty();
    if (rtsp && !RtspOutput::available()) {
        return kFailure;
    }
    std::unique_ptr<RtspOutput> rtspoutput;  // outlives the upstream's thread, which feeds it
    const bool mqtt = !options.mqtt.host.empty();
    if (mqtt && !MqttTeller::available()) {
        return kFailure;
    }
    // What is told of each motion event; outlives the upstreams' threads, which tell them.
    std::vector<std::unique_ptr<MotionEventSink>> sinks;
    WebhookTeller* webhooks = nullptr;  // among the sinks
    MqttTeller* mqttteller = nullptr;   // among them once connecting
    if (!starthooks(options, &sinks, &webhooks)) {
        return kFailure;
    }
    // The event store and the recorders, with --data: they outlive the upstreams, which feed
    // them, and the events' dispatcher, which tells them.
    bool recordingfailed = false;
    const std::unique_ptr<HubRecording> recording = HubRecording::start(options, &recordingfailed);
    if (recordingfailed) {
        return kFailure;
    }

    HubCounters counters;
    std::unique_ptr<HubServer> server;
    // One upstream for each camera, each on a thread of its own; their frames go to the loop.
    std::vector<std::unique_ptr<Upstream>> upstreams;
    for (const CameraSettings& camera : options.cameras) {
        const size_t index = upstreams.size();
        upstreams.push_back(std::make_unique<Upstream>(
            camera.host, camera.port, camera.quality, [&loop, &server, index](FramePtr frame) {
                asio::post(loop, [&server, index, frame] { server->publish(index, frame); });
            }));
        Upstream& upstream = *upstreams.back();
        CameraSource source{camera.name, &upstream.picture(), &upstream.counters(), {}};
        source.describeupstream = [&upstream, &rtspoutput, index](StatsSnapshot* stats) {
            const UpstreamStatus status = upstream.status();
            stats->address = upstream.address();
            stats->state = status.state;
            stats->reconnects = status.reconnects;
            stats->lasterror = status.lasterror;
            stats->waitingforkeyframe = status.waitingforkeyframe;
            stats->rtspviewers = rtspoutput ? rtspoutput->clients(index) : 0;
        };
        settings.cameras.push_back(std::move(source));
    }
    settings.store = recording ? recording->store() : nullptr;
    settings.describetelling = [&mqttteller, webhooks](StatsSnapshot* stats) {
        describetelling(mqttteller, webhooks, stats);
    };
    server = std::make_unique<HubServer>(loop, settings, counters);
    if (server->open() != kSuccess) {
        return kFailure;
    }

    // A broker that cannot be reached yet is tried again and again; the rest serves meanwhile.
    if (mqtt) {
        MqttSettings mqttsettings{options.mqtt, options.mqttprefix, {}};
        for (const CameraSettings& camera : options.cameras) {
            mqttsettings.cameras.push_back(camera.name);
        }
        if (std::unique_ptr<MqttTeller> teller = MqttTeller::start(mqttsettings)) {
            mqttteller = teller.get();
            sinks.push_back(std::move(teller));
        }
    }
    // Whatever tells of motion events: the page's live feed first, then the store and the
    // recorders, then the hooks and MQTT. A store numbers them on from its last run's.
    if (recording) {
        sinks.insert(sinks.begin(), recording->eventsink());
    }
    sinks.insert(sinks.begin(), server->eventsink());
    EventDispatcher events(std::move(sinks), recording ? recording->lastid() : 0);
    std::vector<std::unique_ptr<CameraMotion>> motions;  // the upstreams stop before these go
    for (size_t i = 0; i < upstreams.size(); ++i) {
        motions.push_back(std::make_unique<CameraMotion>(
            options.cameras[i].name, options.cameras[i].motion, &upstreams[i]->picture(),
            &upstreams[i]->counters(), &events,
            recording && options.cameras[i].record.mode == RecordMode::kEvents));
        upstreams[i]->watchmotion(motions.back().get());
        if (recording) {
            recording->watch(i, upstreams[i].get());
        }
    }

    asio::signal_set signals(loop, SIGINT, SIGTERM);
    signals.async_wait([&](const boost::system::error_code& error, int) {
        if (error) {
            return;
        }
        printf("Stopping.\n");
        for (const std::unique_ptr<Upstream>& upstream : upstreams) {
            upstream->stop();
        }
        server->stop();
        loop.stop();
    });

    const std::string host =
        settings.endpoint.address().is_v6() ? "[" + options.listenhost + "]" : options.listenhost;
    const std::string who =
        auth.required() ? "users from " + options.usersfile : std::string("no passwords");
    std::string from;  // "door at 127.0.0.1:27254, yard at 127.0.0.1:27255"
    for (size_t i = 0; i < upstreams.size(); ++i) {
        from += (i > 0 ? ", " : "") + options.cameras[i].name + " at " + upstreams[i]->address();
    }
    printf("Serving %s://%s:%u/ from %s, %s.\n", tls ? "https" : "http", host.c_str(),
           server->port(), from.c_str(), who.c_str());
    if (settings.relay) {
        printf("Relaying the server's stream to OrrelinCli at %s:%u.\n", options.relayhost.c_str(),
               server->relayport());
    }
    // Without its plugins or its port the RTSP output says why in one line; the rest serves on.
    if (rtsp) {
        RtspSettings rtspsettings;
        rtspsettings.address = options.listenhost;
        rtspsettings.port = options.rtspport;
        rtspsettings.auth = &auth;
        rtspsettings.tlscert = options.tlscert;
        rtspsettings.tlskey = options.tlskey;
        rtspsettings.publishurl = options.rtsppublish;
        rtspsettings.cameras.clear();
        for (const CameraSettings& camera : options.cameras) {
            rtspsettings.cameras.push_back(camera.name);
        }
        rtspoutput = RtspOutput::start(rtspsettings);
    }
    if (rtspoutput) {
        server->announcertsp(options.rtspport);
        for (size_t i = 0; i < upstreams.size(); ++i) {
            upstreams[i]->onpicture(
                [&rtspoutput, i](const cv::Mat& picture) { rtspoutput->pushpicture(i, picture); });
        }
    }
    for (const std::unique_ptr<Upstream>& upstream : upstreams) {
        upstream->start();
    }
    loop.run();
    for (const std::unique_ptr<Upstream>& upstream : upstreams) {
        upstream->stop();
    }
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
    HubOptions options = parsed.options;
    if (resolvecameras(&options) != kSuccess) {
        return kFailure;
    }
    return serve(options);
}

}  // namespace

int main(int argc, char** argv) {
    immediateoutput();
    quietimagelibrary();
    prepareimagethreads();
    return exitstatus(runcommand(parseoptions(std::vector<std::string>(argv + 1, argv + argc))));
}
