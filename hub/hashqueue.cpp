// The password hashes waiting for the hub's hashing thread, bounded and ranked by the failures
// of the network each came from.
#include "hub/hashqueue.h"

#include <iterator>

// Keeps the waiting hashes in a map ordered by failures, then ticket, so that pop() takes from its
// beginning and a full push() looks at its end. Two indexes beside it serve cancel(), which knows
// only a ticket, and the bound for each network. All three change together under the mutex, with
// single entries leaving through takeout().
HashQueue::HashQueue(size_t capacity, size_t pernetwork)
    : capacity_(capacity), pernetwork_(pernetwork) {}

uint64_t HashQueue::push(const std::string& network, unsigned failures, Job hash, Job refuse) {
    Job displaced;
    uint64_t ticket = 0;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        const auto count = pernetworkcount_.find(network);
        // Judged before the capacity, so a network at its bound displaces no one.
        if (count != pernetworkcount_.end() && count->second >= pernetwork_) {
            return 0;
        }
        if (queue_.size() >= capacity_) {
            const auto last = std::prev(queue_.end());
            // With the queue full and its last rank at 3 failures, a push with 3 is refused and
            // one with 2 takes its place.
            if (capacity_ == 0 || last->first.first <= failures) {
                return 0;
            }
            displaced = takeout(last).refuse;
        }
        ticket = ++lastticket_;
        queue_.emplace(Rank{failures, ticket}, Entry{network, std::move(hash), std::move(refuse)});
        failuresof_.emplace(ticket, failures);
        ++pernetworkcount_[network];
    }
    // Outside the lock, since a job that called back into the queue would deadlock on it.
    if (displaced) {
        displaced();
    }
    return ticket;
}

HashQueue::Job HashQueue::pop() {
    std::lock_guard<std::mutex> lock(mutex_);
    return queue_.empty() ? Job() : takeout(queue_.begin()).hash;
}

bool HashQueue::cancel(uint64_t ticket) {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto rank = failuresof_.find(ticket);
    if (rank == failuresof_.end()) {
        return false;
    }
    takeout(queue_.find(Rank{rank->second, ticket}));
    return true;
}

// lastticket_ is kept, so a ticket from before the clear can't cancel a later hash.
void HashQueue::clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    queue_.clear();
    failuresof_.clear();
    pernetworkcount_.clear();
}

size_t HashQueue::size() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return queue_.size();
}

HashQueue::Entry HashQueue::takeout(std::map<Rank, Entry>::iterator at) {
    Entry entry = std::move(at->second);
    failuresof_.erase(at->first.second);
    const auto count = pernetworkcount_.find(entry.network);
    // Erased at zero, so the map holds only networks with a hash waiting.
    if (--count->second == 0) {
        pernetworkcount_.erase(count);
    }
    queue_.erase(at);
    return entry;
}
