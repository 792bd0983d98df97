// Which waiting connection makes room for one more: the newest of the network that holds the
// most, so that one address's flood does not push out another's slow client.
#include "hub/waiting.h"

#include <gtest/gtest.h>

namespace {

// Adds connections named by `network` + their order, the evicted ones appended to *evicted.
class WaitingTest : public testing::Test {
  protected:
    uint64_t add(const std::string& network) {
        return waiting_.add(network, network + "#" + std::to_string(++added_), &evicted_);
    }

    WaitingConnections<std::string> waiting_{4};
    std::vector<std::string> evicted_;
    int added_ = 0;
};

TEST_F(WaitingTest, AFloodingAddressLosesItsNewestAndTheSlowClientStays) {
    add("127.0.0.3");  // the slow client, first and oldest
    for (int i = 0; i < 10; ++i) {
        add("127.0.0.2");
    }
    EXPECT_EQ(waiting_.size(), 4u);
    // Each flood connection past the room evicted the flood's newest before it.
    EXPECT_EQ(evicted_,
              (std::vector<std::string>{"127.0.0.2#4", "127.0.0.2#5", "127.0.0.2#6", "127.0.0.2#7",
                                        "127.0.0.2#8", "127.0.0.2#9", "127.0.0.2#10"}));
    // Another newcomer also takes the flood's place, not the slow client's.
    add("127.0.0.4");
    EXPECT_EQ(evicted_.back(), "127.0.0.2#11");
    EXPECT_EQ(waiting_.takeall(), (std::vector<std::string>{"127.0.0.3#1", "127.0.0.2#2",
                                                            "127.0.0.2#3", "127.0.0.4#12"}));
    EXPECT_EQ(waiting_.size(), 0u);
}

TEST_F(WaitingTest, WithOneConnectionEachTheLongestWaitingGoes) {
    const std::vector<std::string> networks = {"10.0.0.1", "10.0.0.2", "10.0.0.3",
                                               "10.0.0.4", "10.0.0.5", "10.0.0.6"};
    for (const std::string& network : networks) {
        add(network);
    }
    EXPECT_EQ(evicted_, (std::vector<std::string>{"10.0.0.1#1", "10.0.0.2#2"}));
    // Of networks holding as many, the one whose oldest waited longest loses its newest.
    evicted_.clear();
    add("10.0.0.3");  // 10.0.0.3 would then hold two
    EXPECT_EQ(evicted_, std::vector<std::string>{"10.0.0.3#3"});
}

// A refusal held back for its penalty is answered with nothing lost when closed: it goes first,
// newest first, whatever the networks hold.
TEST_F(WaitingTest, RefusalsHeldBackGoFirst) {
    const uint64_t held = add("10.0.0.1");
    add("10.0.0.2");
    add("10.0.0.2");
    const uint64_t newer = add("10.0.0.3");
    waiting_.hold(held);
    waiting_.hold(newer);
    add("10.0.0.2");
    add("10.0.0.2");
    add("10.0.0.2");
    EXPECT_EQ(evicted_, (std::vector<std::string>{"10.0.0.3#4", "10.0.0.1#1", "10.0.0.2#6"}));
}

TEST_F(WaitingTest, RemovedConnectionsFreeTheirPlace) {
    const uint64_t first = add("10.0.0.1");
    add("10.0.0.1");
    add("10.0.0.2");
    add("10.0.0.2");
    waiting_.remove(first);
    waiting_.remove(first);  // twice is harmless
    add("10.0.0.3");
    EXPECT_TRUE(evicted_.empty());
    EXPECT_EQ(waiting_.size(), 4u);
}

}  // namespace
