// OrrelinHub's command line: what it serves, where from, and who may watch.
#include "hub/options.h"

#include <boost/asio/ip/address.hpp>

#include "hub/origin.h"

namespace {

// True when `text` is a decimal number from `low` to `high`, stored into *value.
bool parsenumber(std::string_view text, long low, long high, long* value) {
    if (text.empty() || text.size() > 9) {
        return false;
    }
    long number = 0;
    for (char c : text) {
        if (c < '0' || c > '9') {
            return false;
        }
        number = number * 10 + (c - '0');
    }
    if (number < low || number > high) {
        return false;
    }
    *value = number;
    return true;
}

ParsedOptions refuse(std::string message) {
    ParsedOptions parsed;
    parsed.command = HubCommand::kRefused;
    parsed.message = std::move(message);
    return parsed;
}

// The address of an --listen or --upstream value, or false when it is none. The upstream is
// reached over IPv4 only, as the client reaches it.
bool parseaddress(std::string_view text, bool ipv4only, std::string* host, uint16_t* port,
                  boost::asio::ip::address* address) {
    if (!splitaddress(text, host, port)) {
        return false;
    }
    boost::system::error_code error;
    *address = boost::asio::ip::make_address(*host, error);
    return !error && (!ipv4only || address->is_v4());
}

}  // namespace

bool splitaddress(std::string_view text, std::string* host, uint16_t* port) {
    const size_t colon = text.rfind(':');
    if (colon == std::string_view::npos || colon == 0) {
        return false;
    }
    std::string_view hostpart = text.substr(0, colon);
    if (hostpart.front() == '[') {
        if (hostpart.size() < 3 || hostpart.back() != ']') {
            return false;
        }
        hostpart = hostpart.substr(1, hostpart.size() - 2);
    } else if (hostpart.find(':') != std::string_view::npos) {
        return false;  // an IPv6 address without brackets
    }
    long number = 0;
    if (!parsenumber(text.substr(colon + 1), 0, 65535, &number)) {
        return false;
    }
    *host = std::string(hostpart);
    *port = static_cast<uint16_t>(number);
    return true;
}

ParsedOptions parseoptions(const std::vector<std::string>& arguments) {
    ParsedOptions parsed;
    HubOptions& options = parsed.options;
    bool listengiven = false;
    boost::asio::ip::address listenaddress = boost::asio::ip::make_address_v4("127.0.0.1");
    for (size_t i = 0; i < arguments.size(); ++i) {
        const std::string& name = arguments[i];
        if (name == "--help") {
            parsed.command = HubCommand::kHelp;
            return parsed;
        }
        if (name == "--version") {
            parsed.command = HubCommand::kVersion;
            return parsed;
        }
        if (name == "--no-auth") {
            options.noauth = true;
            continue;
        }
        if (name == "--rtsp-port") {  // its port may be left out
            long number = kDefaultRtspPort;
            if (i + 1 < arguments.size() && arguments[i + 1].rfind("--", 0) != 0 &&
                !parsenumber(arguments[++i], 1, 65535, &number)) {
                return refuse("--rtsp-port needs a port from 1 to 65535, not " + arguments[i] +
                              ".");
            }
            options.rtspport = static_cast<uint16_t>(number);
            continue;
        }
        static const char* const valued[] = {
            "--listen",       "--upstream",          "--users",
            "--add-user",     "--tls-cert",          "--tls-key",
            "--quality",      "--max-viewers",       "--relay",
            "--rtsp-publish", "--max-relay-viewers", "--allow-origin"};
        bool known = false;
        for (const char* option : valued) {
            known = known || name == option;
        }
        if (!known) {
            return refuse("Unknown option " + name + ": see OrrelinHub --help.");
        }
        if (i + 1 == arguments.size()) {
            return refuse("Option " + name + " needs a value: see OrrelinHub --help.");
        }
        const std::string& value = arguments[++i];
        long number = 0;
        boost::asio::ip::address address;
        if (name == "--listen") {
            if (!parseaddress(value, false, &options.listenhost, &options.listenport,
                              &listenaddress)) {
                return refuse("--listen needs ADDRESS:PORT with a numeric address, not " + value +
                              ".");
            }
            listengiven = true;
        } else if (name == "--upstream") {
            if (!parseaddress(value, true, &options.upstreamhost, &options.upstreamport,
                              &address)) {
                return refuse("--upstream needs IPV4ADDRESS:PORT, not " + value + ".");
            }
        } else if (name == "--relay") {
            // The server's protocol has no password: only this machine may be served it.
            if (!parseaddress(value, false, &options.relayhost, &options.relayport, &address) ||
                !address.is_loopback()) {
                return refuse(
                    "--relay needs a loopback ADDRESS:PORT (the server's protocol has "
                    "no password), not " +
                    value + ".");
            }
        } else if (name == "--quality") {
            if (!parsenumber(value, 1, 100, &number)) {
                return refuse("--quality needs a number from 1 to 100, not " + value + ".");
            }
            options.quality = static_cast<int>(number);
        } else if (name == "--max-viewers") {
            if (!parsenumber(value, 1, 100000, &number)) {
                return refuse("--max-viewers needs a number from 1 to 100000, not " + value + ".");
            }
            options.maxviewers = static_cast<int>(number);
        } else if (name == "--max-relay-viewers") {
            if (!parsenumber(value, 1, 100000, &number)) {
                return refuse("--max-relay-viewers needs a number from 1 to 100000, not " + value +
                              ".");
            }
            options.maxrelayviewers = static_cast<int>(number);
        } else if (name == "--allow-origin") {
            if (!validorigin(value)) {
                return refuse(
                    "--allow-origin needs an origin such as https://camera.example:8443, not " +
                    value + ".");
            }
            options.alloworigins.push_back(value);
        } else if (name == "--rtsp-publish") {
            if (value.rfind("rtsp://", 0) != 0 && value.rfind("rtsps://", 0) != 0) {
                return refuse("--rtsp-publish needs an rtsp:// or rtsps:// URL, not " + value +
                              ".");
            }
            options.rtsppublish = value;
        } else if (value.empty()) {
            return refuse("Option " + name + " needs a value: see OrrelinHub --help.");
        } else if (name == "--users") {
            options.usersfile = value;
        } else if (name == "--add-user") {
            options.addusername = value;
        } else if (name == "--tls-cert") {
            options.tlscert = value;
        } else {
            options.tlskey = value;
        }
    }

    if (!options.addusername.empty()) {
        if (options.usersfile.empty()) {
            return refuse("--add-user needs --users FILE: the file to write the user into.");
        }
        parsed.command = HubCommand::kAddUser;
        return parsed;
    }
    if (options.tlscert.empty() != options.tlskey.empty()) {
        return refuse("--tls-cert and --tls-key go together: give both or neither.");
    }
    if (options.noauth && !options.usersfile.empty()) {
        return refuse("--no-auth and --users contradict each other: give one of them.");
    }
    if (listengiven && !listenaddress.is_loopback() && options.usersfile.empty() &&
        !options.noauth) {
        return refuse("Refusing to serve the camera on " + options.listenhost +
                      " without passwords: give --users FILE, or --no-auth to serve it to "
                      "anyone who can reach it.");
    }
    parsed.command = HubCommand::kServe;
    return parsed;
}

const char* usagetext() {
    return "Usage: OrrelinHub [OPTION]...\n"
           "Takes OrrelinSrv's stream once and serves it to many viewers: a page at /, an MJPEG\n"
           "stream at /stream.mjpg, the current picture at /snapshot.jpg, the frame messages\n"
           "over WebSocket at /ws, and /stats.json and /metrics.\n"
           "\n"
           "  --listen ADDRESS:PORT    where viewers connect (default 127.0.0.1:8080); any\n"
           "                           address but a loopback one needs --users or --no-auth\n"
           "  --upstream ADDRESS:PORT  the server's IPv4 address and port (default\n"
           "                           127.0.0.1:27254)\n"
           "  --users FILE             ask every request for a user's name and password\n"
           "  --add-user NAME          with --users: read NAME's password from standard input,\n"
           "                           write NAME's entry into FILE and end\n"
           "  --no-auth                serve without passwords, on any address\n"
           "  --tls-cert FILE          serve https and wss with this certificate (PEM) ...\n"
           "  --tls-key FILE           ... and its private key (PEM)\n"
           "  --quality Q              JPEG quality of the pictures the hub encodes (1 to 100,\n"
           "                           default 80)\n"
           "  --max-viewers N          MJPEG and WebSocket viewers at once (default 100); more\n"
           "                           get 503\n"
           "  --allow-origin ORIGIN    pages from ORIGIN (https://HOST[:PORT]) may open /ws too,\n"
           "                           besides the hub's own; may be given again (a browser's\n"
           "                           /ws from any other page gets 403)\n"
           "  --relay ADDRESS:PORT     also serve the server's own stream there, to OrrelinCli\n"
           "                           (a loopback address only: that stream has no password)\n"
           "  --max-relay-viewers N    relay viewers at once (default 100), counted apart from\n"
           "                           --max-viewers; more are closed at once\n"
           "  --rtsp-port [PORT]       also serve H.264 at rtsp://ADDRESS:PORT/live on the listen\n"
           "                           address (default port 8554), under the same users and\n"
           "                           certificate (Linux only)\n"
           "  --rtsp-publish URL       push the same H.264 to an RTSP server that records\n"
           "                           (rtsp://[USER:PASSWORD@]HOST:PORT/PATH), again after a\n"
           "                           back-off whenever it goes away (Linux only)\n"
           "  --help                   print this and end\n"
           "  --version                print the version and end\n"
           "\n"
           "A refused command line ends with status 2, a failed start with 1.\n";
}
