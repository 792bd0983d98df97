// The options of OrrelinHub's command line, one row each: its name, its argument and help as
// --help shows them, and how its value is stored.
#include "hub/optiontable.h"

#include <algorithm>
#include <string>

#include "hub/optionvalues.h"
#include "hub/origin.h"
#include "hub/webhookurl.h"

namespace {

using Name = const std::string&;
using Value = const std::string*;
using Reading = OptionReading*;

// clang-format off
const HubOption kOptions[] = {
    {"--listen", "ADDRESS:PORT",
     "where viewers connect (default 127.0.0.1:8080); any\n"
     "address but a loopback one needs --users or --no-auth",
     [](Name, Value value, Reading r) -> std::string {
         // A setter captures nothing, so it converts to the plain function pointer OptionSetter.
         // parseaddress() fills three places at once: "[::1]:0" gives the host "::1", port 0 and
         // an IPv6 listenaddress, kept in parsed form beside the text for the checks made after
         // the last option.
         if (!parseaddress(*value, false, &r->options.listenhost,
                           &r->options.listenport, &r->listenaddress)) {
             return "--listen needs ADDRESS:PORT with a numeric address, not " + *value + ".";
         }
         r->listengiven = true;
         // The bare braces make the empty string that means the value was taken. They need the
         // return type written on the lambda, as none can be deduced from them.
         return {};
     }},
    {"--upstream", "ADDRESS:PORT",
     "the server's IPv4 address and port (default\n"
     "127.0.0.1:27254), served as the one camera named camera",
     [](Name, Value value, Reading r) -> std::string {
         boost::asio::ip::address address;
         // With true an IPv6 address is refused: "[::1]:27254" splits and parses, then fails the
         // IPv4 test. The parsed address goes into a local and is dropped, since the upstream is
         // kept as host text and port only.
         if (!parseaddress(*value, true, &r->options.upstreamhost,
                           &r->options.upstreamport, &address)) {
             return "--upstream needs IPV4ADDRESS:PORT, not " + *value + ".";
         }
         r->upstreamgiven = true;
         return {};
     }},
    {"--camera", "NAME=ADDR:PORT",
     "serve the server at the IPv4 ADDR:PORT as the camera\n"
     "NAME (1 to 32 letters, digits, - and _), at /cam/NAME/;\n"
     "may be given again; the first is also the camera of the\n"
     "paths without /cam/NAME/",
     [](Name, Value value, Reading r) -> std::string {
         CameraSettings camera;
         std::string refusal = parsecameraoption(*value, r->options.quality, &camera);
         for (const CameraSettings& other : r->options.cameras) {
             // The test for an empty refusal comes first so that a value parsecameraoption()
             // turned down keeps its own message, and so that its name, which may not be set, is
             // not compared.
             if (refusal.empty() && other.name == camera.name) {
                 refusal = "--camera names " + camera.name +
                           " twice: each camera needs a name of its own.";
             }
         }
         if (refusal.empty()) {
             // Moved only now, after the name has served the comparisons and the message. The
             // order of these calls is the order the cameras are served in, so the first one added
             // answers the paths without /cam/NAME/.
             r->options.cameras.push_back(std::move(camera));
         }
         return refusal;
     }},
    {"--cameras", "FILE",
     "serve the cameras of FILE after those of --camera, one a\n"
     "line: NAME ADDRESS:PORT [quality=Q] [threshold=PERCENT]\n"
     "[frames=N] [end=SECONDS] [ignore=X,Y,W,H[;...]]\n"
     "[record=MODE] [runup=SECONDS] [after=SECONDS]; with\n"
     "--add-user: NAME,NAME... the cameras the user may see\n"
     "(default all)",
     [](Name name, Value value, Reading r) -> std::string {
         // settext() never stores an empty text, so a filled camerasfile means an earlier
         // --cameras. The field holds one text, and without this test the second would silently
         // replace the first.
         if (!r->options.camerasfile.empty()) {
             return "--cameras is given twice: give it once.";
         }
         // Kept as typed, whether it is a file or, with --add-user, a list of names: --add-user
         // may still follow on the command line, so the two cannot be told apart here.
         return settext(name, *value, &r->options.camerasfile);
     }},
    {"--users", "FILE",
     "ask every request for a user's name and password",
     [](Name name, Value value, Reading r) {
         // An empty value must be refused, since an empty usersfile means that there is no users
         // file.
         return settext(name, *value, &r->options.usersfile); }},
    {"--add-user", "NAME",
     "with --users: read NAME's password from standard input,\n"
     "write NAME's entry into FILE and end",
     [](Name name, Value value, Reading r) {
         // An empty name would look the same as no --add-user at all, so settext() refuses it.
         return settext(name, *value, &r->options.addusername); }},
    {"--no-auth", "",
     "serve without passwords, on any address",
     [](Name, Value, Reading r) { r->options.noauth = true; return std::string(); }},
    {"--tls-cert", "FILE",
     "serve https and wss with this certificate (PEM) ...",
     [](Name name, Value value, Reading r) { return settext(name, *value, &r->options.tlscert); }},
    {"--tls-key", "FILE",
     "... and its private key (PEM)",
     [](Name name, Value value, Reading r) { return settext(name, *value, &r->options.tlskey); }},
    {"--quality", "Q",
     "JPEG quality of the pictures the hub encodes (1 to 100,\n"
     "default 80)",
     [](Name name, Value value, Reading r) {
         return setnumber(name, *value, 1, 100, &r->options.quality); }},
    {"--max-viewers", "N",
     "MJPEG and WebSocket viewers at once (default 100); more\n"
     "get 503",
     [](Name name, Value value, Reading r) {
         // The lower bound is 1, so 0 is refused rather than taken as "no limit" or "no viewers".
         return setnumber(name, *value, 1, 100000, &r->options.maxviewers); }},
    {"--allow-origin", "ORIGIN",
     "pages from ORIGIN (https://HOST[:PORT]) may open /ws too,\n"
     "besides the hub's own; may be given again (a browser's\n"
     "/ws from any other page gets 403)",
     [](Name, Value value, Reading r) -> std::string {
         if (!validorigin(*value)) {
             return "--allow-origin needs an origin such as https://camera.example:8443, not " +
                    *value + ".";
         }
         // Stored as typed, not normalised: originallowed() normalises each entry when it
         // compares. An origin given twice does no harm, as one match is enough.
         r->options.alloworigins.push_back(*value);
         return {};
     }},
    {"--relay", "ADDRESS:PORT",
     "also serve the server's own stream there, to OrrelinCli\n"
     "(a loopback address only: that stream has no password)",
     [](Name, Value value, Reading r) -> std::string {
         // The server's protocol has no password: only this machine may be served it.
         boost::asio::ip::address address;
         if (!parseaddress(*value, false, &r->options.relayhost,
                           &r->options.relayport, &address) ||
             !address.is_loopback()) {
             return "--relay needs a loopback ADDRESS:PORT (the server's protocol has no "
                    "password), not " + *value + ".";
         }
         return {};
     }},
    {"--max-relay-viewers", "N",
     "relay viewers at once (default 100), counted apart from\n"
     "--max-viewers; more are closed at once",
     [](Name name, Value value, Reading r) {
         return setnumber(name, *value, 1, 100000, &r->options.maxrelayviewers); }},
    {"--rtsp-port", "[PORT]",
     "also serve H.264 at rtsp://ADDRESS:PORT/live on the listen\n"
     "address (default port 8554), under the same users and\n"
     "certificate (Linux only)",
     [](Name, Value value, Reading r) -> std::string {
         // Stays in place when the option comes without a port, and then rtspport becomes 8554.
         long number = kDefaultRtspPort;
         // The argument is in brackets in this row, so the value may be null and must be tested
         // before it is read. Port 0 is refused because 0 in rtspport means no RTSP.
         if (value != nullptr && !parsenumber(*value, 1, 65535, &number)) {
             return "--rtsp-port needs a port from 1 to 65535, not " + *value + ".";
         }
         // The cast loses nothing: the number is the default or has passed the bound of 65535.
         r->options.rtspport = static_cast<uint16_t>(number);
         return {};
     }},
    {"--rtsp-publish", "URL",
     "push the same H.264 to an RTSP server that records\n"
     "(rtsp://[USER:PASSWORD@]HOST:PORT/PATH), again after a\n"
     "back-off whenever it goes away (Linux only)",
     [](Name, Value value, Reading r) -> std::string {
         // rfind() from position 0 can match only at the start, so this asks whether the URL
         // begins with the scheme. It is case-sensitive, and nothing after the scheme is checked
         // here.
         if (value->rfind("rtsp://", 0) != 0 && value->rfind("rtsps://", 0) != 0) {
             return "--rtsp-publish needs an rtsp:// or rtsps:// URL, not " + *value + ".";
         }
         r->options.rtsppublish = *value;
         return {};
     }},
    {"--motion-threshold", "PERCENT",
     "the share of a camera's picture,\n"
     "outside the ignored zones, that must be in motion for a\n"
     "frame to count (default 0.5)",
     [](Name name, Value value, Reading r) -> std::string {
         double percent = 0;
         std::string refusal =
             setdecimal(name, *value, 0, 100, "a percentage from 0 to 100", &percent);
         if (refusal.empty()) {
             // The option is a percentage but the setting a fraction: "0.5" is stored as 0.005.
             // Hence the local variable, which also leaves the threshold as it was when the value
             // is refused.
             r->options.motion.threshold = percent / 100;
         }
         return refusal; }},
    {"--motion-frames", "N",
     "consecutive frames in motion that start an event\n"
     "(default 3)",
     [](Name name, Value value, Reading r) {
         return setnumber(name, *value, 1, 1000, &r->options.motion.frames); }},
    {"--motion-end", "SECONDS",
     "seconds without motion that end an event (default 5)",
     [](Name name, Value value, Reading r) {
         return setdecimal(name, *value, 0, 3600, "seconds from 0 to 3600",
                           &r->options.motion.endseconds); }},
    {"--ignore", "X,Y,W,H",
     "a zone where motion never counts, in fractions of the\n"
     "picture (0 to 1) from its top left corner; may be given\n"
     "again, up to 16 zones",
     [](Name, Value value, Reading r) -> std::string {
         MotionZone zone;
         // The form is checked before the count, so a malformed seventeenth zone is told about its
         // form.
         if (!parsezone(*value, &zone)) {
             return "--ignore needs X,Y,W,H in fractions of the picture, inside it, such as "
                    "0,0.5,0.25,0.5, not " + *value + ".";
         }
         // The test comes before the zone is added: with 16 in the list this would be the
         // seventeenth. The refusal and the help spell out 16, so they must change along with
         // kMaxIgnoredZones.
         if (r->options.motion.ignore.size() == kMaxIgnoredZones) {
             return "--ignore is given more than 16 times: 16 zones at most.";
         }
         r->options.motion.ignore.push_back(zone);
         return {}; }},
    {"--webhook", "URL",
     "POST each motion event's JSON at its start and end to\n"
     "URL (http:// or https://[USER:PASSWORD@]HOST[:PORT]/PATH,\n"
     "its certificate checked); may be given again (Linux only)",
     [](Name, Value value, Reading r) -> std::string {
         // Filled only to find out whether the URL parses; the text itself is what gets stored
         // below.
         WebhookUrl url;
         if (!parsewebhookurl(*value, &url)) {  // not echoed: it may hold a password
             return "--webhook needs an http:// or https:// URL such as "
                    "https://host:8443/hook.";
         }
         r->options.webhooks.push_back(*value);
         return {};
     }},
    {"--on-event", "PROGRAM",
     "run PROGRAM (no shell, no arguments) at each motion\n"
     "event's start and end, the event in its ORRELIN_*\n"
     "environment variables (Linux only)",
     [](Name name, Value value, Reading r) {
         return settext(name, *value, &r->options.oneventprogram); }},
    {"--mqtt", "URL",
     "tell of motion over MQTT (mqtt://[USER:PASSWORD@]HOST[:PORT],\n"
     "or mqtts:// checked against the system's certificates),\n"
     "again after a back-off whenever it goes away (Linux only)",
     [](Name, Value value, Reading r) -> std::string {
         // Unlike --webhook, which keeps the text, this stores the parsed broker straight into the
         // options.
         if (!parsemqtturl(*value, &r->options.mqtt)) {
             // Not echoed: the URL may hold a password.
             return "--mqtt needs an mqtt://[USER:PASSWORD@]HOST[:PORT] or mqtts:// URL.";
         }
         return {};
     }},
    {"--mqtt-prefix", "PREFIX",
     "the first level of the MQTT topics (default orrelin)",
     [](Name, Value value, Reading r) -> std::string {
         // The empty test must stay first, because front() and back() need at least one character.
         // '+' and '#' are MQTT's wildcards, which a topic published to may not contain, and a
         // slash at either end would add an empty level. "home/orrelin" passes; "home/" does not.
         if (value->empty() || value->find_first_of("+#") != std::string::npos ||
             value->front() == '/' || value->back() == '/') {
             return "--mqtt-prefix needs a topic without '+', '#' or a '/' at either end, not " +
                    *value + ".";
         }
         r->options.mqttprefix = *value;
         return {};
     }},
    {"--data", "DIR",
     "keep motion events, their pictures and recordings in\n"
     "DIR, indexed in DIR/index.sqlite3 (Linux only)",
     [](Name name, Value value, Reading r) {
         // An empty folder means that nothing is kept, so an empty value is refused instead of
         // quietly turning storage off.
         return settext(name, *value, &r->options.datafolder); }},
    {"--record", "MODE",
     "with --data: events (the default: a clip of each event,\n"
     "from its run-up to a little after), continuous\n"
     "(segments one after another) or off",
     [](Name, Value value, Reading r) -> std::string {
         if (!parserecordmode(*value, &r->options.record.mode)) {
             return "--record needs events, continuous or off, not " + *value + ".";
         }
         // Needed because "--record events" stores the mode that is already the default; only the
         // flag shows that it was asked for.
         r->recordgiven = true;
         return {}; }},
    {"--runup", "SECONDS",
     "how long before an event its clip begins (default 5)",
     [](Name name, Value value, Reading r) {
         // The refusal spells out the bound of kMaxRunupSeconds, so the two must change together.
         return setdecimal(name, *value, 0, kMaxRunupSeconds, "seconds from 0 to 60",
                           &r->options.record.runupseconds); }},
    {"--after", "SECONDS",
     "how long after an event its clip goes on (default 3)",
     [](Name name, Value value, Reading r) {
         // As with --runup, the 600 in the text repeats kMaxAfterSeconds.
         return setdecimal(name, *value, 0, kMaxAfterSeconds, "seconds from 0 to 600",
                           &r->options.record.afterseconds); }},
    {"--segment-minutes", "N",
     "the length of a continuous recording's segments\n"
     "(default 5)",
     [](Name name, Value value, Reading r) -> std::string {
         int minutes = 0;
         std::string refusal = setnumber(name, *value, 1, 60, &minutes);
         if (refusal.empty()) {
             // Given in whole minutes but kept in seconds: "5" becomes 300. A refused value leaves
             // the setting alone.
             r->options.record.segmentseconds = 60.0 * minutes;
         }
         return refusal; }},
    {"--keep-days", "DAYS",
     "remove events and segments older than DAYS, the oldest\n"
     "first (default 7; 0: keep them whatever their age)",
     [](Name name, Value value, Reading r) {
         // Fractions are taken, so 0.5 keeps events for twelve hours, while 0 is the value for no
         // bound by age.
         return setdecimal(name, *value, 0, 36500, "days from 0 to 36500",
                           &r->options.retention.keepdays); }},
    {"--keep-size", "SIZE",
     "remove the oldest events and segments while their files\n"
     "hold more than SIZE (such as 500M or 20G; default no bound)",
     [](Name, Value value, Reading r) -> std::string {
         // parsesize() takes nothing below 1 byte, so "0" is refused; having no bound by size is
         // said by leaving the option out.
         if (!parsesize(*value, &r->options.retention.keepbytes)) {
             return "--keep-size needs a size such as 500M or 20G, not " + *value + ".";
         }
         return {}; }},
    {"--help", "",
     "print this and end",
     [](Name, Value, Reading r) { r->command = HubCommand::kHelp; return std::string(); }},
    {"--version", "",
     "print the version and end",
     [](Name, Value, Reading r) { r->command = HubCommand::kVersion; return std::string(); }},
};
// clang-format on

}  // namespace

const std::vector<HubOption>& optiontable() {
    // Built from kOptions on the first call and never changed afterwards, so references to the
    // table and pointers to its rows stay valid while the program runs.
    static const std::vector<HubOption> table(std::begin(kOptions), std::end(kOptions));
    return table;
}

const HubOption* findoption(const std::string& name) {
    for (const HubOption& option : optiontable()) {
        // Compares the characters, not the pointers, and wants the whole name: "--cam" finds
        // neither --camera nor --cameras. Were two rows to share a name, the first would win.
        if (name == option.name) {
            return &option;
        }
    }
    // The caller must test for this before it uses the row.
    return nullptr;
}
