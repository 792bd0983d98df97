// The connections that have not finished their request yet, by the network each came from: when
// there are as many as allowed, a refusal held back for its penalty goes first, then the newest
// connection of the network that holds the most, so that one address flooding the hub with
// connections cannot push out another's slow one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

template <class Connection>
class WaitingConnections {
  public:
    explicit WaitingConnections(size_t capacity) : capacity_(capacity) {}

    // Registers `connection` from `network` (a failingnetwork()); the key to forget it by. When
    // full it first takes out, into *evicted for the caller to close, the newest of those held
    // (hold()), else the newest connection of the network that would hold the most with it; of
    // networks that hold as many, the one whose oldest connection has waited longest, so that
    // with one connection from each the longest waiting goes.
    uint64_t add(const std::string& network, Connection connection,
                 std::vector<Connection>* evicted) {
        while (!entries_.empty() && entries_.size() >= capacity_) {
            evicted->push_back(takeout(victim(network)));
        }
        entries_.emplace(++lastkey_, Entry{network, std::move(connection)});
        bynetwork_[network].insert(lastkey_);
        return lastkey_;
    }

    // Marks the connection of `key` as one whose answer is a refusal held back: the first to go.
    void hold(uint64_t key) {
        if (entries_.count(key) != 0) {
            held_.insert(key);
        }
    }

    // Forgets the connection of `key`, if it is still there.
    void remove(uint64_t key) {
        if (entries_.count(key) != 0) {
            takeout(key);
        }
    }

    // Every connection, oldest first, taken out.
    std::vector<Connection> takeall() {
        std::vector<Connection> all;
        for (auto& entry : entries_) {
            all.push_back(std::move(entry.second.connection));
        }
        entries_.clear();
        bynetwork_.clear();
        held_.clear();
        return all;
    }

    size_t size() const { return entries_.size(); }

  private:
    struct Entry {
        std::string network;
        Connection connection;
    };

    // The key of the connection to close to make room for one more from `newcomer`.
    uint64_t victim(const std::string& newcomer) const {
        if (!held_.empty()) {
            return *held_.rbegin();
        }
        const std::set<uint64_t>* chosen = nullptr;
        size_t most = 0;
        for (const auto& [network, keys] : bynetwork_) {
            const size_t count = keys.size() + (network == newcomer ? 1 : 0);
            if (chosen == nullptr || count > most ||
                (count == most && *keys.begin() < *chosen->begin())) {
                chosen = &keys;
                most = count;
            }
        }
        return *chosen->rbegin();
    }

    // Takes the connection of `key` out; it.
    Connection takeout(uint64_t key) {
        const auto at = entries_.find(key);
        Connection connection = std::move(at->second.connection);
        const auto keys = bynetwork_.find(at->second.network);
        keys->second.erase(key);
        if (keys->second.empty()) {
            bynetwork_.erase(keys);
        }
        entries_.erase(at);
        held_.erase(key);
        return connection;
    }

    const size_t capacity_;
    uint64_t lastkey_ = 0;
    std::map<uint64_t, Entry> entries_;                              // oldest first
    std::unordered_map<std::string, std::set<uint64_t>> bynetwork_;  // network -> its keys
    std::set<uint64_t> held_;  // the keys of refusals held back
};
