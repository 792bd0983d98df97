// Request checks against a real users file: which Authorization values pass, what each costs in
// password hashes, the cache of verified credentials and the penalty of failing addresses, on a
// clock turned by hand.
#include "hub/auth.h"

#include <gtest/gtest.h>

#include <memory>

#include "hub/base64.h"
#include "hub/routing.h"
#include "tests/support/loopback.h"

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr ScryptCost kCheap{16, 1, 1};  // hashes in microseconds, for tests only

std::string basic(const std::string& credentials) {
    return "Basic " + encodebase64(credentials);
}

// A users file of alice ("secret") and bob ("pass:word"), loaded, and an authenticator on a
// clock that moves only when told.
class AuthTest : public testing::Test {
  protected:
    void SetUp() override {
        const std::string path = dir_.path() + "/users";
        ASSERT_EQ(adduser(path, "alice", "secret", kCheap), 0);
        ASSERT_EQ(adduser(path, "bob", "pass:word", kCheap), 0);
        ASSERT_EQ(UserTable::load(path, &users_), 0);
        auth_ = std::make_unique<Authenticator>(&users_, [this] { return now_; });
    }

    // Fails `peer` `count` times with a wrong password, each one hashed: the clock is moved past
    // each penalty first.
    void fail(const std::string& peer, int count) {
        for (int i = 0; i < count; ++i) {
            now_ += auth_->penalty(peer);
            ASSERT_FALSE(auth_->allow(basic("alice:wrong"), peer));
        }
    }

    TempDir dir_;
    UserTable users_;
    Authenticator::Clock::time_point now_{};
    std::unique_ptr<Authenticator> auth_;
};

TEST_F(AuthTest, DecidesEachAuthorizationValueAndHashesOnlyWellFormedOnes) {
    struct Case {
        std::string authorization;
        bool allowed;
        unsigned long hashes;  // an unknown name is hashed too, against a stand-in entry
    };
    const std::vector<Case> cases = {
        {basic("alice:secret"), true, 1},
        {"basic " + encodebase64("alice:secret"), true, 1},
        {"BASIC   " + encodebase64("alice:secret"), true, 1},
        {basic("bob:pass:word"), true, 1},
        {basic("alice:wrong"), false, 1},
        {basic("alice:secret "), false, 1},
        {basic("Alice:secret"), false, 1},
        {basic("carol:secret"), false, 1},
        {"", false, 0},
        {"Basic", false, 0},
        {"Basic ", false, 0},
        {"Bearer " + encodebase64("alice:secret"), false, 0},
        {"Basicx" + encodebase64("alice:secret"), false, 0},
        {" Basic " + encodebase64("alice:secret"), false, 0},
        {"Basic " + encodebase64("alice:secret") + " ", false, 0},
        {"Basic " + encodebase64("alice:secret") + "x", false, 0},
        {"Basic !!!!" + encodebase64("alice:secret"), false, 0},
        {"Basic YWxpY2U6c2VjcmV0", true, 1},
        {"Basic YWxpY2U6c2VjcmV", false, 0},
        {basic("alicesecret"), false, 0},
        {basic(":secret"), false, 0},
        {basic("alice:"), false, 0},
        {basic(":"), false, 0},
        {basic("alice:" + std::string(5000, 's')), false, 0},
        {"Basic " + std::string(1 << 20, 'A'), false, 0},
    };
    for (const Case& c : cases) {
        Authenticator auth(&users_);
        EXPECT_TRUE(auth.required());
        EXPECT_EQ(auth.allow(c.authorization, "127.0.0.1"), c.allowed)
            << c.authorization.substr(0, 80);
        EXPECT_EQ(auth.hashes(), c.hashes) << c.authorization.substr(0, 80);
    }
}

// With a users file the credentials are asked for before anything else is decided: a refused
// method, a missing path, a full hub or a missing picture says nothing to a stranger.
TEST_F(AuthTest, EveryRouteAsksForCredentialsFirst) {
    struct Case {
        const char* method;
        const char* target;
        bool upgrade;
        int viewers;  // of at most 1
        bool havepicture;
        RouteKind kind;  // with the right credentials
    };
    const std::vector<Case> cases = {
        {"GET", "/", false, 0, true, RouteKind::kAsset},
        {"GET", "/snapshot.jpg", false, 0, true, RouteKind::kSnapshot},
        {"GET", "/snapshot.jpg", false, 0, false, RouteKind::kNoPicture},
        {"GET", "/stream.mjpg", false, 0, true, RouteKind::kStream},
        {"GET", "/stream.mjpg", false, 1, true, RouteKind::kBusy},
        {"GET", "/ws", true, 0, true, RouteKind::kWebSocket},
        {"GET", "/ws", false, 0, true, RouteKind::kUpgradeRequired},
        {"GET", "/stats.json", false, 0, true, RouteKind::kStats},
        {"GET", "/metrics", false, 0, true, RouteKind::kMetrics},
        {"GET", "/missing", false, 0, true, RouteKind::kNotFound},
        {"POST", "/snapshot.jpg", false, 0, true, RouteKind::kNotAllowed},
    };
    int address = 0;
    for (const Case& c : cases) {
        HubLimits limits;
        limits.viewers = c.viewers;
        limits.maxviewers = 1;
        limits.cameras = {{"camera", true, c.havepicture}};
        for (const std::string& authorization :
             {std::string(), basic("alice:wrong"), basic("alice:secret")}) {
            RequestFacts facts;
            facts.method = c.method;
            facts.target = c.target;
            facts.websocketupgrade = c.upgrade;
            facts.authorization = authorization;
            const std::string peer = "10.2.0." + std::to_string(++address);
            const RouteKind expected =
                authorization == basic("alice:secret") ? c.kind : RouteKind::kUnauthorized;
            EXPECT_EQ(routerequest(facts, limits, *auth_, peer).kind, expected)
                << c.method << " " << c.target << " " << authorization;
        }
    }
}

// What needshash() says before and after allow() has remembered or held back, changing nothing.
TEST_F(AuthTest, NeedsAHashOnlyForWellFormedCredentialsNotYetDecided) {
    const std::string good = basic("alice:secret"), peer = "192.0.2.7";
    EXPECT_FALSE(auth_->needshash("", peer));
    EXPECT_FALSE(auth_->needshash("Basic !!!!", peer));
    EXPECT_TRUE(auth_->needshash(basic("alice:wrong"), peer));
    EXPECT_TRUE(auth_->needshash(good, peer));
    EXPECT_EQ(auth_->hashes(), 0u);
    EXPECT_EQ(auth_->penalty(peer), milliseconds(0));
    EXPECT_TRUE(auth_->allow(good, peer));
    EXPECT_FALSE(auth_->needshash(good, "192.0.2.8"));  // remembered
    fail(peer, kFreeFailures + 1);
    EXPECT_FALSE(auth_->needshash(basic("bob:pass:word"), peer));  // held back
    EXPECT_TRUE(auth_->needshash(basic("bob:pass:word"), "192.0.2.8"));
    Authenticator open(nullptr);
    EXPECT_FALSE(open.needshash(good, peer));
}

// A request waiting for its hash counts as a failure already: an address cannot queue more
// hashes than its free failures while its first ones wait, and only a right password clears it.
TEST_F(AuthTest, AHashWaitingCountsAsAFailureUntilItPasses) {
    const std::string peer = "192.0.2.7", wrong = basic("alice:wrong");
    for (unsigned i = 0; i <= kFreeFailures; ++i) {
        ASSERT_TRUE(auth_->needshash(wrong, peer)) << i;
        EXPECT_EQ(auth_->beginhash(peer), i);  // the rank of its hash: the failures before
    }
    EXPECT_EQ(auth_->hashes(), 0u);
    EXPECT_FALSE(auth_->needshash(wrong, peer));  // held back before any hash is made
    EXPECT_FALSE(auth_->finishhash(wrong, peer));
    EXPECT_EQ(auth_->penalty(peer), kFirstPenalty);  // the wrong one was counted once
    EXPECT_TRUE(auth_->finishhash(basic("alice:secret"), peer));
    EXPECT_EQ(auth_->penalty(peer), milliseconds(0));
    EXPECT_EQ(auth_->beginhash(peer), 0u);
    EXPECT_FALSE(auth_->needshash(basic("alice:secret"), peer));  // remembered
    EXPECT_EQ(auth_->hashes(), 2u);
}

TEST(Authenticator, WithoutUsersAllowsEverythingUnhashed) {
    Authenticator auth(nullptr);
    EXPECT_FALSE(auth.required());
    EXPECT_TRUE(auth.allow("", "127.0.0.1"));
    EXPECT_TRUE(auth.allow("Basic !!!!", "127.0.0.1"));
    EXPECT_EQ(auth.penalty("127.0.0.1"), milliseconds(0));
    EXPECT_EQ(auth.hashes(), 0u);
}

TEST_F(AuthTest, RemembersVerifiedCredentialsForAFewMinutesAcrossAddresses) {
    const std::string good = basic("alice:secret");
    EXPECT_TRUE(auth_->allow(good, "10.0.0.1"));
    EXPECT_TRUE(auth_->allow(good, "10.0.0.1"));
    EXPECT_TRUE(auth_->allow(good, "10.0.0.2"));
    now_ += kVerifiedLifetime - seconds(1);
    EXPECT_TRUE(auth_->allow(good, "10.0.0.1"));
    EXPECT_EQ(auth_->hashes(), 1u);
    now_ += seconds(1);
    EXPECT_TRUE(auth_->allow(good, "10.0.0.1"));
    EXPECT_EQ(auth_->hashes(), 2u);
    // Refusals are not remembered: each is hashed again.
    EXPECT_FALSE(auth_->allow(basic("alice:wrong"), "10.0.0.1"));
    EXPECT_FALSE(auth_->allow(basic("alice:wrong"), "10.0.0.1"));
    EXPECT_EQ(auth_->hashes(), 4u);
}

TEST_F(AuthTest, RemembersABoundedNumberOfCredentials) {
    // Values that differ only in their spaces are distinct headers, each remembered apart.
    const std::string good = basic("alice:secret");
    EXPECT_TRUE(auth_->allow(good, "10.0.0.1"));
    const std::string encoded = encodebase64("alice:secret");
    for (size_t i = 2; i <= kMaxVerified + 1; ++i) {
        now_ += milliseconds(1);
        const std::string padded = "Basic" + std::string(i, ' ') + encoded;
        ASSERT_TRUE(auth_->allow(padded, "10.0.0.1"));
    }
    EXPECT_EQ(auth_->hashes(), kMaxVerified + 1);
    // The first one, whose expiry was nearest, made room for the last.
    EXPECT_TRUE(auth_->allow(good, "10.0.0.1"));
    EXPECT_EQ(auth_->hashes(), kMaxVerified + 2);
}

TEST_F(AuthTest, PenaltyGrowsWithFailuresThenIsForgotten) {
    const std::string peer = "192.0.2.7";
    const std::vector<milliseconds> expected = {
        milliseconds(0),    milliseconds(0),    milliseconds(0),    milliseconds(0),
        milliseconds(250),  milliseconds(500),  milliseconds(1000), milliseconds(2000),
        milliseconds(4000), milliseconds(4000), milliseconds(4000)};
    for (size_t failures = 0; failures < expected.size(); ++failures) {
        EXPECT_EQ(auth_->penalty(peer), expected[failures]) << failures << " failures";
        fail(peer, 1);
    }
    EXPECT_EQ(auth_->penalty("192.0.2.8"), milliseconds(0));  // others are not held back
    now_ += kFailureMemory - milliseconds(1);
    EXPECT_EQ(auth_->penalty(peer), milliseconds(4000));
    now_ += milliseconds(1);
    EXPECT_EQ(auth_->penalty(peer), milliseconds(0));
}

TEST_F(AuthTest, RefusesUnhashedWhileAnAddressIsHeldBack) {
    const std::string peer = "192.0.2.7", good = basic("alice:secret");
    fail(peer, kFreeFailures + 1);
    const unsigned long hashes = auth_->hashes();
    // A flood of guesses, the right one among them, costs nothing until the penalty has passed.
    for (int i = 0; i < 100; ++i) {
        EXPECT_FALSE(auth_->allow(basic("alice:guess" + std::to_string(i)), peer));
    }
    now_ += kFirstPenalty - milliseconds(1);
    EXPECT_FALSE(auth_->allow(good, peer));
    EXPECT_EQ(auth_->hashes(), hashes);
    EXPECT_EQ(auth_->penalty(peer), kFirstPenalty);  // the unhashed refusals did not add to it
    // Another address is served meanwhile, and credentials it verified pass from the held one.
    EXPECT_TRUE(auth_->allow(good, "192.0.2.8"));
    EXPECT_TRUE(auth_->allow(good, peer));
    // Once the penalty has passed, the right password is hashed, passes and clears the record.
    now_ += milliseconds(1);
    EXPECT_TRUE(auth_->allow(basic("bob:pass:word"), peer));
    EXPECT_EQ(auth_->penalty(peer), milliseconds(0));
}

TEST_F(AuthTest, MalformedCredentialsCountAsFailuresButAbsentOnesDoNot) {
    const std::string peer = "192.0.2.7";
    for (unsigned i = 0; i <= kFreeFailures; ++i) {
        EXPECT_FALSE(auth_->allow("", peer));
    }
    EXPECT_EQ(auth_->penalty(peer), milliseconds(0));
    for (unsigned i = 0; i <= kFreeFailures; ++i) {
        EXPECT_FALSE(auth_->allow("Basic !!!!", peer));
    }
    EXPECT_EQ(auth_->penalty(peer), kFirstPenalty);
    EXPECT_EQ(auth_->hashes(), 0u);
}

TEST(FailingNetwork, CountsAnIpv6HostByItsNetworkAndAMappedIpv4AddressAsItself) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"192.0.2.7", "192.0.2.7"},
        {"::ffff:192.0.2.7", "192.0.2.7"},
        {"::ffff:c000:207", "192.0.2.7"},
        {"2001:db8:1:2:3:4:5:6", "2001:db8:1:2::/64"},
        {"2001:db8:1:2::ffff", "2001:db8:1:2::/64"},
        {"2001:db8:1:3::1", "2001:db8:1:3::/64"},
        {"::1", "::/64"},
        {"fe80::1%lo", "fe80::/64"},
        {"unknown", "unknown"},
        {"", ""},
    };
    for (const auto& [peer, network] : cases) {
        EXPECT_EQ(failingnetwork(peer), network) << peer;
    }
}

TEST_F(AuthTest, AddressesOfOneNetworkShareTheirFailures) {
    for (unsigned i = 0; i <= kFreeFailures; ++i) {
        fail("2001:db8:1:2::" + std::to_string(i + 1), 1);
    }
    EXPECT_EQ(auth_->penalty("2001:db8:1:2:ffff::1"), kFirstPenalty);
    EXPECT_EQ(auth_->penalty("2001:db8:1:3::1"), milliseconds(0));
    fail("::ffff:198.51.100.9", kFreeFailures + 1);
    EXPECT_EQ(auth_->penalty("198.51.100.9"), kFirstPenalty);
    EXPECT_EQ(auth_->penalty("198.51.100.10"), milliseconds(0));
}

TEST_F(AuthTest, RemembersABoundedNumberOfFailingAddresses) {
    fail("198.51.100.1", kFreeFailures + 1);
    for (size_t i = 0; i + 1 < kMaxFailingPeers; ++i) {
        now_ += milliseconds(1);
        fail("10.1." + std::to_string(i / 256) + "." + std::to_string(i % 256), 1);
    }
    EXPECT_EQ(auth_->penalty("198.51.100.1"), kFirstPenalty);
    // One address more: the stalest is forgotten, the others kept.
    fail("203.0.113.1", 1);
    EXPECT_EQ(auth_->penalty("198.51.100.1"), milliseconds(0));
    fail("10.1.0.0", kFreeFailures);
    EXPECT_EQ(auth_->penalty("10.1.0.0"), kFirstPenalty);
}

}  // namespace
