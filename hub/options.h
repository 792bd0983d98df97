// OrrelinHub's command line: what it serves, where from, and who may watch.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "hub/cameras.h"
#include "hub/eventstore.h"
#include "hub/mqtturl.h"

// Everything the command line sets, with the defaults of a private hub.
struct HubOptions {
    std::string listenhost = "127.0.0.1";  // the address viewers connect to
    uint16_t listenport = 8080;            // 0: a free port, named in the start-up line
    std::string upstreamhost = "127.0.0.1";
    uint16_t upstreamport = 27254;
    std::string usersfile;    // empty: no users file
    bool noauth = false;      // serve without passwords on a non-loopback address
    std::string addusername;  // --add-user: write this user's entry and end
    std::string tlscert;      // both set: https and wss only
    std::string tlskey;
    // --relay: where to serve the server's own protocol to OrrelinCli; empty host: nowhere.
    std::string relayhost;
    uint16_t relayport = 0;
    int quality = 80;           // JPEG quality of the pictures the hub encodes itself
    int maxviewers = 100;       // streaming viewers (MJPEG and WebSocket) at once
    int maxrelayviewers = 100;  // relay viewers at once, apart from those
    // --allow-origin, repeatable: origins besides the hub's own whose pages may open /ws.
    std::vector<std::string> alloworigins;
    uint16_t rtspport = 0;    // --rtsp-port: serve RTSP on the listen address there; 0: no
    std::string rtsppublish;  // --rtsp-publish: push the H.264 to this rtsp:// URL; empty: no
    MqttBroker mqtt;          // --mqtt: the broker told of motion; an empty host: none
    std::string mqttprefix = "orrelin";  // --mqtt-prefix: the first level of its topics
    // The cameras served, in order; the first is the one that the paths without /cam/NAME/ mean.
    // From --camera, then the file of --cameras once resolvecameras() has read it; without
    // either, the one camera `camera` at --upstream.
    std::vector<CameraSettings> cameras;
    std::string camerasfile;  // --cameras FILE: the cameras file to read at start; empty: none
    // --add-user with --cameras A,B: the cameras that user may see; empty: all of them.
    std::vector<std::string> addusercameras;
    // --motion-threshold, --motion-frames, --motion-end and --ignore: each camera's, unless the
    // cameras file gives a camera its own.
    MotionSettings motion;
    // --webhook, repeatable: http:// or https:// URLs each event's JSON is POSTed to.
    std::vector<std::string> webhooks;
    std::string oneventprogram;  // --on-event: the program run at each event; empty: none
    std::string datafolder;      // --data: where events and recordings are kept; empty: nowhere
    // --record, --runup, --after and --segment-minutes: each camera's, unless the cameras file
    // gives a camera its own. Events are recorded by default once --data is given.
    RecordSettings record;
    // --keep-days and --keep-size. A week by default: the events of a weekend away are still
    // there to look at on coming back, and event clips are small; no bound by size unless given.
    RetentionSettings retention{7, 0};
};

// What the program is to do after reading its command line.
enum class HubCommand {
    kServe,    // run the hub
    kAddUser,  // write one user's entry into the users file
    kHelp,     // print the usage
    kVersion,  // print the version
    kRefused,  // print `message` and end with kBadCommandLine
};

struct ParsedOptions {
    HubCommand command = HubCommand::kRefused;
    HubOptions options;
    std::string message;  // the one line (without its newline) that says why, for kRefused
};

// The RTSP port of --rtsp-port given without one.
constexpr uint16_t kDefaultRtspPort = 8554;

// Reads the arguments after the program's name. Never prints. A refusal names the option at
// fault; listening on an address other than a loopback one without --users or --no-auth is
// refused with a line naming both, and a relay on any address but a loopback one always.
ParsedOptions parseoptions(const std::vector<std::string>& arguments);

// The usage text printed by --help: every option's line, in the order of optionnames().
const char* usagetext();
// The names of all the options parseoptions() reads ("--listen", ...).
std::vector<std::string_view> optionnames();
