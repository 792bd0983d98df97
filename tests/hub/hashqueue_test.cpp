// The queue of password hashes: its bounds in all and per network, the order it gives them in,
// and the hashes it drops.
#include "hub/hashqueue.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

// A queue whose jobs write what happened to each hash into a log, by name.
class HashQueueTest : public testing::Test {
  protected:
    uint64_t push(const std::string& name, const std::string& network, unsigned failures) {
        return queue_.push(
            network, failures, [this, name] { log_.push_back("hash " + name); },
            [this, name] { log_.push_back("refuse " + name); });
    }
    // Pops and runs every hash left.
    void drain() {
        while (const HashQueue::Job job = queue_.pop()) {
            job();
        }
    }

    HashQueue queue_{4, 2};
    std::vector<std::string> log_;
};

TEST_F(HashQueueTest, FewerFailuresGoFirstThenTheOldest) {
    EXPECT_NE(push("a", "10.0.0.1", 5), 0u);
    EXPECT_NE(push("b", "10.0.0.2", 0), 0u);
    EXPECT_NE(push("c", "10.0.0.3", 5), 0u);
    EXPECT_NE(push("d", "10.0.0.4", 1), 0u);
    drain();
    EXPECT_EQ(log_, (std::vector<std::string>{"hash b", "hash d", "hash a", "hash c"}));
    EXPECT_EQ(queue_.size(), 0u);
    EXPECT_FALSE(queue_.pop());
}

TEST_F(HashQueueTest, WhenFullTheNewestOfTheMostFailuresMakesRoomForFewer) {
    push("a", "10.0.0.1", 3);
    push("b", "10.0.0.2", 3);
    push("c", "10.0.0.3", 1);
    push("d", "10.0.0.4", 2);
    // As many failures as the worst waiting, or more: refused, nothing called.
    EXPECT_EQ(push("e", "10.0.0.5", 3), 0u);
    EXPECT_EQ(push("f", "10.0.0.6", 9), 0u);
    EXPECT_TRUE(log_.empty());
    // Fewer: the newest of those with 3 is refused to make room.
    EXPECT_NE(push("g", "10.0.0.7", 0), 0u);
    EXPECT_EQ(log_, std::vector<std::string>{"refuse b"});
    EXPECT_NE(push("h", "10.0.0.8", 0), 0u);
    EXPECT_NE(push("i", "10.0.0.9", 1), 0u);
    EXPECT_EQ(queue_.size(), 4u);
    drain();
    EXPECT_EQ(log_, (std::vector<std::string>{"refuse b", "refuse a", "refuse d", "hash g",
                                              "hash h", "hash c", "hash i"}));
}

TEST_F(HashQueueTest, OneNetworkHoldsTwoAtMost) {
    EXPECT_NE(push("a", "10.0.0.1", 0), 0u);
    EXPECT_NE(push("b", "10.0.0.1", 0), 0u);
    EXPECT_EQ(push("c", "10.0.0.1", 0), 0u);
    EXPECT_NE(push("d", "10.0.0.2", 0), 0u);
    // Once one of its hashes is taken, the network may queue another.
    queue_.pop()();
    EXPECT_NE(push("e", "10.0.0.1", 0), 0u);
    drain();
    EXPECT_EQ(log_, (std::vector<std::string>{"hash a", "hash b", "hash d", "hash e"}));
}

TEST_F(HashQueueTest, ACancelledHashIsDroppedAndFreesItsPlace) {
    const uint64_t a = push("a", "10.0.0.1", 0);
    const uint64_t b = push("b", "10.0.0.1", 0);
    EXPECT_TRUE(queue_.cancel(a));
    EXPECT_FALSE(queue_.cancel(a));
    EXPECT_NE(push("c", "10.0.0.1", 0), 0u);
    queue_.pop()();
    EXPECT_FALSE(queue_.cancel(b));  // taken already
    push("d", "10.0.0.2", 0);
    queue_.clear();
    EXPECT_EQ(queue_.size(), 0u);
    drain();
    EXPECT_EQ(log_, std::vector<std::string>{"hash b"});
}

}  // namespace
