// The plain settings of caster.ini and the loader that also applies the statistics
// maintenance commands written there.
//
// Threads and locks. LoadSettings runs on the operator thread (Start, "Reload INI"), possibly
// while completion workers read the settings. The integers are atomics; the API secret is
// a short text guarded by m_lock and read as a copy (ApiSecret), so a reader never sees an old
// and a new secret mixed. The statistics commands take the main lock through CStatistics.
#ifndef CORVANE_CASTER_SETTINGS_CASTERSETTINGS_H
#define CORVANE_CASTER_SETTINGS_CASTERSETTINGS_H

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

class CStatistics;

// Built-in default of the API secret (API/secretkey), used when caster.ini does not set one.
inline constexpr const char* DEFAULT_API_SECRET = "Kq7Vd2RmX9pLw4TzB8nHc3YfJ6sGa1";

inline constexpr int32_t DEFAULT_LIGHT_FLUSH_SECONDS = 60;

// Defaults of the edge's times ([EDGE] LINGER, TABLEREFRESH, TIMEOUT), in seconds.
inline constexpr int32_t DEFAULT_EDGE_LINGER_SECONDS = 60;
inline constexpr int32_t DEFAULT_EDGE_TABLE_REFRESH_SECONDS = 60;
inline constexpr int32_t DEFAULT_EDGE_TIMEOUT_SECONDS = 5;

// The [EDGE] texts as written; an empty origin list means the caster is no edge.
struct EdgeSettingsText {
    std::string strOrigins; // ORIGINS: "host:port,tls://host:port,[::1]:port"
    std::string strUser;    // USER: the edge's account name at the origins
    std::string strKey;     // KEY: that account's key (the password the edge sends)
    std::string strTlsCa;   // TLSCA: PEM file of the CAs for tls:// origins; empty: the system's
};

struct CasterSettings {
    std::atomic<int32_t> m_nHiTargetWeight{6}; // PASPRIVATE/HITARGET: PAS weight of that agent's sources
    std::atomic<int32_t> m_bHideClientRows{0}; // DISABLE/DISPCLIENT: nonzero hides client rows
    std::atomic<int32_t> m_nApiTimeout{10};    // API/timeout: query time window in seconds
    // STATISTICS/LIGHTFLUSH: seconds between rewrites of the statistics file alone (the most
    // online time a kill can lose); 1 to 3600, other values give the default.
    std::atomic<int32_t> m_nLightFlushSeconds{DEFAULT_LIGHT_FLUSH_SECONDS};
    // LIMITS/REQUESTTIMEOUT: seconds a new connection has to complete its first request
    // (at least 1).
    std::atomic<int32_t> m_nRequestTimeout{30};
    // LIMITS/PENDINGPERADDRESS: connections from one address that have not completed a request
    // (0: no cap).
    std::atomic<int32_t> m_nPendingPerAddress{64};
    // NETWORK/IPV6: nonzero listens for IPv6 clients beside IPv4 ones on the NTRIP port.
    std::atomic<int32_t> m_bIpv6{1};
    // TLS/PORT: port of the TLS listener (0: none).
    std::atomic<int32_t> m_nTlsPort{0};
    // EDGE/LINGER: seconds an on-demand relay runs on after its last rover left (0 to 86400).
    std::atomic<int32_t> m_nEdgeLinger{DEFAULT_EDGE_LINGER_SECONDS};
    // EDGE/TABLEREFRESH: seconds between fetches of the origins' source tables (1 to 86400).
    std::atomic<int32_t> m_nEdgeTableRefresh{DEFAULT_EDGE_TABLE_REFRESH_SECONDS};
    // EDGE/TIMEOUT: seconds an origin has to connect, to answer, and a relayed stream may stay
    // silent before the edge gives up on that origin (1 to 300).
    std::atomic<int32_t> m_nEdgeTimeout{DEFAULT_EDGE_TIMEOUT_SECONDS};
    // ENGINE/BACKEND: auto, epoll or iouring (any case), read at each Start.
    enum { BACKEND_BAD = -1, BACKEND_AUTO = 0, BACKEND_EPOLL = 1, BACKEND_IOURING = 2 };
    std::atomic<int32_t> m_nEngineBackend{BACKEND_AUTO};

    CasterSettings();
    // NETWORK/PROXYFROM: addresses and prefixes of load balancers whose connections start with
    // a PROXY header ("127.0.0.1,10.0.0.0/8"; empty: none).
    std::string ProxyFrom() const;
    void SetProxyFrom(std::string_view text);
    // TLS/CERT and TLS/KEY: the PEM files of the TLS listener's certificate chain and private
    // key, as written (a relative path is relative to the home directory).
    std::string TlsCert() const;
    std::string TlsKey() const;
    void SetTlsFiles(std::string_view cert, std::string_view key);
    // The [EDGE] texts (a copy, taken under the lock).
    EdgeSettingsText Edge() const;
    void SetEdge(EdgeSettingsText edge);
    // A copy of the HMAC key of the query API (at most 63 bytes).
    std::string ApiSecret() const;
    // Keeps at most the first 63 bytes of secret.
    void SetApiSecret(std::string_view secret);

private:
    mutable std::mutex m_lock;
    char m_szApiSecret[64] = {}; // m_lock; always zero-terminated
    std::string m_strProxyFrom;  // m_lock
    std::string m_strTlsCert;    // m_lock
    std::string m_strTlsKey;     // m_lock
    EdgeSettingsText m_edge;     // m_lock
};

// Reads <homeDir>/caster.ini into settings and applies its statistics commands to stats, in the
// order RECAL, TRIGGERDISPLAY, RESET, SET. A missing file gives the defaults and no command.
void LoadSettings(const std::string& homeDir, CasterSettings& settings, CStatistics& stats);

#endif
