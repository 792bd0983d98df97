// HTTP Basic checking of the hub's requests against its users, and the slow-down of addresses
// that keep failing.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "hub/users.h"

// Credentials once verified are remembered this long, so that the requests that follow (every
// asset, every stream, each with the header) cost one HMAC rather than one scrypt.
constexpr std::chrono::minutes kVerifiedLifetime{5};
constexpr size_t kMaxVerified = 256;  // credentials remembered at once; the nearest expiry goes
// Failures of an address are forgotten this long after its last one.
constexpr std::chrono::seconds kFailureMemory{60};
constexpr size_t kMaxFailingPeers = 4096;  // addresses remembered at once; the stalest goes
constexpr unsigned kFreeFailures = 3;      // failures in a row that cost no penalty
constexpr std::chrono::milliseconds kFirstPenalty{250};  // doubled with each failure after those
constexpr std::chrono::milliseconds kMaxPenalty{4000};
constexpr size_t kMaxAuthorizationBytes = 4096;  // a longer header is refused unread

// The user name and password of a Basic Authorization value ("Basic dXNlcjpwYXNz"): the scheme
// in any case, one or more spaces, strict base64 of "user:password" split at its first ':'.
// False for anything else, an empty name or an empty password.
bool parsebasic(std::string_view authorization, std::string* name, std::string* password);

// What the failures of `peer` (an address as text) are counted under: an IPv4 address, an
// IPv4-mapped IPv6 one included, as itself; an IPv6 address by its /64 network, which one host
// can fill with addresses of its own; anything else as it is given.
std::string failingnetwork(const std::string& peer);

// Decides requests from their Authorization header; thread-safe (the RTSP thread calls it too).
class Authenticator {
  public:
    using Clock = std::chrono::steady_clock;

    explicit Authenticator(const UserTable* users);  // nullptr: every request is allowed
    // The same, reading the time from `now` (the tests turn a clock by hand).
    Authenticator(const UserTable* users, std::function<Clock::time_point()> now);
    bool required() const;  // false when constructed with nullptr
    // True when `authorization` (the header's value, e.g. "Basic dXNlcjpwYXNz", empty when
    // absent) names a user with the right password. `peer` is the client's address. Prints
    // nothing. Credentials verified in the last few minutes are allowed at the cost of one HMAC;
    // otherwise, while `peer` is held back after failures, the request is refused unhashed. A
    // wrong or malformed value counts as a failure of `peer`; an absent one (a client's first
    // try, before it is asked) does not. Hashes on the calling thread: beginhash() and
    // finishhash() split it for a queue of hashes.
    bool allow(std::string_view authorization, const std::string& peer);
    // Counts a request from `peer` that needs a hash (needshash()) as a failure of its network
    // until finishhash() passes it, so that its next requests are held back while it waits. The
    // network's failures before this one: the rank of its hash in a queue.
    unsigned beginhash(const std::string& peer);
    // Hashes the password of `authorization` after beginhash(). True when it is right, which
    // clears the failures of `peer` and remembers the credentials; a wrong one was counted
    // already.
    bool finishhash(std::string_view authorization, const std::string& peer);
    // True when allow() would hash a password to decide `authorization` from `peer` now: well
    // formed credentials that are not remembered as verified, from a peer not held back. Changes
    // nothing; an event loop asks it so as to hand those requests to a thread of their own.
    bool needshash(std::string_view authorization, const std::string& peer);
    // True when the user whom `authorization` names may see the camera named `camera`; always
    // without users. Asked only about a request that was allowed.
    bool maysee(std::string_view authorization, std::string_view camera) const;
    // How long to hold back the refusal of a request from `peer` (grows with its recent
    // failures; zero for a peer with none). Failures are counted by failingnetwork(peer).
    std::chrono::milliseconds penalty(const std::string& peer);
    // Password hashes run so far, for the tests.
    unsigned long hashes() const;
    // The WWW-Authenticate value of a 401 answer.
    static constexpr const char* kChallenge = "Basic realm=\"OrrelinHub\", charset=\"UTF-8\"";

  private:
    // An address's recent failures.
    struct Failures {
        unsigned count = 0;
        Clock::time_point last;  // of the latest failure
    };

    // allow()'s verdict when it needs no hash and records nothing: without users, without
    // credentials, for credentials remembered as verified and for a peer held back; otherwise
    // nullopt, with the credentials' fingerprint in *print and the peer's failingnetwork() in
    // *network. Takes mutex_.
    std::optional<bool> unhashedverdict(std::string_view authorization, const std::string& peer,
                                        std::string* print, std::string* network);
    // The penalty for `count` failures in a row.
    static std::chrono::milliseconds penaltyfor(unsigned count);
    // The HMAC of `authorization` under key_, which names it in verified_.
    std::string fingerprint(std::string_view authorization) const;
    // The failures of `network` (a failingnetwork()) still remembered at `now`, or nullptr;
    // forgets them once stale. Called with mutex_ held.
    Failures* recentfailures(const std::string& network, Clock::time_point now);
    // Records a failure of `network` at `now`, making room when the table is full; the
    // network's failures now. mutex_ held.
    unsigned recordfailure(const std::string& network, Clock::time_point now);
    // Remembers `fingerprint` as verified at `now`, making room when full. mutex_ held.
    void rememberverified(const std::string& fingerprint, Clock::time_point now);

    const UserTable* users_;                  // nullptr: nothing is checked
    std::function<Clock::time_point()> now_;  // the time
    std::string key_;                         // random HMAC key of this process; empty: no cache
    std::atomic<unsigned long> hashes_{0};    // password hashes run
    std::mutex mutex_;                        // guards everything below
    std::unordered_map<std::string, Clock::time_point> verified_;  // fingerprint -> expiry
    std::unordered_map<std::string, Failures> failures_;           // network -> its failures
};
