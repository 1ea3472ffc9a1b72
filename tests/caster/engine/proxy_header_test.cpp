// The load balancer's header (text and binary forms) and the trusted-address list.
#include "caster/engine/ProxyHeader.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <string>

namespace {

std::string V2(unsigned char verCmd, unsigned char family, const std::string& body) {
    std::string h("\r\n\r\n\0\r\nQUIT\n", 12);
    h += char(verCmd);
    h += char(family);
    h += char(body.size() >> 8);
    h += char(body.size() & 0xFF);
    return h + body;
}

std::string V2Tcp4Body() {
    // 192.0.2.7:56324 -> 198.51.100.1:2101
    return std::string("\xC0\x00\x02\x07\xC6\x33\x64\x01\xDC\x04\x08\x35", 12);
}

std::string SourceText(const ProxyHeader& h) {
    char text[INET6_ADDRSTRLEN] = "";
    if (h.m_source.ss_family == AF_INET) {
        auto* a = reinterpret_cast<const sockaddr_in*>(&h.m_source);
        inet_ntop(AF_INET, &a->sin_addr, text, sizeof(text));
        return std::string(text) + ":" + std::to_string(ntohs(a->sin_port));
    }
    auto* a = reinterpret_cast<const sockaddr_in6*>(&h.m_source);
    inet_ntop(AF_INET6, &a->sin6_addr, text, sizeof(text));
    return "[" + std::string(text) + "]:" + std::to_string(ntohs(a->sin6_port));
}

} // namespace

TEST(ProxyHeader, HeadersTable) {
    const std::string tcp6Body = [] {
        std::string b(36, '\0');
        b[0] = char(0x20), b[1] = char(0x01), b[2] = char(0x0d), b[3] = char(0xb8), b[15] = 1; // 2001:db8::1
        b[32] = char(0x01), b[33] = char(0xBB);                                               // port 443
        return b;
    }();
    std::string mapped6Body = tcp6Body;
    mapped6Body.replace(0, 16, std::string("\0\0\0\0\0\0\0\0\0\0\xFF\xFF\xC0\x00\x02\x09", 16)); // ::ffff:192.0.2.9
    const std::string longest6 = "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff";
    struct Case {
        const char* name;
        std::string input;
        ProxyParse want;
        size_t length;      // header length when DONE
        std::string source; // "" when no source
    };
    const std::string v1 = "PROXY TCP4 192.0.2.7 198.51.100.1 56324 2101\r\n";
    const Case cases[] = {
        {"v1 TCP4 with request after it", v1 + "GET / HTTP/1.0\r\n", ProxyParse::DONE, v1.size(), "192.0.2.7:56324"},
        {"v1 TCP6", "PROXY TCP6 2001:db8::1 2001:db8::2 443 2101\r\n", ProxyParse::DONE, 45, "[2001:db8::1]:443"},
        {"v1 TCP6 IPv4-mapped client", "PROXY TCP6 ::ffff:192.0.2.9 ::1 5000 2101\r\n", ProxyParse::DONE, 43,
         "[::ffff:192.0.2.9]:5000"},
        {"v1 TCP6 longest line", "PROXY TCP6 " + longest6 + " " + longest6 + " 65535 65535\r\n", ProxyParse::DONE, 104,
         "[" + longest6 + "]:65535"},
        {"v1 TCP6 with a zone", "PROXY TCP6 fe80::1%eth0 ::1 5000 2101\r\n", ProxyParse::INVALID, 0, ""},
        {"v1 TCP6 bracketed", "PROXY TCP6 [2001:db8::1] ::1 5000 2101\r\n", ProxyParse::INVALID, 0, ""},
        {"v1 IPv4 address as TCP6", "PROXY TCP6 192.0.2.7 ::1 1 2\r\n", ProxyParse::INVALID, 0, ""},
        {"v1 UNKNOWN", "PROXY UNKNOWN whatever follows\r\n", ProxyParse::DONE, 32, ""},
        {"v1 split before its end", v1.substr(0, 20), ProxyParse::INCOMPLETE, 0, ""},
        {"v1 prefix only", "PRO", ProxyParse::INCOMPLETE, 0, ""},
        {"v1 without CR", "PROXY TCP4 192.0.2.7 198.51.100.1 56324 2101\n", ProxyParse::INVALID, 0, ""},
        {"v1 longer than 107 bytes", "PROXY TCP4 " + std::string(120, '1'), ProxyParse::INVALID, 0, ""},
        {"v1 bad address", "PROXY TCP4 192.0.2.999 198.51.100.1 1 2\r\n", ProxyParse::INVALID, 0, ""},
        {"v1 IPv6 address as TCP4", "PROXY TCP4 ::1 ::1 1 2\r\n", ProxyParse::INVALID, 0, ""},
        {"v1 port out of range", "PROXY TCP4 192.0.2.7 198.51.100.1 65536 2\r\n", ProxyParse::INVALID, 0, ""},
        {"v1 port with sign", "PROXY TCP4 192.0.2.7 198.51.100.1 +5 2\r\n", ProxyParse::INVALID, 0, ""},
        {"v1 missing field", "PROXY TCP4 192.0.2.7 198.51.100.1 5\r\n", ProxyParse::INVALID, 0, ""},
        {"v1 doubled blank", "PROXY TCP4  192.0.2.7 198.51.100.1 5 6\r\n", ProxyParse::INVALID, 0, ""},
        {"v1 unknown protocol", "PROXY UDP4 192.0.2.7 198.51.100.1 5 6\r\n", ProxyParse::INVALID, 0, ""},
        {"plain request", "GET /MP1 HTTP/1.0\r\n\r\n", ProxyParse::INVALID, 0, ""},
        {"v2 TCP4", V2(0x21, 0x11, V2Tcp4Body()) + "SOURCE", ProxyParse::DONE, 28, "192.0.2.7:56324"},
        {"v2 TCP6", V2(0x21, 0x21, tcp6Body), ProxyParse::DONE, 52, "[2001:db8::1]:443"},
        {"v2 TCP6 IPv4-mapped client", V2(0x21, 0x21, mapped6Body), ProxyParse::DONE, 52, "[::ffff:192.0.2.9]:443"},
        {"v2 TCP6 body shorter than its addresses", V2(0x21, 0x21, tcp6Body.substr(0, 35)), ProxyParse::INVALID, 0,
         ""},
        {"v2 TCP6 split in its addresses", V2(0x21, 0x21, tcp6Body).substr(0, 40), ProxyParse::INCOMPLETE, 0, ""},
        {"v2 TCP4 with extensions", V2(0x21, 0x11, V2Tcp4Body() + std::string(20, 'x')), ProxyParse::DONE, 48,
         "192.0.2.7:56324"},
        {"v2 LOCAL (health check)", V2(0x20, 0x00, ""), ProxyParse::DONE, 16, ""},
        {"v2 UNSPEC family", V2(0x21, 0x00, "abc"), ProxyParse::DONE, 19, ""},
        {"v2 signature split", V2(0x21, 0x11, V2Tcp4Body()).substr(0, 9), ProxyParse::INCOMPLETE, 0, ""},
        {"v2 body not all there", V2(0x21, 0x11, V2Tcp4Body()).substr(0, 20), ProxyParse::INCOMPLETE, 0, ""},
        {"v2 wrong version", V2(0x11, 0x11, V2Tcp4Body()), ProxyParse::INVALID, 0, ""},
        {"v2 unknown command", V2(0x22, 0x11, V2Tcp4Body()), ProxyParse::INVALID, 0, ""},
        {"v2 body shorter than its addresses", V2(0x21, 0x11, "short"), ProxyParse::INVALID, 0, ""},
        {"v2 body of 64 KiB announced", V2(0x21, 0x11, V2Tcp4Body()).substr(0, 14) + "\xFF\xFF", ProxyParse::INVALID,
         0, ""},
        {"v2 forged signature", std::string("\r\n\r\n\0\r\nQUIX\n", 12) + "!!!!", ProxyParse::INVALID, 0, ""},
    };
    for (const Case& c : cases) {
        ProxyHeader h;
        ProxyParse r = ParseProxyHeader(c.input.data(), c.input.size(), &h);
        EXPECT_EQ(int(r), int(c.want)) << c.name;
        if (r != ProxyParse::DONE || c.want != ProxyParse::DONE) continue;
        EXPECT_EQ(h.m_nLength, c.length) << c.name;
        EXPECT_EQ(h.m_bHasSource, !c.source.empty()) << c.name;
        if (h.m_bHasSource) {
            EXPECT_EQ(SourceText(h), c.source) << c.name;
        }
    }
}

TEST(ProxyHeader, TrustedPrefixes) {
    std::vector<AddressPrefix> list;
    std::string bad;
    ASSERT_TRUE(ParseAddressPrefixes(" 127.0.0.1, 10.0.0.0/8 ,fd00::/8,,", &list, &bad));
    ASSERT_EQ(list.size(), 3u);
    auto in = [&](const char* text) {
        sockaddr_storage s{};
        if (inet_pton(AF_INET, text, &reinterpret_cast<sockaddr_in*>(&s)->sin_addr) == 1)
            s.ss_family = AF_INET;
        else if (inet_pton(AF_INET6, text, &reinterpret_cast<sockaddr_in6*>(&s)->sin6_addr) == 1)
            s.ss_family = AF_INET6;
        return AddressInPrefixes(reinterpret_cast<sockaddr*>(&s), list);
    };
    EXPECT_TRUE(in("127.0.0.1"));
    EXPECT_FALSE(in("127.0.0.2"));
    EXPECT_TRUE(in("10.200.3.4"));
    EXPECT_FALSE(in("11.0.0.1"));
    EXPECT_TRUE(in("::ffff:10.1.2.3")) << "an IPv4-mapped address counts as IPv4";
    EXPECT_TRUE(in("fd12::1"));
    EXPECT_FALSE(in("fe80::1"));

    for (const char* wrong : {"127.0.0.1/33", "10.0.0.0/", "host.example", "10.0.0.0/8x", "::1/129"}) {
        EXPECT_FALSE(ParseAddressPrefixes(wrong, &list, &bad)) << wrong;
        EXPECT_EQ(bad, wrong);
    }
    EXPECT_TRUE(ParseAddressPrefixes("", &list, &bad));
    EXPECT_TRUE(list.empty());
}
