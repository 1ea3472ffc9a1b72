// The GGA line reader and sentence parser on arbitrary bytes, fed in two pieces: nothing may
// read outside the bytes, the reader may hold no more than its bound, and every position it
// gives back lies on the globe.
#include "caster/ntrip/GgaReader.h"
#include "caster/ntrip/NearBase.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto buf = std::make_unique<char[]>(size ? size : 1);
    if (size) memcpy(buf.get(), data, size);
    const std::string_view bytes(buf.get(), size);
    const size_t cut = size ? data[0] % (size + 1) : 0;
    CGgaLineReader reader;
    for (std::string_view part : {bytes.substr(0, cut), bytes.substr(cut)}) {
        if (auto fix = reader.Feed(part))
            if (!(fix->m_dLat >= -90 && fix->m_dLat <= 90 && fix->m_dLon >= -180 && fix->m_dLon <= 180)) abort();
    }
    if (auto fix = ParseGga(bytes))
        if (!(fix->m_dLat >= -90 && fix->m_dLat <= 90 && fix->m_dLon >= -180 && fix->m_dLon <= 180)) abort();
    if (auto p = StrPosition(bytes))
        if (!(p->m_dLat >= -90 && p->m_dLat <= 90 && p->m_dLon >= -180 && p->m_dLon <= 180)) abort();
    return 0;
}
