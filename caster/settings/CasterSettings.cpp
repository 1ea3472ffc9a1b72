/*
 * Holds the caster's settings and reads caster.ini into them. The integer fields are atomics
 * written directly. The texts sit behind one mutex, are replaced whole and are returned as copies,
 * so a reader gets either the old value or the new one. LoadSettings reads each key with its
 * default, and clamps or replaces values out of range. It then runs the file's statistics commands
 * against CStatistics in a fixed order: recalibration, display toggle, record reset, then the
 * numbered padding entries.
 */
#include "CasterSettings.h"

#include <algorithm>
#include <cctype>
#include <cstring>

#include "caster/base/Profile.h"
#include "caster/base/CrtNumber.h"
#include "caster/stats/Statistics.h"

namespace {

// Strips the leading and trailing bytes that isspace accepts; an empty or all-space text gives "".
// Each byte is cast to unsigned char because isspace is undefined for negative values other than
// EOF.
std::string TrimSpace(const std::string& s) {
    size_t b = 0;
    size_t e = s.size();
    while (b < e && std::isspace(static_cast<unsigned char>(s[b])))
        ++b;
    while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1])))
        --e;
    return s.substr(b, e - b);
}

} // namespace

CasterSettings::CasterSettings() {
    // ApiSecret has a value before any load.
    SetApiSecret(DEFAULT_API_SECRET);
}

std::string CasterSettings::ApiSecret() const {
    std::lock_guard<std::mutex> guard(m_lock);
    return std::string(m_szApiSecret);
}

void CasterSettings::SetApiSecret(std::string_view secret) {
    std::lock_guard<std::mutex> guard(m_lock);
    // Keeping n below the array size leaves room for the terminator at index n. For example, a
    // 70-byte secret keeps 63 bytes, and an empty one gives "".
    size_t n = std::min(secret.size(), sizeof m_szApiSecret - 1);
    std::memcpy(m_szApiSecret, secret.data(), n);
    m_szApiSecret[n] = '\0';
}

std::string CasterSettings::ProxyFrom() const {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_strProxyFrom;
}

void CasterSettings::SetProxyFrom(std::string_view text) {
    std::lock_guard<std::mutex> guard(m_lock);
    m_strProxyFrom = std::string(text);
}

std::string CasterSettings::TlsCert() const {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_strTlsCert;
}

std::string CasterSettings::TlsKey() const {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_strTlsKey;
}

void CasterSettings::SetTlsFiles(std::string_view cert, std::string_view key) {
    std::lock_guard<std::mutex> guard(m_lock);
    m_strTlsCert = std::string(cert);
    m_strTlsKey = std::string(key);
}

EdgeSettingsText CasterSettings::Edge() const {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_edge;
}

void CasterSettings::SetEdge(EdgeSettingsText edge) {
    std::lock_guard<std::mutex> guard(m_lock);
    m_edge = std::move(edge);
}

void LoadSettings(const std::string& homeDir, CasterSettings& settings, CStatistics& stats) {
    CProfile ini;
    // A missing file is not an error: every Get below then gives its default.
    ini.Load(homeDir.empty() ? std::string("caster.ini") : homeDir + "/caster.ini");

    settings.m_nHiTargetWeight = CrtToInt32(ini.Get("PASPRIVATE", "HITARGET", "6"));
    std::string displayKey = ini.Get("TRIGGERDISPLAY", "TOKENKEY");
    settings.m_nApiTimeout = CrtToInt32(ini.Get("API", "timeout", "10"));
    settings.SetApiSecret(ini.Get("API", "secretkey", DEFAULT_API_SECRET));
    std::string resetKey = ini.Get("RESET", "TOKENKEY");
    std::string resetMount = ini.Get("RESET", "TOKENMOUNT");
    settings.m_bHideClientRows = CrtToInt32(ini.Get("DISABLE", "DISPCLIENT", "0"));
    int32_t lightFlush = CrtToInt32(ini.Get("STATISTICS", "LIGHTFLUSH", "60"));
    // For example, 0 or 5000 gives the default of 60.
    settings.m_nLightFlushSeconds =
        lightFlush >= 1 && lightFlush <= 3600 ? lightFlush : DEFAULT_LIGHT_FLUSH_SECONDS;
    // A value of 0 or below becomes 1 second.
    settings.m_nRequestTimeout = std::max(1, CrtToInt32(ini.Get("LIMITS", "REQUESTTIMEOUT", "30")));
    // A negative value becomes 0, which means no cap.
    settings.m_nPendingPerAddress = std::max(0, CrtToInt32(ini.Get("LIMITS", "PENDINGPERADDRESS", "64")));
    settings.SetProxyFrom(ini.Get("NETWORK", "PROXYFROM", ""));
    // Any nonzero value is stored as 1.
    settings.m_bIpv6 = CrtToInt32(ini.Get("NETWORK", "IPV6", "1")) != 0 ? 1 : 0;
    const int32_t tlsPort = CrtToInt32(ini.Get("TLS", "PORT", "0"));
    // A port outside 1 to 65535 becomes 0, which means no TLS listener.
    settings.m_nTlsPort = tlsPort > 0 && tlsPort <= 65535 ? tlsPort : 0;
    settings.SetTlsFiles(ini.Get("TLS", "CERT", ""), ini.Get("TLS", "KEY", ""));
    // Out-of-range edge times give the defaults, like the light flush interval.
    auto within = [&](const char* key, int32_t def, int32_t lo, int32_t hi) {
        // The default is passed as text, so a missing key parses back to def. A value outside
        // lo..hi also gives def; for example, TIMEOUT=0 gives 5.
        const int32_t v = CrtToInt32(ini.Get("EDGE", key, std::to_string(def)));
        return v >= lo && v <= hi ? v : def;
    };
    settings.m_nEdgeLinger = within("LINGER", DEFAULT_EDGE_LINGER_SECONDS, 0, 86400);
    settings.m_nEdgeTableRefresh = within("TABLEREFRESH", DEFAULT_EDGE_TABLE_REFRESH_SECONDS, 1, 86400);
    settings.m_nEdgeTimeout = within("TIMEOUT", DEFAULT_EDGE_TIMEOUT_SECONDS, 1, 300);
    // ORIGINS and TLSCA are trimmed, but USER and KEY are kept byte for byte as written.
    settings.SetEdge({TrimSpace(ini.Get("EDGE", "ORIGINS", "")), ini.Get("EDGE", "USER", ""),
                      ini.Get("EDGE", "KEY", ""), TrimSpace(ini.Get("EDGE", "TLSCA", ""))});
    // The name is trimmed and lowercased, so " EPoll" selects epoll. Any other name gives
    // BACKEND_BAD.
    std::string backend = TrimSpace(ini.Get("ENGINE", "BACKEND", "auto"));
    for (char& c : backend)
        c = char(std::tolower(static_cast<unsigned char>(c)));
    settings.m_nEngineBackend = backend == "auto"      ? CasterSettings::BACKEND_AUTO
                                : backend == "epoll"   ? CasterSettings::BACKEND_EPOLL
                                : backend == "iouring" ? CasterSettings::BACKEND_IOURING
                                                       : CasterSettings::BACKEND_BAD;

    // The RECAL values are read as texts and passed on unparsed.
    RecalValues recal;
    recal.ORIGINTIME = ini.Get("RECAL", "ORIGINTIME");
    recal.TOTAL = ini.Get("RECAL", "TOTAL");
    recal.LAT = ini.Get("RECAL", "LAT");
    recal.LNG = ini.Get("RECAL", "LNG");
    recal.HEIGHT = ini.Get("RECAL", "HEIGHT");
    recal.BEGIN = ini.Get("RECAL", "BEGIN");
    recal.END = ini.Get("RECAL", "END");
    recal.DEL = ini.Get("RECAL", "DEL");
    recal.SHUTDOWN = ini.Get("RECAL", "SHUTDOWN");
    recal.ERROR = ini.Get("RECAL", "ERROR");
    recal.VALID = ini.Get("RECAL", "VALID");
    recal.PRIOR = ini.Get("RECAL", "PRIOR");
    std::string recalKey = ini.Get("RECAL", "TOKENKEY");
    std::string recalMount = ini.Get("RECAL", "TOKENMOUNT");

    // The commands stay in the file and are applied again at every load, in this order.
    if (!recalKey.empty() && !recalMount.empty()) stats.Recalibrate(recalKey, recalMount, recal);
    // The display toggle and the reset need only their key; an empty mount is passed on as it is.
    if (!displayKey.empty()) stats.ToggleDisplay(displayKey, ini.Get("TRIGGERDISPLAY", "TOKENMOUNT"));
    if (!resetKey.empty()) stats.ResetRecords(resetKey, resetMount);

    std::string nums = ini.Get("SET", "NUMS");
    // A missing or empty NUMS gives no entries.
    int32_t n = nums.empty() ? 0 : CrtToInt32(nums);
    // An entry needs three keys of the file, so no entry past the number of keys can be complete;
    // the bound keeps a mistyped NUMS from stalling the load.
    int64_t count = std::min<int64_t>(n, static_cast<int64_t>(ini.Size()));
    // Indices run from 0 to count - 1; for example, NUMS=3 reads PADDING0 to PADDING2. An entry is
    // applied only when all three of its texts are non-empty. The key names are trimmed, but the
    // padding is not.
    for (int64_t i = 0; i < count; ++i) {
        std::string index = std::to_string(i);
        std::string padding = ini.Get("SET", "PADDING" + index);
        std::string userKey = TrimSpace(ini.Get("SET", "TOKENKEY" + index));
        std::string mountKey = TrimSpace(ini.Get("SET", "TOKENMOUNT" + index));
        if (!padding.empty() && !userKey.empty() && !mountKey.empty())
            stats.SetPadding(userKey, mountKey, padding);
    }
}
