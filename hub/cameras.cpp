// The hub's cameras: names checked, --camera read, and the cameras file read line by line.
#include "hub/cameras.h"

#include <algorithm>
#include <cstdio>

#include "common/result.h"
#include "hub/options.h"
#include "hub/optionvalues.h"
#include "hub/textlines.h"

namespace {

// Turns text into CameraSettings, either from one --camera value or from the lines of a cameras
// file. Both ways share the name check and the address parser, and both build the result in a
// local object that replaces the caller's only once everything has passed. A file line is split
// into words, then its name, address and key=value words are checked in that order, each key
// through a table of setters. Refusals travel up as strings, empty meaning success, until
// resolvecameras() prints the one for the file. It takes the file's defaults from the options, so
// these must be final before it runs.
constexpr size_t kMaxCameraNameBytes = 32;  // as kCameraNameRule says
// Bytes of a file's text that a message repeats, at most, so that its line stays short.
constexpr size_t kMaxShownBytes = 40;

// `text` as a message may show it: control characters as '?', a long text cut short.
std::string shown(std::string_view text) {
    // The cut counts bytes and comes first: a text of 45 bytes shows its first 40 and then "...".
    std::string safe(text.substr(0, kMaxShownBytes));
    for (char& c : safe) {
        // Without the cast, bytes from 0x80 up would be negative where char is signed and would
        // turn into '?' too.
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
            c = '?';
        }
    }
    return text.size() > kMaxShownBytes ? safe + "..." : safe;
}

// Why `name` is refused, when validcameraname() refuses it.
std::string badname(std::string_view name) {
    return "the name " + shown(name) + " is not " + kCameraNameRule;
}

// Reads "IPV4ADDRESS:PORT", the port 1 or above, into *camera; false when it is anything else.
bool parsecameraaddress(std::string_view text, CameraSettings* camera) {
    boost::asio::ip::address address;
    uint16_t port = 0;
    if (!parseaddress(text, true, &camera->host, &port, &address) || port == 0) {
        return false;
    }
    // The port is stored only once it is accepted, but parseaddress() is handed camera->host
    // itself, so after a false the caller should drop *camera.
    camera->port = port;
    return true;
}

// A key of the cameras file's lines: it stores `value` into *camera; empty, or why it cannot.
struct CameraKey {
    const char* name;
    std::string (*set)(std::string_view value, CameraSettings* camera);
};

// A new key needs only an entry here, since parsecameraline() and knownkeys() both walk this
// table. The lambdas capture nothing, which lets them convert to plain function pointers. Their
// refusals carry no full stop, because loadcamerasfile() adds it.
const CameraKey kCameraKeys[] = {
    {"quality",
     [](std::string_view value, CameraSettings* camera) -> std::string {
         long quality = 0;
         if (!parsenumber(value, 1, 100, &quality)) {
             return "quality needs a number from 1 to 100, not " + shown(value);
         }
         camera->quality = static_cast<int>(quality);
         return {};
     }},
    {"threshold",
     [](std::string_view value, CameraSettings* camera) -> std::string {
         double percent = 0;
         if (!parsedecimal(value, 0, 100, &percent)) {
             return "threshold needs a percentage from 0 to 100, such as 0.5, not " + shown(value);
         }
         // The file gives a percentage and the settings hold a fraction: 0.5 becomes 0.005.
         camera->motion.threshold = percent / 100;
         return {};
     }},
    {"frames",
     [](std::string_view value, CameraSettings* camera) -> std::string {
         long frames = 0;
         if (!parsenumber(value, 1, 1000, &frames)) {
             return "frames needs a number from 1 to 1000, not " + shown(value);
         }
         camera->motion.frames = static_cast<int>(frames);
         return {};
     }},
    {"end",
     [](std::string_view value, CameraSettings* camera) -> std::string {
         if (!parsedecimal(value, 0, 3600, &camera->motion.endseconds)) {
             return "end needs seconds from 0 to 3600, such as 0.5, not " + shown(value);
         }
         return {};
     }},
    {"ignore",
     [](std::string_view value, CameraSettings* camera) -> std::string {
         std::vector<MotionZone> zones;
         // With `<=`, an empty value or the nothing after a last ';' still reaches parsezone() as
         // an empty piece instead of being passed over. For "A;B" start goes 0, 2, 4, and 4 is
         // beyond the size of 3.
         for (size_t start = 0; start <= value.size();) {
             const size_t semicolon = std::min(value.find(';', start), value.size());
             MotionZone zone;
             if (!parsezone(value.substr(start, semicolon - start), &zone)) {
                 return "ignore needs X,Y,W,H[;X,Y,W,H...] in fractions of the picture, inside "
                        "it, not " +
                        shown(value);
             }
             // Tested before the push, so a list of exactly kMaxIgnoredZones passes and the next
             // zone is refused.
             if (zones.size() == kMaxIgnoredZones) {
                 return "ignore names more than 16 zones: 16 at most";
             }
             zones.push_back(zone);
             start = semicolon + 1;
         }
         // The line's zones replace those of the defaults; they are not added to them.
         camera->motion.ignore = std::move(zones);
         return {};
     }},
    {"record",
     [](std::string_view value, CameraSettings* camera) -> std::string {
         if (!parserecordmode(value, &camera->record.mode)) {
             return "record needs events, continuous or off, not " + shown(value);
         }
         return {};
     }},
    {"runup",
     [](std::string_view value, CameraSettings* camera) -> std::string {
         if (!parsedecimal(value, 0, kMaxRunupSeconds, &camera->record.runupseconds)) {
             return "runup needs seconds from 0 to 60, such as 2.5, not " + shown(value);
         }
         return {};
     }},
    {"after",
     [](std::string_view value, CameraSettings* camera) -> std::string {
         if (!parsedecimal(value, 0, kMaxAfterSeconds, &camera->record.afterseconds)) {
             return "after needs seconds from 0 to 600, such as 2.5, not " + shown(value);
         }
         return {};
     }},
};

// The known keys, as a refusal lists them.
std::string knownkeys() {
    std::string names;
    for (const CameraKey& key : kCameraKeys) {
        names += (names.empty() ? "" : ", ") + std::string(key.name);
    }
    return names;
}

// The words of `line`, split at spaces and tabs, up to one that begins with '#'.
std::vector<std::string_view> splitwords(std::string_view line) {
    std::vector<std::string_view> fields;
    for (size_t start = line.find_first_not_of(" \t"); start != std::string_view::npos;
         start = line.find_first_not_of(" \t", start)) {
        // A last word has no blank after it, so npos is brought down to the line's size.
        const size_t end = std::min(line.find_first_of(" \t", start), line.size());
        // Only a '#' at the start of a word begins a comment; in "quality=80#x" it stays part of
        // the value.
        if (line[start] == '#') {
            break;
        }
        fields.push_back(line.substr(start, end - start));
        start = end;
    }
    return fields;
}

// The camera of one line of a cameras file into *camera, which holds the defaults already.
// Empty; or why the line is refused. `earlier`: the cameras whose names it may not repeat.
std::string parsecameraline(std::string_view line, const std::vector<CameraSettings>& earlier,
                            CameraSettings* camera) {
    const std::vector<std::string_view> fields = splitwords(line);
    if (fields.size() < 2) {
        return "not NAME IPV4ADDRESS:PORT [key=value ...]";
    }
    if (!validcameraname(fields[0])) {
        return badname(fields[0]);
    }
    // `earlier` holds the cameras the caller already had as well as those of the lines above, so a
    // name is refused across both.
    for (const CameraSettings& other : earlier) {
        if (other.name == fields[0]) {
            return "the name " + std::string(fields[0]) + " is another camera's already";
        }
    }
    camera->name = std::string(fields[0]);
    if (!parsecameraaddress(fields[1], camera)) {
        return "the address " + shown(fields[1]) +
               " is not IPV4ADDRESS:PORT (a port from 1 to 65535)";
    }
    std::vector<std::string_view> given;
    for (size_t i = 2; i < fields.size(); ++i) {
        // The first '=' splits the word, so a later one belongs to the value. "=5" is refused
        // here, while "quality=" goes on to its setter with an empty value.
        const size_t equals = fields[i].find('=');
        if (equals == std::string_view::npos || equals == 0) {
            return shown(fields[i]) + " is not key=value";
        }
        const std::string_view name = fields[i].substr(0, equals);
        const CameraKey* key = nullptr;
        for (const CameraKey& known : kCameraKeys) {
            key = name == known.name ? &known : key;
        }
        if (key == nullptr) {
            return "the key " + shown(name) + " is unknown (known: " + knownkeys() + ")";
        }
        // Without this check the later of two values would silently win.
        for (std::string_view before : given) {
            if (before == name) {
                return "the key " + std::string(name) + " is given twice";
            }
        }
        given.push_back(name);
        std::string refusal = key->set(fields[i].substr(equals + 1), camera);
        if (!refusal.empty()) {
            return refusal;
        }
    }
    return {};
}

}  // namespace

bool validcameraname(std::string_view name) {
    if (name.empty() || name.size() > kMaxCameraNameBytes || name[0] == '-' || name[0] == '_') {
        return false;
    }
    for (const char c : name) {
        // The ranges are spelled out so that the locale has no say and bytes outside ASCII are
        // refused.
        const bool alphanumeric =
            (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        if (!alphanumeric && c != '-' && c != '_') {
            return false;
        }
    }
    return true;
}

bool splitcameranames(std::string_view list, std::vector<std::string>* names) {
    std::vector<std::string> split;
    // The `<=` makes an empty list or a trailing comma yield an empty name, which is refused: for
    // "a," start goes from 0 to 2, the list's size, and the second piece is "".
    for (size_t start = 0; start <= list.size();) {
        const size_t comma = std::min(list.find(',', start), list.size());
        const std::string name(list.substr(start, comma - start));
        if (!validcameraname(name)) {
            return false;
        }
        // A repeated name is dropped, and the order of first mention is kept.
        if (std::find(split.begin(), split.end(), name) == split.end()) {
            split.push_back(name);
        }
        start = comma + 1;
    }
    *names = std::move(split);
    return true;
}

std::string parsecameraoption(std::string_view value, int defaultquality, CameraSettings* camera) {
    const size_t equals = value.find('=');
    CameraSettings parsed;
    // Only the quality comes from the caller; motion and record stay as CameraSettings sets them
    // up.
    parsed.quality = defaultquality;
    // The test for npos must come first: npos + 1 wraps to 0, and the whole value would be read as
    // an address.
    if (equals == std::string_view::npos ||
        !parsecameraaddress(value.substr(equals + 1), &parsed)) {
        return "--camera needs NAME=IPV4ADDRESS:PORT, not " + std::string(value) + ".";
    }
    parsed.name = std::string(value.substr(0, equals));
    if (!validcameraname(parsed.name)) {
        return "--camera " + std::string(value) + ": " + badname(parsed.name) + ".";
    }
    *camera = std::move(parsed);
    return {};
}

int loadcamerasfile(const std::string& path, const CameraSettings& defaults,
                    std::vector<CameraSettings>* cameras, std::string* message) {
    std::vector<std::string> lines;
    *message = readtextlines(path, "Cameras file", &lines);
    if (!message->empty()) {
        return kFailure;
    }
    // Working on a copy leaves *cameras untouched by a refusal at any line, and lets
    // parsecameraline() see the names already taken.
    std::vector<CameraSettings> read = *cameras;
    // Counts from 1 and counts the lines passed over too, so that a message gives the line's place
    // among all those read.
    for (size_t number = 1; number <= lines.size(); ++number) {
        const std::string_view line = withoutreturn(lines[number - 1]);
        if (isnoentry(line)) {
            continue;
        }
        // A fresh copy for each line keeps one camera's keys from leaking into the next.
        CameraSettings camera = defaults;
        const std::string refusal = parsecameraline(line, read, &camera);
        if (!refusal.empty()) {
            *message = path + " line " + std::to_string(number) + ": " + refusal + ".";
            return kFailure;
        }
        read.push_back(std::move(camera));
    }
    // `read` began as a copy of *cameras, so an equal size means that the file added nothing.
    if (read.size() == cameras->size()) {
        *message = "Cameras file " + path +
                   " names no camera: give one a line, NAME IPV4ADDRESS:PORT [quality=Q].";
        return kFailure;
    }
    *cameras = std::move(read);
    return kSuccess;
}

int resolvecameras(HubOptions* options) {
    if (options->camerasfile.empty()) {
        return kSuccess;
    }
    CameraSettings defaults;
    // Only these three need filling in: each line of the file must give its own name and address.
    defaults.quality = options->quality;
    defaults.motion = options->motion;
    defaults.record = options->record;
    std::string message;
    if (loadcamerasfile(options->camerasfile, defaults, &options->cameras, &message) != kSuccess) {
        printf("%s\n", message.c_str());
        return kFailure;
    }
    for (const CameraSettings& camera : options->cameras) {
        // The mode may come from a line's record key or from the defaults, so it is checked on the
        // finished settings. On a refusal here options->cameras already holds the file's cameras.
        if (options->datafolder.empty() && camera.record.mode != RecordMode::kOff) {
            printf(
                "%s records the camera %s, which needs --data DIR: the folder recordings are "
                "kept in.\n",
                options->camerasfile.c_str(), camera.name.c_str());
            return kFailure;
        }
    }
    return kSuccess;
}
