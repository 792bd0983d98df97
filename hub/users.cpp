// The hub's users file: reading it, checking a password against it, and adding an entry.
#include "hub/users.h"

#include <cstdio>
#include <filesystem>
#include <fstream>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "common/result.h"
#include "hub/crypto.h"

namespace {

constexpr const char* kAlgorithm = "scrypt";
constexpr const char* kHeader =
    "# OrrelinHub users, one a line: NAME:scrypt:N=...,r=...,p=...:SALT:HASH (base64).\n"
    "# Written by OrrelinHub --users FILE --add-user NAME.\n";
constexpr size_t kMaxNameBytes = 256;
// Bounds on what a file may ask of one hash, so that an edited entry cannot stall the hub:
// scrypt needs 128 * N * r bytes.
constexpr uint64_t kMaxScryptMemory = uint64_t(256) << 20;
constexpr uint32_t kMaxScryptP = 16;

constexpr char kBase64Alphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The value of one base64 character, or -1.
int base64value(char c) {
    if (c >= 'A' && c <= 'Z') {
        return c - 'A';
    }
    if (c >= 'a' && c <= 'z') {
        return c - 'a' + 26;
    }
    if (c >= '0' && c <= '9') {
        return c - '0' + 52;
    }
    if (c == '+') {
        return 62;
    }
    if (c == '/') {
        return 63;
    }
    return -1;
}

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

// `line` without the carriage return that an editor may have left at its end.
std::string_view withoutreturn(std::string_view line) {
    if (!line.empty() && line.back() == '\r') {
        line.remove_suffix(1);
    }
    return line;
}

// True for a line that holds no entry: blank, or a comment.
bool isnoentry(std::string_view line) {
    const size_t first = line.find_first_not_of(" \t");
    return first == std::string_view::npos || line[first] == '#';
}

// The name of the entry on `line` (what precedes its first ':').
std::string_view entryname(std::string_view line) {
    return line.substr(0, line.find(':'));
}

// Splits `line` at each ':' into exactly `count` fields; false when it has another number.
bool splitfields(std::string_view line, size_t count, std::vector<std::string_view>* fields) {
    fields->clear();
    size_t start = 0;
    for (;;) {
        const size_t colon = line.find(':', start);
        fields->push_back(
            line.substr(start, colon == std::string_view::npos ? colon : colon - start));
        if (colon == std::string_view::npos) {
            break;
        }
        start = colon + 1;
    }
    return fields->size() == count;
}

// The entry on `line` into *name, *cost, *salt and *hash: ""; or the reason it cannot be read
// otherwise, without the line's contents (they hold the hash).
std::string parseentry(std::string_view line, std::string* name, ScryptCost* cost,
                       std::string* salt, std::string* hash) {
    std::vector<std::string_view> fields;
    if (!splitfields(line, 5, &fields)) {
        return "not NAME:scrypt:N=...,r=...,p=...:SALT:HASH";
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
    *name = std::string(fields[0]);
    return "";
}

// The lines of the text file at `path` into *lines, newlines taken off. 0; or 1 after a
// one-line message.
int readlines(const std::string& path, std::vector<std::string>* lines) {
    std::error_code error;
    if (!std::filesystem::is_regular_file(path, error)) {
        printf("Users file %s is missing or not a regular file.\n", path.c_str());
        return kFailure;
    }
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        printf("Users file %s cannot be opened.\n", path.c_str());
        return kFailure;
    }
    lines->clear();
    for (std::string line; std::getline(file, line);) {
        lines->push_back(line);
    }
    if (file.bad()) {
        printf("Users file %s cannot be read.\n", path.c_str());
        return kFailure;
    }
    return kSuccess;
}

// The entry line of `name` with a new random salt and the hash of `password`; empty after a
// one-line message.
std::string newentry(const std::string& name, const std::string& password, const ScryptCost& cost) {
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
    return name + ":" + kAlgorithm + ":N=" + std::to_string(cost.n) +
           ",r=" + std::to_string(cost.r) + ",p=" + std::to_string(cost.p) + ":" +
           encodebase64(salt) + ":" + encodebase64(hash);
}

// Writes `text` to `path` whole: to a new file beside it (mode 0600), flushed to the disk, then
// renamed over it. 0; or 1 after a one-line message, with the new file removed.
int replacefile(const std::string& path, const std::string& text) {
    const std::string temporary = path + ".new";
    std::remove(temporary.c_str());
#ifdef _WIN32
    FILE* file = fopen(temporary.c_str(), "wb");
#else
    // Created private, never readable by others even for a moment.
    const int descriptor = open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    FILE* file = descriptor >= 0 ? fdopen(descriptor, "wb") : nullptr;
    if (descriptor >= 0 && file == nullptr) {
        close(descriptor);
    }
#endif
    if (file == nullptr) {
        printf("Cannot create %s.\n", temporary.c_str());
        return kFailure;
    }
    bool written = fwrite(text.data(), 1, text.size(), file) == text.size() && fflush(file) == 0;
#ifndef _WIN32
    written = written && fsync(fileno(file)) == 0;
#endif
    written = fclose(file) == 0 && written;
    if (!written) {
        printf("Cannot write %s.\n", temporary.c_str());
        std::remove(temporary.c_str());
        return kFailure;
    }
    std::error_code error;
    std::filesystem::rename(temporary, path, error);
    if (error) {
        printf("Cannot rename %s to %s.\n", temporary.c_str(), path.c_str());
        std::remove(temporary.c_str());
        return kFailure;
    }
    return kSuccess;
}

// Holds the lock file beside a users file (its path and ".lock") while it lives, so that
// programs adding users at the same time read, change and write the file one after another. The
// last holder removes the lock file; whoever had opened it meanwhile takes the one made next.
// The Windows build has no users files, and so no lock.
class UsersFileLock {
  public:
    explicit UsersFileLock(const std::string& path) : path_(path + ".lock") {
#ifndef _WIN32
        for (;;) {
            descriptor_ = open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
            if (descriptor_ < 0) {
                printf("Cannot create %s.\n", path_.c_str());
                return;
            }
            if (flock(descriptor_, LOCK_EX) != 0) {
                printf("flock() failed on %s.\n", path_.c_str());
                release();
                return;
            }
            struct stat held {};
            struct stat named {};
            if (fstat(descriptor_, &held) == 0 && stat(path_.c_str(), &named) == 0 &&
                held.st_dev == named.st_dev && held.st_ino == named.st_ino) {
                return;
            }
            close(descriptor_);  // removed by its holder while this one waited
        }
#endif
    }
    ~UsersFileLock() {
#ifndef _WIN32
        if (descriptor_ >= 0) {
            unlink(path_.c_str());
            release();
        }
#endif
    }
    UsersFileLock(const UsersFileLock&) = delete;
    UsersFileLock& operator=(const UsersFileLock&) = delete;

    // False after the one line saying why the lock could not be taken.
    bool held() const {
#ifdef _WIN32
        return true;
#else
        return descriptor_ >= 0;
#endif
    }

  private:
    [[maybe_unused]] const std::string path_;
#ifndef _WIN32
    void release() {
        close(descriptor_);
        descriptor_ = -1;
    }
    int descriptor_ = -1;
#endif
};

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
        std::string reason = parseentry(line, &entry.name, &entry.cost, &entry.salt, &entry.hash);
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

bool UserTable::empty() const {
    return entries_.empty();
}

int adduser(const std::string& path, const std::string& name, const std::string& password) {
    return adduser(path, name, password, kDefaultScryptCost);
}

int adduser(const std::string& path, const std::string& name, const std::string& password,
            const ScryptCost& cost) {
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
    // Hashed first, so that the file is locked for the time it takes to read and write it only.
    const std::string entry = newentry(name, password, cost);
    if (entry.empty()) {
        return kFailure;
    }
    const UsersFileLock lock(path);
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

std::string encodebase64(std::string_view bytes) {
    std::string text;
    for (size_t i = 0; i < bytes.size(); i += 3) {
        const size_t left = bytes.size() - i;
        uint32_t group = uint32_t(static_cast<unsigned char>(bytes[i])) << 16;
        if (left > 1) {
            group |= uint32_t(static_cast<unsigned char>(bytes[i + 1])) << 8;
        }
        if (left > 2) {
            group |= uint32_t(static_cast<unsigned char>(bytes[i + 2]));
        }
        text += kBase64Alphabet[(group >> 18) & 63];
        text += kBase64Alphabet[(group >> 12) & 63];
        text += left > 1 ? kBase64Alphabet[(group >> 6) & 63] : '=';
        text += left > 2 ? kBase64Alphabet[group & 63] : '=';
    }
    return text;
}

bool decodebase64(std::string_view text, std::string* bytes) {
    bytes->clear();
    if (text.size() % 4 != 0) {
        return false;
    }
    for (size_t i = 0; i < text.size(); i += 4) {
        const bool last = i + 4 == text.size();
        // Only the last group may end in padding: "xx==" (one byte) or "xxx=" (two).
        const size_t padding = !last ? 0 : text[i + 3] != '=' ? 0 : text[i + 2] != '=' ? 1 : 2;
        uint32_t group = 0;
        for (size_t k = 0; k < 4; ++k) {
            const int value = k < 4 - padding ? base64value(text[i + k]) : 0;
            if (value < 0) {
                return false;
            }
            group = group << 6 | uint32_t(value);
        }
        // The bits under the padding must be zero, so that each text names one byte string.
        if ((padding == 1 && (group & 0xff) != 0) || (padding == 2 && (group & 0xffff) != 0)) {
            return false;
        }
        bytes->push_back(char(group >> 16));
        if (padding < 2) {
            bytes->push_back(char(group >> 8 & 0xff));
        }
        if (padding < 1) {
            bytes->push_back(char(group & 0xff));
        }
    }
    return true;
}
