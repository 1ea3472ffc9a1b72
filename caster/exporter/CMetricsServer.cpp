/*
 * Reads the [METRICS] settings, checks bearer tokens, gathers one scrape's values into a
 * CasterSample and serves them at GET /metrics. Start installs one handler on the console
 * transport. Each request is checked against the token when one is set, then calls CollectMetrics
 * and hands the sample to RenderMetrics. CollectMetrics walks the engine's sources, then the
 * service's statistics under its read lock, then the relay table, the process-wide counters and
 * the descriptor figures. The token is copied into the object before the listener serves, so
 * handler threads only read it. Stop ends serving, and the destructor calls it.
 */
#include "CMetricsServer.h"

#include "caster/base/CrtNumber.h"
#include "caster/base/Profile.h"
#include "caster/ntrip/CNtripService.h"
#include "caster/ntrip/NtripSession.h"
// After the engine's headers: httplib defines INVALID_SOCKET as a macro.
#include "caster/console/ConsoleHttpServer.h"
#include "caster/stream/StreamAnalyser.h"
#include "logging/mlog.h"

#include <dirent.h>
#include <openssl/crypto.h>
#include <openssl/sha.h>
#include <sys/resource.h>

#include <ctime>

// An empty homeDir reads caster.ini relative to the working directory. An ADDRESS that is present
// but empty falls back to 127.0.0.1.
MetricsConfig ReadMetricsConfig(const std::string& homeDir) {
    CProfile ini;
    ini.Load(homeDir.empty() ? std::string("caster.ini") : homeDir + "/caster.ini");
    MetricsConfig c;
    c.m_strAddress = ini.Get("METRICS", "ADDRESS", c.m_strAddress);
    if (c.m_strAddress.empty()) c.m_strAddress = "127.0.0.1";
    const int port = CrtToInt32(ini.Get("METRICS", "PORT", std::to_string(MetricsConfig::DEFAULT_PORT)));
    // Any PORT outside 1..65535 becomes 0, the value that turns the endpoint off. So PORT=70000
    // and PORT=-1 both disable it, and ANY_PORT cannot come from the file.
    c.m_nPort = port > 0 && port <= 65535 ? port : 0;
    c.m_strToken = ini.Get("METRICS", "TOKEN");
    return c;
}

// The scheme must be exactly "Bearer " with that case and one space. Without it an empty string is
// hashed, so both digests are still computed. Example: header "Bearer abc" with token "abc" gives
// equal digests and true. Header "bearer abc" gives false, and so does a header lacking the scheme
// even when the token is empty.
bool BearerMatches(const std::string& header, const std::string& token) {
    static constexpr std::string_view kScheme = "Bearer ";
    const bool scheme = header.size() >= kScheme.size() && header.compare(0, kScheme.size(), kScheme) == 0;
    const std::string given = scheme ? header.substr(kScheme.size()) : std::string();
    // Digests of equal length, compared in constant time: neither the token's bytes nor its
    // length show in the time a refusal takes.
    unsigned char a[SHA256_DIGEST_LENGTH], b[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(given.data()), given.size(), a);
    SHA256(reinterpret_cast<const unsigned char*>(token.data()), token.size(), b);
    // The bitwise & rather than && keeps the comparison unconditional whatever the scheme test
    // gave.
    return (CRYPTO_memcmp(a, b, sizeof a) == 0) & scheme;
}

namespace {

// Counts the entries of /proc/self/fd, skipping "." and "..". The directory stream itself holds a
// descriptor listed there, hence the minus one. It returns -1 where the directory cannot be
// opened, and RenderMetrics then omits the gauge.
int64_t OpenDescriptors() {
    DIR* d = opendir("/proc/self/fd");
    if (!d) return -1;
    int64_t n = 0;
    while (dirent* e = readdir(d))
        if (e->d_name[0] != '.') ++n;
    closedir(d);
    return n - 1; // the directory's own descriptor
}

} // namespace

CasterSample CollectMetrics(CCasterServer& server, CNtripService& service) {
    CasterSample s;
    const uint64_t tick = CCasterServer::TickNow();
    server.ForEachSource([&](const std::string& key, const _PER_SOCKET_CONTEXT& source,
                             const std::vector<_PER_SOCKET_CONTEXT*>& clients) {
        // Cutting the key at "@" merges sources of one mountpoint name under different accounts
        // into one MountSample, so their bytes, rovers and frames add up.
        MountSample& m = s.m_mapMounts[key.substr(0, key.find('@'))];
        m.m_bOnline = true;
        if (_PER_IO_CONTEXT* recv = source.m_pResumeRecvIo.load())
            m.m_nBytesReceived += uint64_t(recv->m_nTotalBytes.load(std::memory_order_relaxed));
        m.m_nBytesSent += source.m_nFannedOutBytes.load(std::memory_order_relaxed);
        m.m_nRovers += clients.size();
        if (const StreamAnalyser* a = AnalyserOf(source)) {
            m.m_nValidFrames += a->GetValidFrames();
            m.m_nFrameErrors += a->GetErrorFrames();
        }
        const uint64_t last = source.m_tLastActivity.load(std::memory_order_relaxed);
        // Ticks are divided by 1000 to give seconds: 2500 ticks since the last activity give 2.5.
        // A last activity at or after now gives 0. Across merged sources the smallest silence is
        // kept, that of the most recently active one.
        const double silent = tick > last ? double(tick - last) / 1000.0 : 0.0;
        if (m.m_dSilentSeconds < 0 || silent < m.m_dSilentSeconds) m.m_dSilentSeconds = silent;
        const NtripSession* session = SessionOf(source);
        (session && session->m_bRelay ? s.m_nRelaySources : s.m_nSources) += 1;
        s.m_nRovers += clients.size();
    });
    s.m_nPending = server.ConnectionCount();
    {
        // Mountpoints known to the statistics but without a source now: offline, with the time
        // since their last online period ended.
        const int64_t now = int64_t(time(nullptr));
        auto hold = service.ReadLock();
        // Online mounts are skipped, so their frame counts come only from the live analysers and
        // are not added twice. Records flagged DEL add no row at all.
        for (const auto& [user, records] : service.Statistics().Table()) {
            for (const StatRecord& r : records) {
                if (r.DEL) continue;
                std::string name = r.m_strMount.substr(0, r.m_strMount.find('@'));
                auto [it, added] = s.m_mapMounts.try_emplace(std::move(name));
                if (it->second.m_bOnline) continue;
                MountSample& m = it->second;
                m.m_nValidFrames += r.VALID.load(std::memory_order_relaxed);
                m.m_nFrameErrors += r.ERROR.load(std::memory_order_relaxed);
                // END of 0 leaves the silence at -1, so the gauge is not written for that mount.
                // Several records of one name sum their frames and keep the smallest time since
                // END.
                if (r.END > 0) {
                    const double silent = now > r.END ? double(now - r.END) : 0.0;
                    if (m.m_dSilentSeconds < 0 || silent < m.m_dSilentSeconds) m.m_dSilentSeconds = silent;
                }
            }
        }
    }
    for (const RelaySnapshotRow& row : service.Relay().Table().Snapshot())
        ++s.m_relays[RelayStateOf(row.def.m_strStatus)];

    // Each counter is read on its own with relaxed ordering. Every value is whole, but together
    // they are not one instant's snapshot.
    metrics::Counters& c = metrics::Global();
    for (size_t i = 0; i < s.m_refused.size(); ++i)
        s.m_refused[i] = c.m_refused[i].load(std::memory_order_relaxed);
    s.m_nBlocksSkipped = c.m_nBlocksSkipped.load(std::memory_order_relaxed);
    s.m_nStalledDropped = c.m_nStalledDropped.load(std::memory_order_relaxed);
    for (size_t i = 0; i < s.m_latency.size(); ++i)
        s.m_latency[i] = c.m_latency[i].load(std::memory_order_relaxed);
    s.m_nLatencySumNs = c.m_nLatencySumNs.load(std::memory_order_relaxed);
    s.m_nLogDropped = mlog_dropped_total();
    s.m_nDescriptors = OpenDescriptors();
    rlimit rl{};
    // An unlimited limit is stored as -1, which RenderMetrics treats as unknown and omits.
    if (getrlimit(RLIMIT_NOFILE, &rl) == 0)
        s.m_nDescriptorLimit = rl.rlim_cur == RLIM_INFINITY ? -1 : int64_t(rl.rlim_cur);
    s.m_nBackOffEntries = service.LoginGuard().Entries();
    return s;
}

CMetricsServer::CMetricsServer(CCasterServer& server, CNtripService& service)
    : m_server(server), m_service(service), m_pHttp(std::make_unique<CConsoleHttpServer>(MAX_CONNECTIONS)) {}

CMetricsServer::~CMetricsServer() {
    Stop();
}

bool CMetricsServer::Start(const MetricsConfig& config, std::string* error) {
    // The token is stored before Serve starts the listener, so handler threads never see it
    // change.
    m_strToken = config.m_strToken;
    CConsoleHttpServer& s = *m_pHttp;
    s.set_payload_max_length(4096);
    s.Get("/metrics", CConsoleHttpServer::Served([this](const httplib::Request& req, httplib::Response& res) {
              res.set_header("Cache-Control", "no-store");
              // An empty token serves metrics without any authentication.
              if (!m_strToken.empty() && !BearerMatches(req.get_header_value("Authorization"), m_strToken)) {
                  res.status = 401;
                  res.set_header("WWW-Authenticate", "Bearer");
                  res.set_content("401 Unauthorized\n", "text/plain; charset=utf-8");
                  return;
              }
              res.set_content(RenderMetrics(CollectMetrics(m_server, m_service)),
                              "text/plain; version=0.0.4; charset=utf-8");
          }));
    // ANY_PORT asks Serve for port 0, a kernel-chosen port. A configured 0 and any other negative
    // value fail without listening, and the message then shows the configured number, for example
    // ":-1" for ANY_PORT.
    const int port = config.m_nPort == MetricsConfig::ANY_PORT ? 0 : config.m_nPort;
    if (config.m_nPort == 0 || port < 0 || s.Serve(config.m_strAddress, port) <= 0) {
        if (error) *error = "cannot listen on " + config.m_strAddress + ":" + std::to_string(config.m_nPort);
        return false;
    }
    return true;
}

// This is the transport's bound port, the way to learn the port chosen for ANY_PORT.
int CMetricsServer::BoundPort() const {
    return m_pHttp->BoundPort();
}

void CMetricsServer::Stop() {
    m_pHttp->EndServing();
}
