// The header a load balancer puts before a connection's own bytes to say whose connection it
// carries (the PROXY protocol: a text line, version 1, or a binary block, version 2), and the
// list of balancer addresses whose headers are believed.
//
// Pure functions: no state, no allocation, any input. A header is believed only from an
// address of the trusted list; the engine decides that, this file only reads.
#ifndef CORVANE_CASTER_ENGINE_PROXYHEADER_H
#define CORVANE_CASTER_ENGINE_PROXYHEADER_H

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

enum class ProxyParse {
    INCOMPLETE, // a header may still follow: wait for more bytes
    INVALID,    // not a header, or a broken one
    DONE,
};

struct ProxyHeader {
    size_t m_nLength = 0; // bytes the header takes at the start of the stream
    // False for a header that names no client (version 1 "UNKNOWN", version 2 LOCAL or an
    // address family other than TCP over IPv4 or IPv6): the connection's own address stands.
    bool m_bHasSource = false;
    sockaddr_storage m_source{}; // AF_INET or AF_INET6, when m_bHasSource
};

// Longest header read: a version 1 line is at most 107 bytes; a version 2 block may carry
// extensions after the addresses, bounded here.
inline constexpr size_t PROXY_HEADER_MAX = 16 + 512;

// Reads a header at the start of data.
ProxyParse ParseProxyHeader(const char* data, size_t length, ProxyHeader* out);

// Whether data starts with what can only be such a header (the text form's "PROXY " or the
// binary form's signature); at least 6 bytes are needed to tell.
bool LooksLikeProxyHeader(const char* data, size_t length);

// One entry of a trusted list: an address and a prefix length.
struct AddressPrefix {
    int m_nFamily = AF_INET; // AF_INET or AF_INET6
    uint8_t m_addr[16] = {}; // network order; 4 bytes used for AF_INET
    int m_nBits = 32;
};

// Parses "127.0.0.1,10.0.0.0/8, ::1, fd00::/8" (blanks around entries allowed). False, with the
// offending entry in *bad, when an entry is not an address or prefix; an empty text gives an
// empty list.
bool ParseAddressPrefixes(std::string_view text, std::vector<AddressPrefix>* out, std::string* bad);

// Whether addr (AF_INET or AF_INET6; an IPv4-mapped IPv6 address counts as IPv4) lies in one of
// the prefixes.
bool AddressInPrefixes(const sockaddr* addr, const std::vector<AddressPrefix>& prefixes);

#endif
