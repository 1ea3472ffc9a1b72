// The load balancer's header on arbitrary bytes: never a read past the input, and a header
// that is read never claims more bytes than were given or than the bound.
#include "caster/engine/ProxyHeader.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto buf = std::make_unique<char[]>(size ? size : 1);
    if (size) memcpy(buf.get(), data, size);
    ProxyHeader h;
    if (ParseProxyHeader(buf.get(), size, &h) == ProxyParse::DONE) {
        if (h.m_nLength == 0 || h.m_nLength > size || h.m_nLength > PROXY_HEADER_MAX) abort();
        if (h.m_bHasSource && h.m_source.ss_family != AF_INET && h.m_source.ss_family != AF_INET6) abort();
    }
    std::vector<AddressPrefix> list;
    std::string bad;
    if (ParseAddressPrefixes(std::string_view(buf.get(), size), &list, &bad) && !list.empty() &&
        h.m_bHasSource)
        AddressInPrefixes(reinterpret_cast<const sockaddr*>(&h.m_source), list);
    return 0;
}
