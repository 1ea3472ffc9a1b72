// Fuzzes the reading of relaymnt.dat: line splitting across chunk boundaries, field parsing,
// and that a parsed definition survives a write and a second read unchanged.
#include "caster/relay/RelayDefinition.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

bool SameStoredFields(const RelayDefinition& a, const RelayDefinition& b) {
    return a.m_strIndex == b.m_strIndex && a.m_strUser == b.m_strUser && a.m_strPassword == b.m_strPassword &&
           a.m_strCasterHost == b.m_strCasterHost && a.m_nCasterPort == b.m_nCasterPort &&
           a.m_strMountPoint == b.m_strMountPoint && a.m_strRelayMountPoint == b.m_strRelayMountPoint &&
           a.m_strRequiredLat == b.m_strRequiredLat && a.m_strRequiredLng == b.m_strRequiredLng &&
           a.m_strRequiredHeight == b.m_strRequiredHeight && a.m_strFrequency == b.m_strFrequency &&
           a.m_nAuth == b.m_nAuth && a.m_nReserved == b.m_nReserved && a.m_strWhiteList == b.m_strWhiteList &&
           a.m_strBlackList == b.m_strBlackList;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t nSize) {
    if (nSize == 0) return 0;
    const char* p = reinterpret_cast<const char*>(pData) + 1;
    const size_t n = nSize - 1;
    const size_t nSplit = n == 0 ? 0 : pData[0] % (n + 1);
    const bool bDropUnterminated = pData[0] & 0x80;

    RelayLineSplitter splitter([&](std::string_view line) {
        if (line.size() > kRelayMaxLine || line.find('\n') != std::string_view::npos) std::abort();
        RelayDefinition def;
        if (!ParseRelayLine(line, &def)) return;
        if (def.m_strRelayMountPoint.find('\t') != std::string::npos) std::abort();
        // Fields cannot hold TAB or LF, so writing and reading a definition again changes nothing.
        std::string written = FormatRelayLine(def);
        RelayDefinition again;
        if (!ParseRelayLine(written, &again) || !SameStoredFields(def, again)) std::abort();
        if (FormatRelayLine(again) != written) std::abort();
        RelayAdmits(def, "User", "K1");
    });
    splitter.Feed(p, nSplit);
    splitter.Feed(p + nSplit, n - nSplit);
    splitter.Finish(bDropUnterminated);
    return 0;
}
