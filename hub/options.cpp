// OrrelinHub's command line: what it serves, where from, and who may watch.
#include "hub/options.h"

#include <algorithm>
#include <string>

#include "hub/optiontable.h"

namespace {

// The outcome that refuses the command line with `message`.
ParsedOptions refuse(std::string message) {
    // The options stay at their defaults, so nothing read before the refusal is passed on.
    ParsedOptions parsed;
    parsed.command = HubCommand::kRefused;
    parsed.message = std::move(message);
    return parsed;
}

enum class OptionValue { kNone, kOptional, kRequired };

// Whether `option` takes a value, as its argument in --help shows.
OptionValue valuekind(const HubOption& option) {
    // The help text's argument doubles as the rule: "" takes no value, one such as "[N]" an
    // optional one, "FILE" a required one. Changing how an argument is written in the table can
    // therefore change how the command line is read.
    if (*option.argument == '\0') {
        return OptionValue::kNone;
    }
    return *option.argument == '[' ? OptionValue::kOptional : OptionValue::kRequired;
}

// The column where --help's descriptions begin.
constexpr size_t kHelpColumn = 27;

}  // namespace

// Works in two passes: the loop reads each option by itself, and the checks that compare options
// come after it, so that the order they are given in does not matter. The first refusal ends it.
ParsedOptions parseoptions(const std::vector<std::string>& arguments) {
    OptionReading reading;
    for (size_t i = 0; i < arguments.size(); ++i) {
        const std::string& name = arguments[i];
        const HubOption* option = findoption(name);
        if (option == nullptr) {
            return refuse("Unknown option " + name + ": see OrrelinHub --help.");
        }
        const std::string* value = nullptr;
        const bool hasvalue = i + 1 < arguments.size();
        switch (valuekind(*option)) {
            case OptionValue::kNone:
                break;
            case OptionValue::kOptional:  // given unless the next argument is an option
                if (hasvalue && arguments[i + 1].rfind("--", 0) != 0) {
                    // Stepping `i` on consumes the value, so the loop does not take it for an
                    // option's name.
                    value = &arguments[++i];
                }
                break;
            case OptionValue::kRequired:
                if (!hasvalue) {
                    return refuse("Option " + name + " needs a value: see OrrelinHub --help.");
                }
                // Taken as it stands, even when it starts with "--", unlike an optional value.
                value = &arguments[++i];
                break;
        }
        // `value` is null when none was given. The answer is the reason for a refusal, empty when
        // the option was accepted.
        std::string refusal = option->set(name, value, &reading);
        if (!refusal.empty()) {
            return refuse(std::move(refusal));
        }
        // "--help --bogus" therefore shows the help, while "--bogus --help" is refused for its
        // first word. The checks below are skipped as well.
        if (reading.command != HubCommand::kServe) {
            return {reading.command, reading.options, {}};  // --help or --version: the rest unread
        }
    }

    HubOptions& options = reading.options;
    // Adding a user returns from inside this block, so none of the rules for serving below apply
    // to it.
    if (!options.addusername.empty()) {
        if (options.usersfile.empty()) {
            return refuse("--add-user needs --users FILE: the file to write the user into.");
        }
        // --cameras names the cameras the user may see here, not a file.
        if (!options.camerasfile.empty() &&
            !splitcameranames(options.camerasfile, &options.addusercameras)) {
            return refuse(
                "--cameras with --add-user needs the names of the cameras the user may see, "
                "such as door,yard, not " +
                options.camerasfile + ".");
        }
        // The names are in addusercameras by now; left here they would pass for a file's path.
        options.camerasfile.clear();
        return {HubCommand::kAddUser, options, {}};
    }
    // Tests the flag and not the address, because upstreamhost and upstreamport also serve as the
    // fallback for the single camera below, given or not.
    if (reading.upstreamgiven && (!options.cameras.empty() || !options.camerasfile.empty())) {
        return refuse(
            "--upstream and --camera or --cameras contradict each other: give each camera's "
            "address with --camera NAME=ADDRESS:PORT or in the cameras file.");
    }
    if (reading.recordgiven && options.datafolder.empty()) {
        return refuse("--record needs --data DIR: the folder recordings are kept in.");
    }
    // A data folder alone turns on recording of events; a --record that was given keeps its own
    // mode. This has to come before the loop below, which copies the mode into each camera.
    if (!options.datafolder.empty() && !reading.recordgiven) {
        options.record.mode = RecordMode::kEvents;
    }
    // --quality, the motion and the recording options may follow --camera.
    for (CameraSettings& camera : options.cameras) {
        camera.quality = options.quality;
        camera.motion = options.motion;
        camera.record = options.record;
    }
    // With no camera named, the upstream becomes the only one, called "camera", so its page paths
    // start with /cam/camera/. It is added after the loop because it takes the finished settings
    // directly.
    if (options.cameras.empty() && options.camerasfile.empty()) {
        options.cameras.push_back({"camera", options.upstreamhost, options.upstreamport,
                                   options.quality, options.motion, options.record});
    }
    // The two differ only when exactly one of them is empty; both given or both missing passes.
    if (options.tlscert.empty() != options.tlskey.empty()) {
        return refuse("--tls-cert and --tls-key go together: give both or neither.");
    }
    if (options.noauth && !options.usersfile.empty()) {
        return refuse("--no-auth and --users contradict each other: give one of them.");
    }
    // An address that others can reach needs a deliberate choice, --users or --no-auth. The flag
    // comes first, so listenaddress is looked at only when an address was given.
    if (reading.listengiven && !reading.listenaddress.is_loopback() && options.usersfile.empty() &&
        !options.noauth) {
        return refuse("Refusing to serve the camera on " + options.listenhost +
                      " without passwords: give --users FILE, or --no-auth to serve it to "
                      "anyone who can reach it.");
    }
    return {HubCommand::kServe, options, {}};
}

// The views own no text: they are good for as long as the table's names are.
std::vector<std::string_view> optionnames() {
    std::vector<std::string_view> names;
    for (const HubOption& option : optiontable()) {
        names.push_back(option.name);
    }
    return names;
}

const char* usagetext() {
    // Built on the first call and kept, so the pointer returned stays valid and later calls cost
    // nothing; the language makes that first call safe from several threads.
    static const std::string text = [] {
        std::string usage =
            "Usage: OrrelinHub [OPTION]...\n"
            "Takes each camera's OrrelinSrv stream once and serves it to many viewers: a page at\n"
            "/, an MJPEG stream at /cam/NAME/stream.mjpg, the current picture at\n"
            "/cam/NAME/snapshot.jpg, the frame messages over WebSocket at /cam/NAME/ws, its\n"
            "figures at /cam/NAME/stats.json, the cameras at /cameras.json, and /metrics;\n"
            "/stream.mjpg, /snapshot.jpg, /ws and /stats.json are the first camera's.\n"
            "\n";
        for (const HubOption& option : optiontable()) {
            std::string line = "  " + std::string(option.name);
            if (*option.argument != '\0') {
                line += " " + std::string(option.argument);
            }
            // "  --help" has 8 characters and is padded to 27; a line of 27 or more gets one space
            // instead, and its description starts further right.
            line.resize(std::max(line.size() + 1, kHelpColumn), ' ');  // a long one keeps a space
            usage += line;
            for (const char* c = option.help; *c != '\0'; ++c) {
                usage += *c;
                // A line break in the help text is followed by 27 spaces, so that the next line
                // starts in the descriptions' column.
                if (*c == '\n') {
                    usage += std::string(kHelpColumn, ' ');
                }
            }
            usage += '\n';
        }
        return usage + "\nA refused command line ends with status 2, a failed start with 1.\n";
    }();
    return text.c_str();
}
