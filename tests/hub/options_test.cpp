// OrrelinHub's command lines: what each sets, and the one line that refuses a wrong one.
#include "hub/options.h"

#include <gtest/gtest.h>

#include <sstream>

#include "hub/upstream.h"

namespace {

// Motion settings as the cases name them: empty for the defaults, else " motion" with the
// threshold in percent, the frames, the seconds that end an event and each zone.
std::string motiontext(const MotionSettings& motion) {
    const MotionSettings defaults;
    if (motion.threshold == defaults.threshold && motion.frames == defaults.frames &&
        motion.endseconds == defaults.endseconds && motion.ignore.empty()) {
        return "";
    }
    std::ostringstream out;
    out << " motion " << motion.threshold * 100 << "% " << motion.frames << "f "
        << motion.endseconds << "s";
    for (const MotionZone& zone : motion.ignore) {
        out << " ignore " << zone.x << "," << zone.y << "," << zone.width << "," << zone.height;
    }
    return out.str();
}

// Recording settings as the cases name them: empty for the defaults, else " record" with the
// mode, the run-up and after seconds and the segments' seconds.
std::string recordtext(const RecordSettings& record) {
    const RecordSettings defaults;
    if (record.mode == defaults.mode && record.runupseconds == defaults.runupseconds &&
        record.afterseconds == defaults.afterseconds &&
        record.segmentseconds == defaults.segmentseconds) {
        return "";
    }
    const char* const modes[] = {"off", "events", "continuous"};
    std::ostringstream out;
    out << " record " << modes[static_cast<int>(record.mode)] << " " << record.runupseconds << "s+"
        << record.afterseconds << "s " << record.segmentseconds << "s";
    return out.str();
}

// The parts of the outcome the cases name, as one line.
std::string outcome(const ParsedOptions& parsed) {
    const HubOptions& o = parsed.options;
    std::ostringstream out;
    switch (parsed.command) {
        case HubCommand::kRefused:
            return "refused: " + parsed.message;
        case HubCommand::kHelp:
            return "help";
        case HubCommand::kVersion:
            return "version";
        case HubCommand::kAddUser:
            out << "add " << o.addusername << " to " << o.usersfile;
            for (const std::string& camera : o.addusercameras) {
                out << " seeing " << camera;
            }
            if (!o.camerasfile.empty()) {
                out << " file " << o.camerasfile;
            }
            return out.str();
        case HubCommand::kServe:
            break;
    }
    out << "serve " << o.listenhost << " " << o.listenport << " from " << o.upstreamhost << " "
        << o.upstreamport << " q" << o.quality << " max" << o.maxviewers;
    // The cameras, unless they are the one camera of --upstream.
    const bool upstreamcamera = o.cameras.size() == 1 && o.cameras[0].name == "camera" &&
                                o.cameras[0].host == o.upstreamhost &&
                                o.cameras[0].port == o.upstreamport &&
                                o.cameras[0].quality == o.quality &&
                                motiontext(o.cameras[0].motion) == motiontext(o.motion) &&
                                recordtext(o.cameras[0].record) == recordtext(o.record);
    for (size_t i = 0; i < o.cameras.size() && !upstreamcamera; ++i) {
        out << " camera " << o.cameras[i].name << "=" << o.cameras[i].host << ":"
            << o.cameras[i].port << "/q" << o.cameras[i].quality << motiontext(o.cameras[i].motion)
            << recordtext(o.cameras[i].record);
    }
    if (!o.camerasfile.empty()) {
        out << " cameras " << o.camerasfile;
    } else if (o.cameras.empty()) {
        out << " no camera";
    }
    out << motiontext(o.motion);
    if (!o.relayhost.empty()) {
        out << " relay " << o.relayhost << " " << o.relayport;
    }
    if (!o.usersfile.empty()) {
        out << " users " << o.usersfile;
    }
    if (o.noauth) {
        out << " open";
    }
    if (!o.tlscert.empty()) {
        out << " tls " << o.tlscert << " " << o.tlskey;
    }
    if (o.rtspport != 0) {
        out << " rtsp " << o.rtspport;
    }
    if (!o.rtsppublish.empty()) {
        out << " publish " << o.rtsppublish;
    }
    if (o.maxrelayviewers != 100) {
        out << " maxrelay" << o.maxrelayviewers;
    }
    for (const std::string& origin : o.alloworigins) {
        out << " origin " << origin;
    }
    for (const std::string& webhook : o.webhooks) {
        out << " webhook " << webhook;
    }
    if (!o.oneventprogram.empty()) {
        out << " on-event " << o.oneventprogram;
    }
    if (!o.mqtt.host.empty()) {
        out << " mqtt " << (o.mqtt.tls ? "tls " : "") << o.mqtt.host << " " << o.mqtt.port;
        if (!o.mqtt.user.empty()) {
            out << " as " << o.mqtt.user << "/" << o.mqtt.password;
        }
    }
    if (o.mqttprefix != "orrelin") {
        out << " prefix " << o.mqttprefix;
    }
    if (!o.datafolder.empty()) {
        out << " data " << o.datafolder;
    }
    out << recordtext(o.record);
    if (o.retention.keepdays != 7 || o.retention.keepbytes != 0) {
        out << " keep " << o.retention.keepdays << "d " << o.retention.keepbytes << "B";
    }
    return out.str();
}

struct OptionsCase {
    std::vector<std::string> arguments;
    std::string outcome;
};

TEST(HubOptions, EachCommandLineServesRefusesOrPrints) {
    const OptionsCase cases[] = {
        {{}, "serve 127.0.0.1 8080 from 127.0.0.1 27254 q80 max100"},
        {{"--listen", "127.0.0.1:0", "--upstream", "10.1.2.3:9", "--quality", "35", "--max-viewers",
          "7"},
         "serve 127.0.0.1 0 from 10.1.2.3 9 q35 max7"},
        {{"--listen", "[::1]:8081"}, "serve ::1 8081 from 127.0.0.1 27254 q80 max100"},
        {{"--listen", "0.0.0.0:8080", "--no-auth"},
         "serve 0.0.0.0 8080 from 127.0.0.1 27254 q80 max100 open"},
        {{"--listen", "0.0.0.0:8080", "--users", "u.txt"},
         "serve 0.0.0.0 8080 from 127.0.0.1 27254 q80 max100 users u.txt"},
        {{"--relay", "127.0.0.1:27255"},
         "serve 127.0.0.1 8080 from 127.0.0.1 27254 q80 max100 relay 127.0.0.1 27255"},
        {{"--tls-cert", "c.pem", "--tls-key", "k.pem"},
         "serve 127.0.0.1 8080 from 127.0.0.1 27254 q80 max100 tls c.pem k.pem"},
        {{"--rtsp-port", "9554"}, "serve 127.0.0.1 8080 from 127.0.0.1 27254 q80 max100 rtsp 9554"},
        {{"--rtsp-port"}, "serve 127.0.0.1 8080 from 127.0.0.1 27254 q80 max100 rtsp 8554"},
        {{"--rtsp-port", "--quality", "50"},
         "serve 127.0.0.1 8080 from 127.0.0.1 27254 q50 max100 rtsp 8554"},
        {{"--rtsp-publish", "rtsp://u:p@10.0.0.9:8554/cam"},
         "serve 127.0.0.1 8080 from 127.0.0.1 27254 q80 max100 publish "
         "rtsp://u:p@10.0.0.9:8554/cam"},
        {{"--max-viewers", "2", "--max-relay-viewers", "7"},
         "serve 127.0.0.1 8080 from 127.0.0.1 27254 q80 max2 maxrelay7"},
        {{"--max-relay-viewers", "0"},
         "refused: --max-relay-viewers needs a number from 1 to 100000, not 0."},
        {{"--allow-origin", "https://camera.example", "--allow-origin", "http://[::1]:8081"},
         "serve 127.0.0.1 8080 from 127.0.0.1 27254 q80 max100 origin https://camera.example "
         "origin http://[::1]:8081"},
        {{"--allow-origin", "camera.example"},
         "refused: --allow-origin needs an origin such as https://camera.example:8443, not "
         "camera.example."},
        {{"--allow-origin", "https://camera.example/page"},
         "refused: --allow-origin needs an origin such as https://camera.example:8443, not "
         "https://camera.example/page."},
        {{"--allow-origin", "http://camera.example:99999"},
         "refused: --allow-origin needs an origin such as https://camera.example:8443, not "
         "http://camera.example:99999."},
        {{"--rtsp-port", "0"}, "refused: --rtsp-port needs a port from 1 to 65535, not 0."},
        {{"--rtsp-port", "rtsp"}, "refused: --rtsp-port needs a port from 1 to 65535, not rtsp."},
        {{"--rtsp-publish", "http://10.0.0.9/cam"},
         "refused: --rtsp-publish needs an rtsp:// or rtsps:// URL, not http://10.0.0.9/cam."},
        {{"--webhook", "http://10.0.0.9/hook", "--webhook", "https://u:p@[::1]:8443/a?b=c",
          "--on-event", "/usr/local/bin/lights"},
         "serve 127.0.0.1 8080 from 127.0.0.1 27254 q80 max100 webhook http://10.0.0.9/hook "
         "webhook https://u:p@[::1]:8443/a?b=c on-event /usr/local/bin/lights"},
        // A refused URL is not echoed: it may hold a password.
        {{"--webhook", "ftp://u:secret@10.0.0.9/hook"},
         "refused: --webhook needs an http:// or https:// URL such as https://host:8443/hook."},
        {{"--on-event", ""}, "refused: Option --on-event needs a value: see OrrelinHub --help."},
        {{"--mqtt", "mqtt://broker.lan"},
         "serve 127.0.0.1 8080 from 127.0.0.1 27254 q80 max100 mqtt broker.lan 1883"},
        {{"--mqtt", "mqtts://hub:p@ss:w@rd@broker.lan:8884/", "--mqtt-prefix", "home/cams"},
         "serve 127.0.0.1 8080 from 127.0.0.1 27254 q80 max100 mqtt tls broker.lan 8884 as "
         "hub/p@ss:w@rd prefix home/cams"},
        {{"--mqtt", "mqtts://[::1]"},
         "serve 127.0.0.1 8080 from 127.0.0.1 27254 q80 max100 mqtt tls ::1 8883"},
        {{"--mqtt", "mqtt://hub@10.0.0.2:1884"},
         "serve 127.0.0.1 8080 from 127.0.0.1 27254 q80 max100 mqtt 10.0.0.2 1884 as hub/"},
        {{"--mqtt", "http://u:secret@broker.lan"},
         "refused: --mqtt needs an mqtt://[USER:PASSWORD@]HOST[:PORT] or mqtts:// URL."},
        {{"--mqtt", "mqtt://u:secret@"},
         "refused: --mqtt needs an mqtt://[USER:PASSWORD@]HOST[:PORT] or mqtts:// URL."},
        {{"--mqtt", "mqtt://:secret@broker.lan"},
         "refused: --mqtt needs an mqtt://[USER:PASSWORD@]HOST[:PORT] or mqtts:// URL."},
        {{"--mqtt", "mqtt://broker.lan:0"},
         "refused: --mqtt needs an mqtt://[USER:PASSWORD@]HOST[:PORT] or mqtts:// URL."},
        {{"--mqtt", "mqtt://broker.lan:"},
         "refused: --mqtt needs an mqtt://[USER:PASSWORD@]HOST[:PORT] or mqtts:// URL."},
        {{"--mqtt", "mqtt://[::1"},
         "refused: --mqtt needs an mqtt://[USER:PASSWORD@]HOST[:PORT] or mqtts:// URL."},
        {{"--mqtt", "mqtt://broker.lan/topic"},
         "refused: --mqtt needs an mqtt://[USER:PASSWORD@]HOST[:PORT] or mqtts:// URL."},
        {{"--mqtt-prefix", "cams/#"},
         "refused: --mqtt-prefix needs a topic without '+', '#' or a '/' at either end, not "
         "cams/#."},
        {{"--mqtt-prefix", "/cams"},
         "refused: --mqtt-prefix needs a topic without '+', '#' or a '/' at either end, not "
         "/cams."},
        {{"--data", "/var/lib/orrelin/hub"},
         "serve 127.0.0.1 8080 from 127.0.0.1 27254 q80 max100 data /var/lib/orrelin/hub record "
         "events 5s+3s 300s"},
        // The recording options are every --camera camera's, wherever they stand.
        {{"--camera", "door=10.0.0.5:27255", "--data", "d", "--record", "continuous", "--runup",
          "1.5", "--after", "0", "--segment-minutes", "60", "--keep-days", "0.5", "--keep-size",
          "500M"},
         "serve 127.0.0.1 8080 from 127.0.0.1 27254 q80 max100 camera "
         "door=10.0.0.5:27255/q80 record continuous 1.5s+0s 3600s data d record continuous "
         "1.5s+0s 3600s keep 0.5d 524288000B"},
        {{"--data", "d", "--record", "off", "--keep-days", "0", "--keep-size", "20G"},
         "serve 127.0.0.1 8080 from 127.0.0.1 27254 q80 max100 data d keep 0d 21474836480B"},
        {{"--keep-size", "1", "--runup", "60", "--after", "600"},
         "serve 127.0.0.1 8080 from 127.0.0.1 27254 q80 max100 record off 60s+600s 300s keep 7d "
         "1B"},
        {{"--record", "events"},
         "refused: --record needs --data DIR: the folder recordings are kept in."},
        {{"--data", "d", "--record", "always"},
         "refused: --record needs events, continuous or off, not always."},
        {{"--data", ""}, "refused: Option --data needs a value: see OrrelinHub --help."},
        {{"--runup", "61"}, "refused: --runup needs seconds from 0 to 60, such as 0.5, not 61."},
        {{"--after", "-1"}, "refused: --after needs seconds from 0 to 600, such as 0.5, not -1."},
        {{"--segment-minutes", "0"},
         "refused: --segment-minutes needs a number from 1 to 60, not 0."},
        {{"--keep-days", "1e3"},
         "refused: --keep-days needs days from 0 to 36500, such as 0.5, not 1e3."},
        {{"--keep-size", "0"}, "refused: --keep-size needs a size such as 500M or 20G, not 0."},
        {{"--keep-size", "20GB"},
         "refused: --keep-size needs a size such as 500M or 20G, not 20GB."},
        {{"--keep-size", "20g"}, "refused: --keep-size needs a size such as 500M or 20G, not 20g."},
        {{"--keep-size", "G"}, "refused: --keep-size needs a size such as 500M or 20G, not G."},
        {{"--keep-size", "999999999T"},
         "refused: --keep-size needs a size such as 500M or 20G, not 999999999T."},
        {{"--users", "u.txt", "--add-user", "ann"}, "add ann to u.txt"},
        {{"--cameras", "door,yard,door", "--users", "u.txt", "--add-user", "ann"},
         "add ann to u.txt seeing door seeing yard"},
        {{"--users", "u.txt", "--add-user", "ann", "--cameras", "garage"},
         "add ann to u.txt seeing garage"},
        {{"--users", "u.txt", "--add-user", "ann", "--cameras", "door,,yard"},
         "refused: --cameras with --add-user needs the names of the cameras the user may see, "
         "such as door,yard, not door,,yard."},
        {{"--users", "u.txt", "--add-user", "ann", "--cameras", "/etc/orrelin/cameras"},
         "refused: --cameras with --add-user needs the names of the cameras the user may see, "
         "such as door,yard, not /etc/orrelin/cameras."},
        {{"--camera", "door=10.0.0.5:27255", "--quality", "60", "--camera", "yard=10.0.0.6:9"},
         "serve 127.0.0.1 8080 from 127.0.0.1 27254 q60 max100 camera door=10.0.0.5:27255/q60 "
         "camera yard=10.0.0.6:9/q60"},
        {{"--cameras", "c.txt"},
         "serve 127.0.0.1 8080 from 127.0.0.1 27254 q80 max100 cameras c.txt"},
        {{"--motion-threshold", "2.5", "--motion-frames", "1", "--motion-end", "0.5", "--ignore",
          "0,0.5,0.25,0.5", "--ignore", "0.9,0,0.1,1"},
         "serve 127.0.0.1 8080 from 127.0.0.1 27254 q80 max100 motion 2.5% 1f 0.5s ignore "
         "0,0.5,0.25,0.5 ignore 0.9,0,0.1,1"},
        // The motion options are every --camera camera's, wherever they stand.
        {{"--camera", "door=10.0.0.5:27255", "--motion-threshold", "0", "--motion-end", "3600"},
         "serve 127.0.0.1 8080 from 127.0.0.1 27254 q80 max100 camera "
         "door=10.0.0.5:27255/q80 motion 0% 3f 3600s motion 0% 3f 3600s"},
        {{"--motion-threshold", "100.5"},
         "refused: --motion-threshold needs a percentage from 0 to 100, such as 0.5, not 100.5."},
        {{"--motion-threshold", "0.5%"},
         "refused: --motion-threshold needs a percentage from 0 to 100, such as 0.5, not 0.5%."},
        {{"--motion-frames", "0"},
         "refused: --motion-frames needs a number from 1 to 1000, not 0."},
        {{"--motion-end", "-1"},
         "refused: --motion-end needs seconds from 0 to 3600, such as 0.5, not -1."},
        {{"--ignore", "0,0,1"},
         "refused: --ignore needs X,Y,W,H in fractions of the picture, inside it, such as "
         "0,0.5,0.25,0.5, not 0,0,1."},
        {{"--ignore", "0.5,0.5,0.6,0.1"},
         "refused: --ignore needs X,Y,W,H in fractions of the picture, inside it, such as "
         "0,0.5,0.25,0.5, not 0.5,0.5,0.6,0.1."},
        {{"--camera", "door=10.0.0.5:27255", "--cameras", "c.txt"},
         "serve 127.0.0.1 8080 from 127.0.0.1 27254 q80 max100 camera door=10.0.0.5:27255/q80 "
         "cameras c.txt"},
        {{"--camera", "door=10.0.0.5:27255", "--camera", "door=10.0.0.6:27255"},
         "refused: --camera names door twice: each camera needs a name of its own."},
        {{"--camera", "door"}, "refused: --camera needs NAME=IPV4ADDRESS:PORT, not door."},
        {{"--cameras", "a.txt", "--cameras", "b.txt"},
         "refused: --cameras is given twice: give it once."},
        {{"--upstream", "10.1.2.3:9", "--camera", "door=10.0.0.5:27255"},
         "refused: --upstream and --camera or --cameras contradict each other: give each "
         "camera's address with --camera NAME=ADDRESS:PORT or in the cameras file."},
        {{"--cameras", "c.txt", "--upstream", "10.1.2.3:9"},
         "refused: --upstream and --camera or --cameras contradict each other: give each "
         "camera's address with --camera NAME=ADDRESS:PORT or in the cameras file."},
        {{"--quality", "0", "--help"}, "refused: --quality needs a number from 1 to 100, not 0."},
        {{"--help", "--quality", "0"}, "help"},
        {{"--version"}, "version"},
        {{"--listen", "0.0.0.0:8080"},
         "refused: Refusing to serve the camera on 0.0.0.0 without passwords: give --users "
         "FILE, or --no-auth to serve it to anyone who can reach it."},
        {{"--listen", "192.168.1.5:80"},
         "refused: Refusing to serve the camera on 192.168.1.5 without passwords: give --users "
         "FILE, or --no-auth to serve it to anyone who can reach it."},
        {{"--relay", "0.0.0.0:27255", "--no-auth"},
         "refused: --relay needs a loopback ADDRESS:PORT (the server's protocol has no "
         "password), not 0.0.0.0:27255."},
        {{"--listen", "localhost:8080"},
         "refused: --listen needs ADDRESS:PORT with a numeric address, not localhost:8080."},
        {{"--listen", "127.0.0.1"},
         "refused: --listen needs ADDRESS:PORT with a numeric address, not 127.0.0.1."},
        {{"--listen", "127.0.0.1:65536"},
         "refused: --listen needs ADDRESS:PORT with a numeric address, not 127.0.0.1:65536."},
        {{"--listen", "::1:8080"},
         "refused: --listen needs ADDRESS:PORT with a numeric address, not ::1:8080."},
        {{"--upstream", "[::1]:27254"},
         "refused: --upstream needs IPV4ADDRESS:PORT, not [::1]:27254."},
        {{"--max-viewers", "0"}, "refused: --max-viewers needs a number from 1 to 100000, not 0."},
        {{"--quality", "101"}, "refused: --quality needs a number from 1 to 100, not 101."},
        {{"--quality", "-5"}, "refused: --quality needs a number from 1 to 100, not -5."},
        {{"--quality"}, "refused: Option --quality needs a value: see OrrelinHub --help."},
        {{"--users", ""}, "refused: Option --users needs a value: see OrrelinHub --help."},
        {{"--frobnicate"}, "refused: Unknown option --frobnicate: see OrrelinHub --help."},
        {{"--add-user", "ann"},
         "refused: --add-user needs --users FILE: the file to write the user into."},
        {{"--tls-cert", "c.pem"},
         "refused: --tls-cert and --tls-key go together: give both or neither."},
        {{"--users", "u.txt", "--no-auth"},
         "refused: --no-auth and --users contradict each other: give one of them."},
    };
    for (const OptionsCase& c : cases) {
        std::string line;
        for (const std::string& argument : c.arguments) {
            line += " " + argument;
        }
        EXPECT_EQ(outcome(parseoptions(c.arguments)), c.outcome) << line;
    }
}

// Each changed pixel is tested against every zone: sixteen at most.
TEST(HubOptions, IgnoreTakesSixteenZonesAtMost) {
    std::vector<std::string> arguments;
    for (int i = 0; i < 17; ++i) {
        arguments.insert(arguments.end(), {"--ignore", "0,0,1,1"});
    }
    EXPECT_EQ(outcome(parseoptions(arguments)),
              "refused: --ignore is given more than 16 times: 16 zones at most.");
    arguments.resize(32);
    EXPECT_EQ(parseoptions(arguments).options.motion.ignore.size(), 16u);
}

TEST(HubOptions, UsageNamesEveryOption) {
    for (const char* option : {"--listen", "--upstream", "--camera", "--cameras", "--users",
                               "--add-user", "--no-auth", "--tls-cert", "--tls-key", "--quality",
                               "--max-viewers", "--relay", "--help", "--version"}) {
        EXPECT_NE(std::string(usagetext()).find(option), std::string::npos) << option;
    }
}

// Every option of the command line has its own line in --help, in the column of names.
TEST(HubOptions, UsageHasALineForEveryOption) {
    const std::string usage = usagetext();
    for (std::string_view name : optionnames()) {
        const std::string line = "\n  " + std::string(name) + " ";
        EXPECT_NE(usage.find(line), std::string::npos) << name;
    }
}

TEST(UpstreamBackoff, DoublesFromOneSecondUpToTen) {
    const int expected[] = {1000, 2000, 4000, 8000, 10000, 10000, 10000};
    for (int failures = 1; failures <= 7; ++failures) {
        EXPECT_EQ(backoffmilliseconds(failures), expected[failures - 1]) << failures;
    }
    EXPECT_EQ(backoffmilliseconds(1000000), 10000);
}

}  // namespace
