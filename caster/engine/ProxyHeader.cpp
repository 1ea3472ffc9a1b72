/*
 * Reads the PROXY protocol header that a load balancer puts before a connection's own bytes, in
 * the text form (version 1) or the binary form (version 2), and matches peer addresses against a
 * list of trusted prefixes. ParseProxyHeader chooses the form by its first bytes and passes the
 * buffer to ParseV1, which finds the CRLF line and has ParseV1Line split its fields, or to
 * ParseV2, which reads a 16-byte head and a body whose length it gives. Both report INCOMPLETE
 * until enough bytes have arrived. ParseAddressPrefixes builds the list from text, and
 * AddressInPrefixes compares the leading bits of an address against each entry.
 */
#include "ProxyHeader.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

namespace {

constexpr char kV1Prefix[] = "PROXY ";
constexpr size_t kV1Max = 107; // the longest line, CRLF included
constexpr unsigned char kV2Signature[12] = {0x0D, 0x0A, 0x0D, 0x0A, 0x00, 0x0D,
                                            0x0A, 0x51, 0x55, 0x49, 0x54, 0x0A};

// Whether data (length bytes) is a prefix of, or starts with, the pattern.
bool StartsLike(const char* data, size_t length, const void* pattern, size_t patternLength) {
    // Only min(length, patternLength) bytes are compared, so a short buffer that so far agrees
    // with the pattern counts as a match: "PRO" matches "PROXY ", and the caller can answer
    // INCOMPLETE rather than INVALID.
    return memcmp(data, pattern, std::min(length, patternLength)) == 0;
}

bool ParsePort(std::string_view text, uint16_t* port) {
    // Leading zeros are refused ("080"), but a lone "0" is allowed. At most five digits can reach
    // 99999, so the uint32 cannot overflow before the range check below.
    if (text.empty() || text.size() > 5 || (text.size() > 1 && text[0] == '0')) return false;
    uint32_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + uint32_t(c - '0');
    }
    if (value > 65535) return false;
    *port = uint16_t(value);
    return true;
}

// "TCP4 192.0.2.1 192.0.2.2 56324 2101": the line after "PROXY ", without its CRLF.
ProxyParse ParseV1Line(std::string_view line, ProxyHeader* out) {
    std::string_view fields[5];
    size_t count = 0;
    // Fields are split on single blanks. A leading, doubled or trailing blank, or a sixth field,
    // makes the line INVALID.
    while (!line.empty()) {
        size_t blank = line.find(' ');
        std::string_view field = line.substr(0, blank);
        if (field.empty() || count == 5) return ProxyParse::INVALID; // doubled blank or too many
        fields[count++] = field;
        if (blank == std::string_view::npos) break;
        line.remove_prefix(blank + 1);
        if (line.empty()) return ProxyParse::INVALID; // trailing blank
    }
    // "UNKNOWN" is accepted whatever follows it, and m_source is left untouched.
    if (count >= 1 && fields[0] == "UNKNOWN") {
        out->m_bHasSource = false;
        return ProxyParse::DONE;
    }
    if (count != 5) return ProxyParse::INVALID;
    const bool v4 = fields[0] == "TCP4";
    if (!v4 && fields[0] != "TCP6") return ProxyParse::INVALID;
    char text[INET6_ADDRSTRLEN];
    auto addressOf = [&](std::string_view field, void* addr) {
        // A field too long for the buffer cannot be an address. Refusing it here leaves room for
        // the terminator.
        if (field.size() >= sizeof(text)) return false;
        memcpy(text, field.data(), field.size());
        text[field.size()] = '\0';
        // The family comes from the protocol word, so "TCP4" followed by an IPv6 address is
        // INVALID.
        return inet_pton(v4 ? AF_INET : AF_INET6, text, addr) == 1;
    };
    uint16_t sourcePort = 0, destPort = 0;
    in6_addr source{}, dest{};
    // The destination address and port are parsed only to validate the line. Only the source is
    // stored.
    if (!addressOf(fields[1], &source) || !addressOf(fields[2], &dest) || !ParsePort(fields[3], &sourcePort) ||
        !ParsePort(fields[4], &destPort))
        return ProxyParse::INVALID;
    out->m_bHasSource = true;
    out->m_source = {};
    if (v4) {
        auto* sin = reinterpret_cast<sockaddr_in*>(&out->m_source);
        sin->sin_family = AF_INET;
        // For AF_INET, inet_pton wrote just the first 4 bytes of the in6_addr, and those are
        // copied.
        memcpy(&sin->sin_addr, &source, 4);
        sin->sin_port = htons(sourcePort);
    } else {
        auto* sin6 = reinterpret_cast<sockaddr_in6*>(&out->m_source);
        sin6->sin6_family = AF_INET6;
        sin6->sin6_addr = source;
        sin6->sin6_port = htons(sourcePort);
    }
    return ProxyParse::DONE;
}

ProxyParse ParseV1(const char* data, size_t length, ProxyHeader* out) {
    // The LF is sought only within the first 107 bytes. If none is there once 107 bytes have
    // arrived, no valid line can follow.
    const size_t window = std::min(length, kV1Max);
    const char* lf = static_cast<const char*>(memchr(data, '\n', window));
    if (!lf) return length >= kV1Max ? ProxyParse::INVALID : ProxyParse::INCOMPLETE;
    const size_t lineLength = size_t(lf - data) + 1;
    if (lineLength < 2 || data[lineLength - 2] != '\r') return ProxyParse::INVALID;
    // The body skips the 6-byte "PROXY " and the CRLF: "PROXY UNKNOWN\r\n" is 15 bytes, so the
    // body is 15-2-6 = 7 bytes and m_nLength is 15.
    ProxyParse r = ParseV1Line(std::string_view(data + 6, lineLength - 2 - 6), out);
    if (r == ProxyParse::DONE) out->m_nLength = lineLength;
    return r;
}

ProxyParse ParseV2(const unsigned char* data, size_t length, ProxyHeader* out) {
    // The 16 bytes are the 12-byte signature, a version/command byte, a family byte and a 2-byte
    // big-endian body length.
    if (length < 16) return ProxyParse::INCOMPLETE;
    const unsigned version = data[12] >> 4, command = data[12] & 0x0F;
    if (version != 2 || command > 1) return ProxyParse::INVALID;
    const size_t body = (size_t(data[14]) << 8) | data[15];
    // The total is capped at PROXY_HEADER_MAX (528), so a declared body over 512 bytes is INVALID
    // before it is received.
    if (16 + body > PROXY_HEADER_MAX) return ProxyParse::INVALID;
    const unsigned family = data[13];
    // TCP over IPv4 and IPv6 carry the addresses first; the rest (and other families) is skipped.
    const size_t needed = family == 0x11 ? 12 : family == 0x21 ? 36 : 0;
    if (body < needed) return ProxyParse::INVALID;
    if (length < 16 + body) return ProxyParse::INCOMPLETE;
    const unsigned char* a = data + 16;
    out->m_nLength = 16 + body;
    // Command 0 (LOCAL) or another family still gives DONE with m_nLength set, so the block is
    // skipped and no source is named.
    out->m_bHasSource = command == 1 && needed > 0;
    out->m_source = {};
    if (!out->m_bHasSource) return ProxyParse::DONE;
    if (family == 0x11) {
        auto* sin = reinterpret_cast<sockaddr_in*>(&out->m_source);
        sin->sin_family = AF_INET;
        memcpy(&sin->sin_addr, a, 4);
        // The source port follows both addresses: at a+8 for IPv4 and at a+32 for IPv6.
        memcpy(&sin->sin_port, a + 8, 2); // both in network order
    } else {
        auto* sin6 = reinterpret_cast<sockaddr_in6*>(&out->m_source);
        sin6->sin6_family = AF_INET6;
        memcpy(&sin6->sin6_addr, a, 16);
        memcpy(&sin6->sin6_port, a + 32, 2);
    }
    return ProxyParse::DONE;
}

// The address bytes and family of addr; an IPv4-mapped IPv6 address is given as IPv4.
bool AddressBytes(const sockaddr* addr, int* family, const uint8_t** bytes) {
    if (addr->sa_family == AF_INET) {
        *family = AF_INET;
        *bytes = reinterpret_cast<const uint8_t*>(&reinterpret_cast<const sockaddr_in*>(addr)->sin_addr);
        return true;
    }
    if (addr->sa_family == AF_INET6) {
        const auto* a6 = &reinterpret_cast<const sockaddr_in6*>(addr)->sin6_addr;
        // For a mapped address, *bytes points at its last 4 bytes, inside addr itself.
        if (IN6_IS_ADDR_V4MAPPED(a6)) {
            *family = AF_INET;
            *bytes = a6->s6_addr + 12;
        } else {
            *family = AF_INET6;
            *bytes = a6->s6_addr;
        }
        return true;
    }
    return false;
}

} // namespace

ProxyParse ParseProxyHeader(const char* data, size_t length, ProxyHeader* out) {
    if (length == 0) return ProxyParse::INCOMPLETE;
    // The two patterns differ in their first byte, so at most one can match a non-empty buffer. A
    // partial signature shorter than 12 bytes waits for more.
    if (StartsLike(data, length, kV2Signature, sizeof(kV2Signature)))
        return length < sizeof(kV2Signature) ? ProxyParse::INCOMPLETE
                                              : ParseV2(reinterpret_cast<const unsigned char*>(data), length, out);
    if (StartsLike(data, length, kV1Prefix, 6))
        return length < 6 ? ProxyParse::INCOMPLETE : ParseV1(data, length, out);
    return ProxyParse::INVALID;
}

bool LooksLikeProxyHeader(const char* data, size_t length) {
    // Unlike ParseProxyHeader, this needs 6 bytes. With 6 to 11 bytes, a partial version 2
    // signature already counts.
    return length >= 6 && (StartsLike(data, length, kV1Prefix, 6) ||
                           StartsLike(data, length, kV2Signature, sizeof(kV2Signature)));
}

bool ParseAddressPrefixes(std::string_view text, std::vector<AddressPrefix>* out, std::string* bad) {
    // On failure, *out keeps the entries parsed so far.
    out->clear();
    while (!text.empty()) {
        size_t comma = text.find(',');
        std::string_view entry = text.substr(0, comma);
        text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
        while (!entry.empty() && (entry.front() == ' ' || entry.front() == '\t'))
            entry.remove_prefix(1);
        while (!entry.empty() && (entry.back() == ' ' || entry.back() == '\t'))
            entry.remove_suffix(1);
        // Empty entries, such as ",," or a trailing comma, are skipped after trimming.
        if (entry.empty()) continue;
        AddressPrefix p;
        // Without a '/', the whole entry is the address and the prefix length is the family's full
        // 32 or 128.
        std::string_view address = entry.substr(0, entry.find('/'));
        std::string addressText(address);
        if (inet_pton(AF_INET, addressText.c_str(), p.m_addr) == 1) {
            p.m_nFamily = AF_INET;
            p.m_nBits = 32;
        } else if (inet_pton(AF_INET6, addressText.c_str(), p.m_addr) == 1) {
            p.m_nFamily = AF_INET6;
            p.m_nBits = 128;
        } else {
            *bad = std::string(entry);
            return false;
        }
        if (address.size() < entry.size()) {
            std::string_view bits = entry.substr(address.size() + 1);
            int value = 0;
            // At most three digits keeps value under 1000; "/33" on an IPv4 address fails the
            // check below. Bits past the prefix are not required to be zero.
            bool ok = !bits.empty() && bits.size() <= 3;
            for (char c : bits) {
                ok = ok && c >= '0' && c <= '9';
                value = value * 10 + (c - '0');
            }
            if (!ok || value > p.m_nBits) {
                *bad = std::string(entry);
                return false;
            }
            p.m_nBits = value;
        }
        out->push_back(p);
    }
    return true;
}

bool AddressInPrefixes(const sockaddr* addr, const std::vector<AddressPrefix>& prefixes) {
    int family = 0;
    const uint8_t* bytes = nullptr;
    if (!AddressBytes(addr, &family, &bytes)) return false;
    for (const AddressPrefix& p : prefixes) {
        if (p.m_nFamily != family) continue;
        // Whole bytes are compared first, then the top rest bits of the next byte: /12 gives full
        // 1, rest 4, mask 0xF0. rest is non-zero only below the full length, so bytes[full] stays
        // in range.
        const int full = p.m_nBits / 8, rest = p.m_nBits % 8;
        if (memcmp(bytes, p.m_addr, size_t(full)) != 0) continue;
        if (rest != 0) {
            const uint8_t mask = uint8_t(0xFF << (8 - rest));
            if ((bytes[full] & mask) != (p.m_addr[full] & mask)) continue;
        }
        // The first matching entry decides; an empty list, or an address of another family, gives
        // false.
        return true;
    }
    return false;
}
