// The login back-off on its own clock: per (address, user name), with a ceiling per address for
// one address failing many names.
#include "caster/ntrip/CLoginGuard.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <string>

namespace {

const PeerKey kAddr = PeerKey::V4(0x0600007f); // 127.0.0.6 in network order
const PeerKey kOther = PeerKey::V4(0x0700007f);
constexpr uint64_t kT0 = 5000000;

// Fails user from addr n times at now.
void Fail(CLoginGuard& g, const PeerKey& addr, const std::string& user, int n, uint64_t now) {
    for (int i = 0; i < n; ++i)
        g.Failed(addr, user, now);
}

TEST(LoginGuardTest, BackOffIsPerAddressAndName) {
    CLoginGuard g;
    std::string summary;
    Fail(g, kAddr, "alice", CLoginGuard::kFreeFailures - 1, kT0);
    EXPECT_FALSE(g.Blocked(kAddr, "alice", kT0, &summary));
    EXPECT_FALSE(g.IsBlocked(kAddr, kT0));
    g.Failed(kAddr, "alice", kT0);

    // The guessed name is refused unchecked, whatever its case, and the address logs quietly...
    EXPECT_TRUE(g.Blocked(kAddr, "ALICE", kT0 + 1, &summary));
    EXPECT_EQ(summary.rfind("Login back-off for 127.0.0.6: user ALICE, 1 attempts refused unchecked", 0), 0u)
        << summary;
    EXPECT_TRUE(g.IsBlocked(kAddr, kT0 + 1));
    // ...one summary a minute...
    summary.clear();
    EXPECT_TRUE(g.Blocked(kAddr, "alice", kT0 + 2, &summary));
    EXPECT_TRUE(summary.empty()) << summary;
    // ...while another name from the same address, and the same name from another address, are
    // checked as usual.
    EXPECT_FALSE(g.Blocked(kAddr, "bob", kT0 + 2, &summary));
    EXPECT_FALSE(g.Blocked(kOther, "alice", kT0 + 2, &summary));
    EXPECT_FALSE(g.IsBlocked(kOther, kT0 + 2));

    // Each attempt while blocked doubles the back-off, counted from that attempt.
    uint64_t t = kT0 + 3;
    EXPECT_TRUE(g.Blocked(kAddr, "alice", t, &summary)); // until t + 8 s
    t += 7999;
    EXPECT_TRUE(g.Blocked(kAddr, "alice", t, &summary)); // until t + 16 s
    t += 15999;
    EXPECT_TRUE(g.Blocked(kAddr, "alice", t, &summary)); // until t + 32 s
    t += 32000;
    EXPECT_FALSE(g.Blocked(kAddr, "alice", t, &summary));
    EXPECT_FALSE(g.IsBlocked(kAddr, t));
    // Once the back-off and its minute are over, the name starts afresh.
    t += CLoginGuard::kWindowMs;
    g.Failed(kAddr, "alice", t);
    EXPECT_FALSE(g.Blocked(kAddr, "alice", t, &summary));
}

TEST(LoginGuardTest, OneAddressFailingManyNamesIsBackedOffForEveryName) {
    struct Case {
        const char* name;
        int names;
        bool blocked;
    };
    const Case cases[] = {
        {"at the ceiling", CLoginGuard::kMaxNamesPerWindow, false},
        {"one name more", CLoginGuard::kMaxNamesPerWindow + 1, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CLoginGuard g;
        std::string summary;
        // Each name fails twice: only distinct names count towards the ceiling.
        for (int i = 0; i < c.names; ++i)
            Fail(g, kAddr, "user" + std::to_string(i), 2, kT0 + uint64_t(i));
        const uint64_t now = kT0 + uint64_t(c.names);
        EXPECT_EQ(g.Blocked(kAddr, "carol", now, &summary), c.blocked);
        EXPECT_EQ(g.IsBlocked(kAddr, now), c.blocked);
        if (c.blocked) {
            EXPECT_NE(summary.find("failed logins for more than 50 user names or 100 logins a minute"),
                      std::string::npos)
                << summary;
        }
        EXPECT_FALSE(g.Blocked(kOther, "carol", now, &summary));
    }
}

TEST(LoginGuardTest, OneAddressFailingManyLoginsIsBackedOff) {
    // Names change every 9 failures, so no name and fewer than 50 names reach their limits:
    // the address's count of refused logins does.
    struct Case {
        const char* name;
        int failures;
        bool blocked;
    };
    const Case cases[] = {
        {"at the ceiling", CLoginGuard::kMaxAddressFailures, false},
        {"one login more", CLoginGuard::kMaxAddressFailures + 1, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CLoginGuard g;
        std::string summary;
        for (int i = 0; i < c.failures; ++i)
            g.Failed(kAddr, "n" + std::to_string(i / 9), kT0 + uint64_t(i));
        const uint64_t now = kT0 + uint64_t(c.failures);
        EXPECT_EQ(g.Blocked(kAddr, "carol", now, &summary), c.blocked);
        EXPECT_FALSE(g.Blocked(kOther, "carol", now, &summary));
    }
}

TEST(LoginGuardTest, NamesAreSpreadOverMinutesBelowTheCeiling) {
    // 40 names a minute for three minutes stay below the ceiling of 50 a minute.
    CLoginGuard g;
    std::string summary;
    for (int minute = 0; minute < 3; ++minute)
        for (int i = 0; i < 40; ++i)
            g.Failed(kAddr, "m" + std::to_string(minute) + "u" + std::to_string(i),
                     kT0 + uint64_t(minute) * CLoginGuard::kWindowMs + uint64_t(i));
    EXPECT_FALSE(g.Blocked(kAddr, "carol", kT0 + 3 * CLoginGuard::kWindowMs, &summary));
}

} // namespace

// An IPv6 host may use any address of its /64: guesses from all of them count together, and a
// neighbouring /64 is checked as usual. The summary names the prefix.
TEST(LoginGuardTest, Ipv6Slash64IsOneAddress) {
    auto key = [](const char* text) {
        sockaddr_in6 a{};
        a.sin6_family = AF_INET6;
        EXPECT_EQ(inet_pton(AF_INET6, text, &a.sin6_addr), 1) << text;
        return PeerKeyOf(reinterpret_cast<const sockaddr*>(&a));
    };
    CLoginGuard g;
    std::string summary;
    for (int i = 0; i < CLoginGuard::kFreeFailures; ++i)
        g.Failed(key(("2001:db8:5:6::" + std::to_string(i + 1)).c_str()), "alice", kT0);
    EXPECT_TRUE(g.Blocked(key("2001:db8:5:6:ffff::77"), "alice", kT0 + 1, &summary));
    EXPECT_EQ(summary.rfind("Login back-off for 2001:db8:5:6::/64: user alice,", 0), 0u) << summary;
    EXPECT_TRUE(g.IsBlocked(key("2001:db8:5:6::1234"), kT0 + 1));
    EXPECT_FALSE(g.Blocked(key("2001:db8:5:7::1"), "alice", kT0 + 1, &summary));
    EXPECT_FALSE(g.IsBlocked(key("2001:db8:5:7::1"), kT0 + 1));
}
