// The password hashes waiting for the hub's hashing thread: bounded in all and for each network,
// the requests of networks with fewer recent failures first, so that a flood of wrong passwords
// neither grows without end nor keeps a new login waiting behind it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>

// Hashes waiting at once (each costs about 40 ms), and of them from one network.
constexpr size_t kMaxQueuedHashes = 16;
constexpr size_t kMaxQueuedHashesPerNetwork = 2;

// Thread-safe: the event loop pushes and cancels, the hashing thread pops.
class HashQueue {
  public:
    using Job = std::function<void()>;

    explicit HashQueue(size_t capacity = kMaxQueuedHashes,
                       size_t pernetwork = kMaxQueuedHashesPerNetwork);

    // Queues `hash` for a request from `network` whose recent failures were `failures`: fewer
    // go first, then the one that came first. When the queue is full, the newest hash of the
    // most failures makes room for one of fewer, and its `refuse` is called (on this thread,
    // the lock released). A ticket to cancel it by; 0 when it is refused instead (the queue
    // full of hashes as good, or `network` at its bound), and neither job is called.
    uint64_t push(const std::string& network, unsigned failures, Job hash, Job refuse);
    // The first hash, taken out of the queue; an empty job when none waits.
    Job pop();
    // Takes the hash of `ticket` out if it still waits. True when it did.
    bool cancel(uint64_t ticket);
    // Drops every hash waiting, calling none.
    void clear();
    size_t size() const;

  private:
    struct Entry {
        std::string network;
        Job hash;
        Job refuse;
    };
    using Rank = std::pair<unsigned, uint64_t>;  // failures, ticket: the first is taken first

    // Takes `at` out of the queue, mutex_ held; its entry.
    Entry takeout(std::map<Rank, Entry>::iterator at);

    const size_t capacity_;
    const size_t pernetwork_;
    mutable std::mutex mutex_;  // guards everything below
    uint64_t lastticket_ = 0;
    std::map<Rank, Entry> queue_;
    std::unordered_map<uint64_t, unsigned> failuresof_;        // ticket -> its rank's failures
    std::unordered_map<std::string, size_t> pernetworkcount_;  // network -> its hashes waiting
};
