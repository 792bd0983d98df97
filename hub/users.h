// The hub's users file: one entry a line, a name and a salted, slow hash of the password.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// The work of one scrypt hash: N (a power of two), r and p. It is stored in each entry, so a
// file may mix costs and a later default applies to new entries only.
struct ScryptCost {
    uint64_t n;
    uint32_t r;
    uint32_t p;
};
// About 50 ms and 8 MiB for one hash on the machines the hub was measured on.
constexpr ScryptCost kDefaultScryptCost{8192, 8, 1};

constexpr size_t kSaltBytes = 16;  // random bytes of salt in every new entry
constexpr size_t kHashBytes = 32;  // bytes of scrypt output in every new entry

// The users file, as read by load(). An entry is a line
//     NAME:scrypt:N=8192,r=8,p=1:SALT:HASH[:cameras=NAME,NAME...]
// with SALT and HASH in base64; with the cameras field the user may see those cameras alone,
// without it all of them. Lines that begin with '#' and blank lines are passed over.
class UserTable {
  public:
    // Reads the users file at `path` into *table. 0; or 1 after one line naming the file (and
    // the line) that could not be read, leaving *table as it was.
    static int load(const std::string& path, UserTable* table);
    // True when `name` is in the table and `password` matches its hash (constant-time compare;
    // an unknown name costs what a known one costs).
    bool verify(std::string_view name, std::string_view password) const;
    // True when the user `name` may see the camera `camera`: one whose entry names no cameras,
    // or names that one. False for a name not in the table.
    bool maysee(std::string_view name, std::string_view camera) const;
    bool empty() const;

  private:
    struct Entry {
        std::string name;
        ScryptCost cost;
        std::string salt;
        std::string hash;
        std::vector<std::string> cameras;  // those the user may see; empty: all
    };
    std::vector<Entry> entries_;
    Entry dummy_{"",
                 kDefaultScryptCost,
                 std::string(kSaltBytes, '\0'),
                 std::string(kHashBytes, '\0'),
                 {}};  // what an unknown name is checked against
};

// Adds or replaces `name`'s entry in the file at `path` (created when missing, mode 0600) with a
// new salt and hash of `password`, and `cameras` as the cameras the user may see (empty: all).
// 0; or 1 after a one-line message. The file is written whole to a new file beside it and
// renamed over it, so it is never left half written; its other lines stay as they were. The read
// and the write are done under a lock (a file PATH.lock beside it, removed afterwards), so that
// users added at the same time are all kept. `cost` is for the tests, which need cheap hashes.
int adduser(const std::string& path, const std::string& name, const std::string& password,
            const std::vector<std::string>& cameras = {},
            const ScryptCost& cost = kDefaultScryptCost);
// The same, for a user who may see every camera.
int adduser(const std::string& path, const std::string& name, const std::string& password,
            const ScryptCost& cost);

// True when `name` can be a user's name: 1 to 256 bytes, no ':', no control characters, not
// beginning with '#'.
bool validusername(std::string_view name);
