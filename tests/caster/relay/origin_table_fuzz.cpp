// An origin's source-table reply as the edge reads it: fed in receives of the sizes the input
// chooses, optionally closed early. Whatever the bytes, the reader stays within its caps and
// every name it keeps is one a rover could ask for.
//
// Input layout: byte 0 the receive size, byte 1 whether the origin closes after the last byte;
// the rest is what the origin sends.
#include "caster/relay/EdgeOrigins.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    const size_t block = size_t(data[0]) * 13 + 1;
    const bool closes = data[1] & 1;
    const std::string_view text(reinterpret_cast<const char*>(data + 2), size - 2);

    OriginTableReader reader;
    for (size_t at = 0; at < text.size(); at += block)
        reader.Feed(text.substr(at, block));
    if (closes) reader.Finish();

    if (reader.Mounts().size() > kOriginTableMaxMounts) abort();
    if (reader.GetState() == OriginTableReader::State::Failed && !reader.Mounts().empty()) abort();
    for (const OriginMount& m : reader.Mounts()) {
        if (m.strName.empty() || m.strName.size() > kOriginMountMaxName) abort();
        if (m.strName.find_first_of("@/ \r\n") != std::string::npos) abort();
        if (m.strLine.size() > kOriginTableMaxLine || m.strLine.find('\n') != std::string::npos) abort();
        if (m.strLine.compare(4, m.strName.size(), m.strName) != 0) abort();
    }
    // The same bytes in one piece give the same table.
    OriginTableReader whole;
    whole.Feed(text);
    if (closes) whole.Finish();
    if (whole.GetState() != reader.GetState() || whole.Mounts().size() != reader.Mounts().size()) abort();
    return 0;
}
