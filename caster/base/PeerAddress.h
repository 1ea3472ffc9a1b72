// A peer's address as the caster shows and counts it.
//
// IPv4 and IPv6 clients arrive on one listener; an IPv4 client there appears as an IPv4-mapped
// IPv6 address (::ffff:a.b.c.d). UnmapPeerAddress turns that back into plain IPv4 as soon as
// the address is taken, so text, keys and prefix tests only ever see the plain form.
//
// Per-address rules (caps, login back-off) key a peer by PeerKey: an IPv4 address, or the /64
// prefix of an IPv6 one. A subscriber line or host is normally given a whole /64 and may pick
// any address inside it, so every address of a /64 counts as one.
#ifndef CORVANE_CASTER_BASE_PEERADDRESS_H
#define CORVANE_CASTER_BASE_PEERADDRESS_H

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <string>

struct PeerKey {
    uint8_t m_nFamily = 0;   // 4, 6, or 0 for an address of no other family
    uint8_t m_bytes[8] = {}; // IPv4: the 4 address bytes (network order); IPv6: the /64 prefix
    bool operator==(const PeerKey&) const = default;

    static PeerKey V4(uint32_t networkOrder);
};

struct PeerKeyHash {
    size_t operator()(const PeerKey& k) const noexcept;
};

// An IPv4-mapped IPv6 address becomes AF_INET with the same port; any other is left as it is.
void UnmapPeerAddress(sockaddr_storage* addr);

// The key of addr (AF_INET or AF_INET6; a mapped address is keyed as the IPv4 it carries).
PeerKey PeerKeyOf(const sockaddr* addr);
inline PeerKey PeerKeyOf(const sockaddr_storage& addr) { return PeerKeyOf(reinterpret_cast<const sockaddr*>(&addr)); }

// "192.0.2.1", or the /64 as "2001:db8:1:2::/64", for log lines about a key.
std::string PeerKeyText(const PeerKey& key);

// Bytes that hold any address text with its closing zero.
inline constexpr size_t PEER_TEXT_LEN = INET6_ADDRSTRLEN;

// addr as text into text (size bytes, at least PEER_TEXT_LEN): dotted IPv4 (a mapped address
// too) or the IPv6 text form; "0.0.0.0" for any other family.
void PeerAddressText(const sockaddr* addr, char* text, size_t size);

// The port of addr in host order; 0 for other families.
int PeerPort(const sockaddr* addr);

#endif
