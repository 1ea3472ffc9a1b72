// How a peer's address is shown and keyed: mapped IPv4 is plain IPv4 everywhere, and an IPv6
// /64 is one address for the per-address rules.
#include "caster/base/PeerAddress.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <string>
#include <unordered_set>

namespace {

// Builds a socket address from text, trying IPv4 first and then IPv6; text that parses as neither
// leaves the storage all zero, with family 0.
sockaddr_storage Addr(const char* text, int port = 2101) {
    sockaddr_storage s{};
    if (inet_pton(AF_INET, text, &reinterpret_cast<sockaddr_in*>(&s)->sin_addr) == 1) {
        s.ss_family = AF_INET;
        reinterpret_cast<sockaddr_in*>(&s)->sin_port = htons(uint16_t(port));
    } else if (inet_pton(AF_INET6, text, &reinterpret_cast<sockaddr_in6*>(&s)->sin6_addr) == 1) {
        s.ss_family = AF_INET6;
        reinterpret_cast<sockaddr_in6*>(&s)->sin6_port = htons(uint16_t(port));
    }
    return s;
}

// Formats through PeerAddressText into a PEER_TEXT_LEN buffer, the size that the longest IPv6 case
// below must fit.
std::string Text(const sockaddr_storage& s) {
    char text[PEER_TEXT_LEN];
    PeerAddressText(reinterpret_cast<const sockaddr*>(&s), text, sizeof(text));
    return text;
}

} // namespace

TEST(PeerAddress, TextPortAndUnmapping) {
    struct Case {
        const char* in;
        const char* text;   // shown, before and after unmapping
        int familyAfter;    // after UnmapPeerAddress
    } cases[] = {
        {"192.0.2.7", "192.0.2.7", AF_INET},
        {"::ffff:192.0.2.7", "192.0.2.7", AF_INET},
        {"::1", "::1", AF_INET6},
        {"2001:db8:1:2:3:4:5:6", "2001:db8:1:2:3:4:5:6", AF_INET6},
        // The longest text form fits the record's field.
        {"ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", AF_INET6},
        {"::192.0.2.7", "::192.0.2.7", AF_INET6}, // IPv4-compatible, not mapped: stays IPv6
    };
    for (const Case& c : cases) {
        sockaddr_storage s = Addr(c.in, 40000);
        EXPECT_EQ(Text(s), c.text) << c.in;
        // Unmapping turns ::ffff:a.b.c.d into AF_INET and leaves every other IPv6 form alone,
        // while the shown text stays the same before and after.
        UnmapPeerAddress(&s);
        EXPECT_EQ(s.ss_family, c.familyAfter) << c.in;
        EXPECT_EQ(Text(s), c.text) << c.in;
        EXPECT_EQ(PeerPort(reinterpret_cast<const sockaddr*>(&s)), 40000) << c.in;
        // Addr's default port 2101 differs from 40000, so equal keys show the port is left out.
        // Comparing the unmapped address with a freshly built mapped one shows the mapping is left
        // out too.
        EXPECT_EQ(PeerKeyOf(s), PeerKeyOf(Addr(c.in))) << "the key ignores the port and the mapping: " << c.in;
    }
    sockaddr_storage none{};
    none.ss_family = AF_UNIX;
    EXPECT_EQ(Text(none), "0.0.0.0");
    EXPECT_EQ(PeerPort(reinterpret_cast<const sockaddr*>(&none)), 0);
}

TEST(PeerAddress, KeyIsTheIpv4AddressOrTheIpv6Slash64) {
    struct Case {
        const char* a;
        const char* b;
        bool same;
    } cases[] = {
        {"2001:db8:1:2::1", "2001:db8:1:2:ffff:ffff:ffff:ffff", true}, // one /64
        {"2001:db8:1:2::1", "2001:db8:1:3::1", false},                 // the next /64
        {"2001:db8:1:2::1", "2001:db9:1:2::1", false},
        {"192.0.2.7", "::ffff:192.0.2.7", true},
        {"192.0.2.7", "192.0.2.8", false},
        // An IPv4 address and an IPv6 prefix that starts with the same bytes stay apart.
        {"192.0.2.7", "c000:207::", false},
        {"::1", "::2", true},
    };
    for (const Case& c : cases) {
        const PeerKey a = PeerKeyOf(Addr(c.a)), b = PeerKeyOf(Addr(c.b));
        EXPECT_EQ(a == b, c.same) << c.a << " " << c.b;
        if (c.same) {
            EXPECT_EQ(PeerKeyHash{}(a), PeerKeyHash{}(b)) << c.a << " " << c.b;
        }
    }
    EXPECT_EQ(PeerKeyText(PeerKeyOf(Addr("2001:db8:1:2:aaaa::1"))), "2001:db8:1:2::/64");
    EXPECT_EQ(PeerKeyText(PeerKeyOf(Addr("::ffff:10.1.2.3"))), "10.1.2.3");
    // The IPv4 key holds the address in network byte order, hence htonl on 0x7f000006 for
    // 127.0.0.6.
    EXPECT_EQ(PeerKeyOf(Addr("127.0.0.6")), PeerKey::V4(htonl(0x7f000006)));

    std::unordered_set<PeerKey, PeerKeyHash> keys;
    // Each i gives its own /64, 2001:db8:0:i::/64, with two hosts in it, ::5 and ::6. The 512
    // inserts must therefore collapse to 256 distinct keys, which also exercises PeerKeyHash with
    // equal keys.
    for (int i = 0; i < 256; ++i) {
        keys.insert(PeerKeyOf(Addr(("2001:db8:0:" + std::to_string(i) + "::5").c_str())));
        keys.insert(PeerKeyOf(Addr(("2001:db8:0:" + std::to_string(i) + "::6").c_str())));
    }
    EXPECT_EQ(keys.size(), 256u);
}
