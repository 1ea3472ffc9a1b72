/*
 * Turns socket addresses into what the caster logs and counts by: text, a host-order port, and a
 * PeerKey holding an IPv4 address or an IPv6 /64 prefix. Every function that reads a sockaddr
 * treats an IPv4-mapped IPv6 address as the IPv4 it carries. A peer therefore gets the same key
 * and text whether or not UnmapPeerAddress ran first. PeerKeyText shows keys, and PeerKeyHash lets
 * them index hash tables.
 */
#include "PeerAddress.h"

#include <arpa/inet.h>

#include <cstdio>
#include <cstring>

// The four bytes are copied as given, so the argument must already be in network order to equal a
// key made by PeerKeyOf; bytes 4 to 7 stay zero.
PeerKey PeerKey::V4(uint32_t networkOrder) {
    PeerKey k;
    k.m_nFamily = 4;
    memcpy(k.m_bytes, &networkOrder, 4);
    return k;
}

size_t PeerKeyHash::operator()(const PeerKey& k) const noexcept {
    uint64_t v = 0;
    // All eight bytes are read at once; for IPv4 keys the last four are the zeros of the default
    // member initializer.
    memcpy(&v, k.m_bytes, sizeof(v));
    // Mix so that IPv4 keys (upper bytes zero) and prefixes sharing their first bytes spread.
    v ^= uint64_t(k.m_nFamily) << 56;
    // Multiplying by an odd constant and folding the high bits down spreads small differences into
    // the low bits that hash tables index by.
    v *= 0x9E3779B97F4A7C15ull;
    return size_t(v ^ (v >> 29));
}

void UnmapPeerAddress(sockaddr_storage* addr) {
    if (addr->ss_family != AF_INET6) return;
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(addr);
    if (!IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr)) return;
    sockaddr_in in4{};
    in4.sin_family = AF_INET;
    in4.sin_port = in6->sin6_port;
    // Bytes 12 to 15 of a mapped address hold the IPv4 address, already in network order.
    memcpy(&in4.sin_addr, in6->sin6_addr.s6_addr + 12, 4);
    *addr = {};
    // The whole storage is cleared before the copy, so no byte of the larger IPv6 form is left
    // past the sockaddr_in.
    memcpy(addr, &in4, sizeof(in4));
}

PeerKey PeerKeyOf(const sockaddr* addr) {
    PeerKey k;
    if (addr->sa_family == AF_INET) {
        k.m_nFamily = 4;
        memcpy(k.m_bytes, &reinterpret_cast<const sockaddr_in*>(addr)->sin_addr, 4);
    } else if (addr->sa_family == AF_INET6) {
        const in6_addr& a = reinterpret_cast<const sockaddr_in6*>(addr)->sin6_addr;
        if (IN6_IS_ADDR_V4MAPPED(&a)) {
            k.m_nFamily = 4;
            memcpy(k.m_bytes, a.s6_addr + 12, 4);
        } else {
            k.m_nFamily = 6;
            memcpy(k.m_bytes, a.s6_addr, 8);
        }
    }
    // An address of any other family leaves family 0 and zero bytes, so all such addresses share
    // one key.
    return k;
}

std::string PeerKeyText(const PeerKey& key) {
    char text[PEER_TEXT_LEN] = "0.0.0.0";
    if (key.m_nFamily == 4) {
        inet_ntop(AF_INET, key.m_bytes, text, sizeof(text));
    } else if (key.m_nFamily == 6) {
        in6_addr a{};
        // The prefix is widened back to a full address with zero host bits, so prefix 2001:db8:1:2
        // prints as "2001:db8:1:2::" before "/64" is added.
        memcpy(a.s6_addr, key.m_bytes, 8);
        inet_ntop(AF_INET6, &a, text, sizeof(text));
        return std::string(text) + "/64";
    }
    return text;
}

void PeerAddressText(const sockaddr* addr, char* text, size_t size) {
    if (size == 0) return;
    const char* result = nullptr;
    if (addr->sa_family == AF_INET) {
        result = inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(addr)->sin_addr, text, socklen_t(size));
    } else if (addr->sa_family == AF_INET6) {
        const in6_addr& a = reinterpret_cast<const sockaddr_in6*>(addr)->sin6_addr;
        result = IN6_IS_ADDR_V4MAPPED(&a) ? inet_ntop(AF_INET, a.s6_addr + 12, text, socklen_t(size))
                                          : inet_ntop(AF_INET6, &a, text, socklen_t(size));
    }
    if (!result) snprintf(text, size, "0.0.0.0");
}

int PeerPort(const sockaddr* addr) {
    if (addr->sa_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in*>(addr)->sin_port);
    if (addr->sa_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6*>(addr)->sin6_port);
    return 0;
}
