// HTTP Basic checking of the hub's requests, with a cache of verified credentials and a
// growing penalty for addresses that keep failing.
#include "hub/auth.h"

#include <algorithm>
#include <boost/asio/ip/address.hpp>

#include "hub/base64.h"
#include "hub/crypto.h"

namespace {

constexpr size_t kKeyBytes = 32;  // bytes of the HMAC key

// True when `text` begins with `prefix`, letters compared without regard to case.
bool startswithnocase(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size()) {
        return false;
    }
    for (size_t i = 0; i < prefix.size(); ++i) {
        const char a = text[i] >= 'A' && text[i] <= 'Z' ? char(text[i] - 'A' + 'a') : text[i];
        const char b =
            prefix[i] >= 'A' && prefix[i] <= 'Z' ? char(prefix[i] - 'A' + 'a') : prefix[i];
        if (a != b) {
            return false;
        }
    }
    return true;
}

}  // namespace

std::string failingnetwork(const std::string& peer) {
    boost::system::error_code error;
    const boost::asio::ip::address address = boost::asio::ip::make_address(peer, error);
    if (error || address.is_v4()) {
        return peer;
    }
    boost::asio::ip::address_v6 v6 = address.to_v6();
    if (v6.is_v4_mapped()) {
        return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, v6).to_string();
    }
    boost::asio::ip::address_v6::bytes_type bytes = v6.to_bytes();
    std::fill(bytes.begin() + 8, bytes.end(), 0);
    return boost::asio::ip::address_v6(bytes).to_string() + "/64";
}

bool parsebasic(std::string_view authorization, std::string* name, std::string* password) {
    if (authorization.size() > kMaxAuthorizationBytes ||
        !startswithnocase(authorization, "basic ")) {
        return false;
    }
    std::string_view encoded = authorization.substr(6);
    encoded.remove_prefix(std::min(encoded.find_first_not_of(' '), encoded.size()));
    std::string decoded;
    if (!decodebase64(encoded, &decoded)) {
        return false;
    }
    const size_t colon = decoded.find(':');
    if (colon == std::string::npos || colon == 0 || colon + 1 == decoded.size()) {
        return false;
    }
    *name = decoded.substr(0, colon);
    *password = decoded.substr(colon + 1);
    return true;
}

Authenticator::Authenticator(const UserTable* users) : Authenticator(users, Clock::now) {}

Authenticator::Authenticator(const UserTable* users, std::function<Clock::time_point()> now)
    : users_(users), now_(std::move(now)), key_(kKeyBytes, '\0') {
    // Without a key nothing is cached: every request is then hashed, which is slow but sound.
    if (!randombytes(&key_)) {
        key_.clear();
    }
}

bool Authenticator::required() const {
    return users_ != nullptr;
}

bool Authenticator::allow(std::string_view authorization, const std::string& peer) {
    std::string print, network;
    if (const std::optional<bool> verdict =
            unhashedverdict(authorization, peer, &print, &network)) {
        return *verdict;
    }
    beginhash(peer);
    return finishhash(authorization, peer);
}

unsigned Authenticator::beginhash(const std::string& peer) {
    const std::string network = failingnetwork(peer);
    std::lock_guard<std::mutex> lock(mutex_);
    return recordfailure(network, now_()) - 1;
}

bool Authenticator::finishhash(std::string_view authorization, const std::string& peer) {
    std::string name, password;
    bool good = parsebasic(authorization, &name, &password);
    if (good) {
        // Hashed without the lock, so that the other threads' requests are not held up.
        ++hashes_;
        good = users_->verify(name, password);
    }
    if (!good) {
        return false;
    }
    const std::string print = fingerprint(authorization);
    std::lock_guard<std::mutex> lock(mutex_);
    failures_.erase(failingnetwork(peer));
    if (!print.empty()) {
        rememberverified(print, now_());
    }
    return true;
}

bool Authenticator::needshash(std::string_view authorization, const std::string& peer) {
    std::string print, network, name, password;
    return !unhashedverdict(authorization, peer, &print, &network) &&
           parsebasic(authorization, &name, &password);
}

std::optional<bool> Authenticator::unhashedverdict(std::string_view authorization,
                                                   const std::string& peer, std::string* print,
                                                   std::string* network) {
    if (users_ == nullptr) {
        return true;
    }
    if (authorization.empty()) {
        return false;
    }
    *print = fingerprint(authorization);
    *network = failingnetwork(peer);
    std::lock_guard<std::mutex> lock(mutex_);
    const Clock::time_point now = now_();
    const auto known = print->empty() ? verified_.end() : verified_.find(*print);
    if (known != verified_.end() && now < known->second) {
        return true;
    }
    const Failures* failures = recentfailures(*network, now);
    if (failures != nullptr && now < failures->last + penaltyfor(failures->count)) {
        return false;
    }
    return std::nullopt;
}

std::chrono::milliseconds Authenticator::penalty(const std::string& peer) {
    const std::string network = failingnetwork(peer);
    std::lock_guard<std::mutex> lock(mutex_);
    const Failures* failures = recentfailures(network, now_());
    return failures == nullptr ? std::chrono::milliseconds(0) : penaltyfor(failures->count);
}

unsigned long Authenticator::hashes() const {
    return hashes_;
}

std::chrono::milliseconds Authenticator::penaltyfor(unsigned count) {
    if (count <= kFreeFailures) {
        return std::chrono::milliseconds(0);
    }
    std::chrono::milliseconds penalty = kFirstPenalty;
    for (unsigned i = kFreeFailures + 1; i < count && penalty < kMaxPenalty; ++i) {
        penalty *= 2;
    }
    return std::min(penalty, kMaxPenalty);
}

std::string Authenticator::fingerprint(std::string_view authorization) const {
    return key_.empty() ? "" : hmacsha256(key_, authorization);
}

Authenticator::Failures* Authenticator::recentfailures(const std::string& network,
                                                       Clock::time_point now) {
    const auto found = failures_.find(network);
    if (found == failures_.end()) {
        return nullptr;
    }
    if (now - found->second.last >= kFailureMemory) {
        failures_.erase(found);
        return nullptr;
    }
    return &found->second;
}

unsigned Authenticator::recordfailure(const std::string& network, Clock::time_point now) {
    Failures* failures = recentfailures(network, now);
    if (failures == nullptr) {
        if (failures_.size() >= kMaxFailingPeers) {
            failures_.erase(std::min_element(
                failures_.begin(), failures_.end(),
                [](const auto& a, const auto& b) { return a.second.last < b.second.last; }));
        }
        failures = &failures_[network];
    }
    failures->last = now;
    return ++failures->count;
}

void Authenticator::rememberverified(const std::string& fingerprint, Clock::time_point now) {
    if (verified_.size() >= kMaxVerified && verified_.count(fingerprint) == 0) {
        verified_.erase(
            std::min_element(verified_.begin(), verified_.end(),
                             [](const auto& a, const auto& b) { return a.second < b.second; }));
    }
    verified_[fingerprint] = now + kVerifiedLifetime;
}

bool Authenticator::maysee(std::string_view, std::string_view) const {
    return true;  // every user sees every camera until users may be limited to some
}
