// The hub's users file: reading it, checking a password against it, and adding an entry.
#include "hub/users.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>

#include "common/result.h"
#include "hub/base64.h"
#include "hub/cameras.h"
#include "hub/crypto.h"
#include "hub/filereplace.h"
#include "hub/textlines.h"

namespace {

constexpr const char* kAlgorithm = "scrypt";
constexpr const char* kHeader =
    "# OrrelinHub users, one a line: NAME:scrypt:N=...,r=...,p=...:SALT:HASH (base64), then\n"
    "# :cameras=NAME,NAME... for a user who may see those cameras alone.\n"
    "# Written by OrrelinHub --users FILE --add-user NAME [--cameras NAME,NAME...].\n";
constexpr const char* kCamerasField = "cameras=";
constexpr size_t kMaxNameBytes = 256;
// Bounds on what a file may ask of one hash, so that an edited entry cannot stall the hub:
// scrypt needs 128 * N * r bytes.
constexpr uint64_t kMaxScryptMemory = uint64_t(256) << 20;
constexpr uint32_t kMaxScryptP = 16;

// The scrypt hash of `password` with `salt` and `cost`, `length` bytes; empty when it cannot be
// made (it prints nothing).
std::string hashof(std::string_view password, std::string_view salt, const ScryptCost& cost,
                   size_t length) {
    // Room for the bound on the cost and scrypt's own small buffers.
    const uint64_t maxmemory = kMaxScryptMemory + (uint64_t(1) << 20);
    return scrypthash(password, salt, cost.n, cost.r, cost.p, maxmemory, length);
}

// When this build cannot hash, says so in one line and is true.
bool withouthashes() {
    if (havecrypto()) {
        return false;
    }
    printf("This build of OrrelinHub has no users files: it is built without OpenSSL.\n");
    return true;
}

// True when `cost` is one the hub will spend: N a power of two above 1, r and p at least 1,
// within the bounds above.
bool acceptablecost(const ScryptCost& cost) {
    if (cost.n < 2 || (cost.n & (cost.n - 1)) != 0 || cost.r < 1 || cost.p < 1 ||
        cost.p > kMaxScryptP) {
        return false;
    }
    return cost.n <= kMaxScryptMemory / 128 / cost.r;
}

// A decimal number of at most 10 digits without sign or leading zero, taken from the front of
// *text; false when there is none.
bool takenumber(std::string_view* text, uint64_t* value) {
    size_t digits = 0;
    *value = 0;
    while (digits < text->size() && (*text)[digits] >= '0' && (*text)[digits] <= '9') {
        *value = *value * 10 + uint64_t((*text)[digits] - '0');
        if (++digits > 10) {
            return false;
        }
    }
    if (digits == 0 || (digits > 1 && (*text)[0] == '0')) {
        return false;
    }
    text->remove_prefix(digits);
    return true;
}

// Takes `prefix` from the front of *text; false when it is not there.
bool takeprefix(std::string_view* text, std::string_view prefix) {
    if (text->substr(0, prefix.size()) != prefix) {
        return false;
    }
    text->remove_prefix(prefix.size());
    return true;
}

// Reads "N=...,r=...,p=..." into *cost; false when the text is anything else or the cost is
// out of bounds.
bool parsecost(std::string_view text, ScryptCost* cost) {
    uint64_t n = 0, r = 0, p = 0;
    if (!takeprefix(&text, "N=") || !takenumber(&text, &n) || !takeprefix(&text, ",r=") ||
        !takenumber(&text, &r) || !takeprefix(&text, ",p=") || !takenumber(&text, &p) ||
        !text.empty() || r > UINT32_MAX || p > UINT32_MAX) {
        return false;
    }
    *cost = ScryptCost{n, uint32_t(r), uint32_t(p)};
    return acceptablecost(*cost);
}

// The name of the entry on `line` (what precedes its first ':').
std::string_view entryname(std::string_view line) {
    return line.substr(0, line.find(':'));
}

// The fields of `line`, split at each ':'.
std::vector<std::string_view> splitfields(std::string_view line) {
    std::vector<std::string_view> fields;
    size_t start = 0;
    for (;;) {
        const size_t colon = line.find(':', start);
        fields.push_back(
            line.substr(start, colon == std::string_view::npos ? colon : colon - start));
        if (colon == std::string_view::npos) {
            return fields;
        }
        start = colon + 1;
    }
}

// The entry on `line` into *name, *cost, *salt, *hash and *cameras: ""; or the reason it cannot
// be read otherwise, without the line's contents (they hold the hash).
std::string parseentry(std::string_view line, std::string* name, ScryptCost* cost,
                       std::string* salt, std::string* hash, std::vector<std::string>* cameras) {
    std::vector<std::string_view> fields = splitfields(line);
    const bool withcameras = fields.size() == 6 && takeprefix(&fields[5], kCamerasField);
    if (fields.size() != 5 && !withcameras) {
        return "not NAME:scrypt:N=...,r=...,p=...:SALT:HASH[:cameras=NAME,NAME...]";
    }
    if (!validusername(fields[0])) {
        return "the name is empty, too long or holds a control character";
    }
    if (fields[1] != kAlgorithm) {
        return "the hash is not scrypt";
    }
    if (!parsecost(fields[2], cost)) {
        return "the scrypt parameters are not N=...,r=...,p=... within bounds";
    }
    if (!decodebase64(fields[3], salt) || salt->size() < 8 || salt->size() > 64) {
        return "the salt is not 8 to 64 bytes of base64";
    }
    if (!decodebase64(fields[4], hash) || hash->size() < 16 || hash->size() > 64) {
        return "the hash is not 16 to 64 bytes of base64";
    }
    cameras->clear();
    if (withcameras && !splitcameranames(fields[5], cameras)) {
        return "the cameras are not cameras=NAME,NAME..., each name " +
               std::string(kCameraNameRule);
    }
    *name = std::string(fields[0]);
    return "";
}

// The lines of the users file at `path` into *lines, newlines taken off. 0; or 1 after a
// one-line message.
int readlines(const std::string& path, std::vector<std::string>* lines) {
    const std::string refusal = readtextlines(path, "Users file", lines);
    if (!refusal.empty()) {
        printf("%s\n", refusal.c_str());
        return kFailure;
    }
    return kSuccess;
}

// The entry line of `name` with a new random salt, the hash of `password` and the cameras the
// user may see (none: all); empty after a one-line message.
std::string newentry(const std::string& name, const std::string& password,
                     const std::vector<std::string>& cameras, const ScryptCost& cost) {
    std::string salt(kSaltBytes, '\0');
    if (!randombytes(&salt)) {
        printf("RAND_bytes() failed.\n");
        return "";
    }
    const std::string hash = hashof(password, salt, cost, kHashBytes);
    if (hash.empty()) {
        printf("EVP_PBE_scrypt() failed.\n");
        return "";
    }
    std::string entry = name + ":" + kAlgorithm + ":N=" + std::to_string(cost.n) +
                        ",r=" + std::to_string(cost.r) + ",p=" + std::to_string(cost.p) + ":" +
                        encodebase64(salt) + ":" + encodebase64(hash);
    for (size_t i = 0; i < cameras.size(); ++i) {
        entry += (i == 0 ? ":" + std::string(kCamerasField) : ",") + cameras[i];
    }
    return entry;
}

}  // namespace

int UserTable::load(const std::string& path, UserTable* table) {
    std::vector<std::string> lines;
    if (withouthashes() || readlines(path, &lines) != kSuccess) {
        return kFailure;
    }
    std::vector<Entry> entries;
    for (size_t number = 1; number <= lines.size(); ++number) {
        const std::string_view line = withoutreturn(lines[number - 1]);
        if (isnoentry(line)) {
            continue;
        }
        Entry entry;
        std::string reason =
            parseentry(line, &entry.name, &entry.cost, &entry.salt, &entry.hash, &entry.cameras);
        for (const Entry& earlier : entries) {
            if (reason.empty() && earlier.name == entry.name) {
                reason = "the name is already on an earlier line";
            }
        }
        if (!reason.empty()) {
            printf("Users file %s, line %s: %s.\n", path.c_str(), std::to_string(number).c_str(),
                   reason.c_str());
            return kFailure;
        }
        entries.push_back(std::move(entry));
    }
    table->entries_ = std::move(entries);
    // An unknown name is hashed at the cost of a known one.
    table->dummy_.cost = table->entries_.empty() ? kDefaultScryptCost : table->entries_[0].cost;
    return kSuccess;
}

bool UserTable::verify(std::string_view name, std::string_view password) const {
    const Entry* found = nullptr;
    for (const Entry& entry : entries_) {
        if (entry.name == name) {
            found = &entry;
        }
    }
    const Entry& against = found != nullptr ? *found : dummy_;
    const std::string hash = hashof(password, against.salt, against.cost, against.hash.size());
    return sameinconstanttime(hash, against.hash) && found != nullptr;
}

bool UserTable::maysee(std::string_view name, std::string_view camera) const {
    for (const Entry& entry : entries_) {
        if (entry.name == name) {
            return entry.cameras.empty() || std::find(entry.cameras.begin(), entry.cameras.end(),
                                                      camera) != entry.cameras.end();
        }
    }
    return false;
}

bool UserTable::empty() const {
    return entries_.empty();
}

int adduser(const std::string& path, const std::string& name, const std::string& password,
            const ScryptCost& cost) {
    return adduser(path, name, password, {}, cost);
}

int adduser(const std::string& path, const std::string& name, const std::string& password,
            const std::vector<std::string>& cameras, const ScryptCost& cost) {
    if (withouthashes()) {
        return kFailure;
    }
    if (!validusername(name)) {
        printf(
            "A user name is 1 to %s bytes without ':' or control characters, not beginning "
            "with '#'.\n",
            std::to_string(kMaxNameBytes).c_str());
        return kFailure;
    }
    if (password.empty()) {
        printf("The password is empty.\n");
        return kFailure;
    }
    for (const std::string& camera : cameras) {
        if (!validcameraname(camera)) {
            printf("A camera name is %s, not %s.\n", kCameraNameRule, camera.c_str());
            return kFailure;
        }
    }
    // Hashed first, so that the file is locked for the time it takes to read and write it only.
    const std::string entry = newentry(name, password, cameras, cost);
    if (entry.empty()) {
        return kFailure;
    }
    const FileLock lock(path);
    if (!lock.held()) {
        return kFailure;
    }
    std::vector<std::string> lines;
    std::error_code error;
    if (std::filesystem::exists(path, error)) {
        // A file that does not load is not rewritten: its other entries would be lost.
        UserTable table;
        if (UserTable::load(path, &table) != kSuccess || readlines(path, &lines) != kSuccess) {
            return kFailure;
        }
    }
    std::string text = lines.empty() ? kHeader : "";
    bool replaced = false;
    for (const std::string& line : lines) {
        const bool isold = !isnoentry(line) && entryname(line) == name;
        text += isold ? entry : line;
        text += '\n';
        replaced = replaced || isold;
    }
    if (!replaced) {
        text += entry + '\n';
    }
    return replacefile(path, text);
}

bool validusername(std::string_view name) {
    if (name.empty() || name.size() > kMaxNameBytes || name[0] == '#') {
        return false;
    }
    for (const char c : name) {
        if (c == ':' || static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
            return false;
        }
    }
    return true;
}
