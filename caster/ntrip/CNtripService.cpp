#include "CNtripService.h"

#include "NtripSession.h"
#include "ReplyText.h"
#include "RequestParser.h"

#include "caster/base/AsciiCase.h"
#include "caster/base/LogText.h"
#include "caster/metrics/Metrics.h"
#include "caster/stream/StreamAnalyser.h"
#include "caster/web/QueryApi.h"
#include "caster/web/WebPages.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <ctime>
#include <set>
#include <vector>

std::atomic<int> g_nRestarted{0};


// ---------------------------------------------------------------------------------------------
// Set-up and what the service owns

CNtripService::CNtripService() : m_accounts(m_serviceLock), m_stats(m_serviceLock) {
    m_tLastFlush = int64_t(time(nullptr));
    m_tLastLightFlush = m_tLastFlush;
    m_relay.SetHost(this);
}

CNtripService::~CNtripService() {
    // The workers call back into this object: they end before it goes.
    m_edge.Stop();
    m_relay.StopAllAndWait();
}

void CNtripService::Attach(CCasterServer& server, IMainWindow* window) {
    m_pServer.store(&server);
    m_pWindow.store(window);
    server.SetReceiveHandler(this);
    server.SetEvents(this);
}

void CNtripService::SetHomeDir(std::string home) {
    m_strHomeDir = std::move(home);
    m_stats.SetPaths(m_strWorkDir, m_strHomeDir + "/count");
}

void CNtripService::SetWorkDir(const std::string& dir) {
    m_strWorkDir = dir;
    m_accounts.SetWorkDir(dir);
    m_stats.SetPaths(dir, m_strHomeDir + "/count");
    m_relay.Table().SetDirectory(dir);
}

void CNtripService::SetLog(MlogHandle* log) {
    m_stats.SetLog(log);
}

int CNtripService::_Clients(const std::string& accountKey) const {
    auto it = m_accounts.Table().find(accountKey);
    return it == m_accounts.Table().end() ? 0 : it->second.m_nOnlineClients;
}

int CNtripService::_Sources(const std::string& accountKey) const {
    auto it = m_accounts.Table().find(accountKey);
    return it == m_accounts.Table().end() ? 0 : it->second.m_nMountedSources;
}

int CNtripService::AccountClients(const std::string& accountKey) {
    std::shared_lock<std::shared_mutex> g(m_serviceLock);
    return _Clients(accountKey);
}

int CNtripService::AccountSources(const std::string& accountKey) {
    std::shared_lock<std::shared_mutex> g(m_serviceLock);
    return _Sources(accountKey);
}

void CNtripService::RequestFlush() {
    m_bFlushNow.store(true, std::memory_order_release);
    if (CCasterServer* server = m_pServer.load()) server->WakeSupervision();
}

void CNtripService::Notify(unsigned message, int64_t wParam, std::optional<std::string> text) {
    if (IMainWindow* w = m_pWindow.load()) {
        if (text && text->size() > NOTIFY_TEXT_MAX) text->resize(NOTIFY_TEXT_MAX);
        w->PostNotify(message, wParam, std::move(text));
    }
}

bool CNtripService::DetailOn() const {
    IMainWindow* w = m_pWindow.load();
    return w && w->DetailOn();
}

bool CNtripService::OpenSwitchOn() const {
    IMainWindow* w = m_pWindow.load();
    return w && w->OpenSourceTableOn();
}

bool CNtripService::LoginBlocked(CCasterServer& server, const _PER_SOCKET_CONTEXT* ctx, std::string_view user) {
    std::string summary;
    if (!m_loginGuard.Blocked(PeerKeyOf(ctx->m_ClientAddr), user, CCasterServer::TickNow(), &summary))
        return false;
    if (!summary.empty()) server.ServerMessage("%s", summary.c_str());
    // The refusal goes out as usual; its log lines are what the summary counts.
    CCasterServer::SetThreadQuiet(true);
    return true;
}

void CNtripService::LoginFailed(const _PER_SOCKET_CONTEXT* ctx, std::string_view user) {
    m_loginGuard.Failed(PeerKeyOf(ctx->m_ClientAddr), user, CCasterServer::TickNow());
}

int CNtripService::CheckLogin(CCasterServer& server, const _PER_SOCKET_CONTEXT* ctx, const std::string& user,
                              const std::string& password) {
    if (LoginBlocked(server, ctx, user)) {
        metrics::CountRefusal(metrics::Refusal::BackOff);
        return -1;
    }
    int rc = m_accounts.CheckAccount(user, password);
    // The built-in relay account exists for the relay workers' own sources and for counting
    // relay traffic; nobody on the network may log in with it.
    if (rc == 0 && password == RELAY_ACCOUNT) rc = -1;
    if (rc < 0) LoginFailed(ctx, user);
    if (rc < 0)
        metrics::CountRefusal(rc == -2   ? metrics::Refusal::Expired
                              : rc == -3 ? metrics::Refusal::Disabled
                                         : metrics::Refusal::BadPassword);
    return rc;
}

// ---------------------------------------------------------------------------------------------
// Sessions

NtripSession& EnsureSession(_PER_SOCKET_CONTEXT& ctx) {
    if (NtripSession* s = ctx.m_pSession.load(std::memory_order_relaxed)) return *s;
    auto* s = new NtripSession;
    ctx.m_pSession.store(s, std::memory_order_release);
    return *s;
}

void FreeSession(ServiceSession* session) {
    delete session;
}

namespace {
// Whoever can create a session links this file: its records free their sessions.
[[maybe_unused]] const bool g_bSessionDeleter = (SetServiceSessionDeleter(&FreeSession), true);
} // namespace

// ---------------------------------------------------------------------------------------------
// The engine's hooks

std::string CNtripService::LogMountName(const _PER_SOCKET_CONTEXT& ctx) {
    const NtripSession* s = SessionOf(ctx);
    return MountLogName(ctx.m_strMount, s ? std::string_view(s->m_strUserKey) : std::string_view());
}

std::string CNtripService::LogUserName(const _PER_SOCKET_CONTEXT& ctx) {
    const NtripSession* s = SessionOf(ctx);
    return s ? UserLogName(s->m_strUserKey) : std::string();
}

void CNtripService::OnStarting() {
    // The engine starts with no connection: nothing is counted against the accounts.
    m_accounts.ForgetConnections();
    m_accounts.LoadAccounts();
    m_stats.LoadStatistics(g_nRestarted.exchange(0) != 0);
    LoadSettings(m_strHomeDir, m_settings, m_stats);
    {
        NearSettings near = LoadNearSettings(m_strHomeDir);
        std::lock_guard<std::mutex> g(m_nearLock);
        m_nearSettings = std::move(near);
    }
    m_bStatsLoaded.store(true, std::memory_order_release);
    if (CCasterServer* server = m_pServer.load()) {
        server->m_supervision.m_nRequestMs.store(uint64_t(m_settings.m_nRequestTimeout.load()) * 1000);
        server->m_nPendingPerAddress.store(m_settings.m_nPendingPerAddress.load());
        server->m_bIpv6.store(m_settings.m_bIpv6.load() != 0);
        std::vector<AddressPrefix> balancers;
        std::string bad;
        if (!ParseAddressPrefixes(m_settings.ProxyFrom(), &balancers, &bad)) {
            server->ServerMessage("[NETWORK] PROXYFROM: \"%s\" is not an address or prefix; no balancer is trusted.",
                                  bad.c_str());
            balancers.clear();
        }
        server->SetProxyFrom(std::move(balancers));
        // Read by Start right after this hook.
        auto inHome = [this](const std::string& path) {
            return path.empty() || path[0] == '/' || m_strHomeDir.empty() ? path : m_strHomeDir + "/" + path;
        };
        server->m_nTlsPort = m_settings.m_nTlsPort.load();
        switch (m_settings.m_nEngineBackend.load()) {
        case CasterSettings::BACKEND_EPOLL: server->m_backend = IoBackend::Epoll; break;
        case CasterSettings::BACKEND_IOURING: server->m_backend = IoBackend::Uring; break;
        case CasterSettings::BACKEND_AUTO: server->m_backend = IoBackend::Auto; break;
        default:
            server->m_backend = IoBackend::Auto;
            server->ServerMessage("[ENGINE] BACKEND is not auto, epoll or iouring: auto is used.");
        }
        server->m_strTlsCert = inHome(m_settings.TlsCert());
        server->m_strTlsKey = inHome(m_settings.TlsKey());
    }
    if (IsDefaultApiSecret(m_settings.ApiSecret())) {
        if (CCasterServer* server = m_pServer.load())
            server->ServerMessage("Warning: [API] secretkey in caster.ini is the built-in default: anyone can "
                                  "sign query requests. Set a secret of your own.");
    }
}

void CNtripService::OnStarted() {
    m_relay.Load();
    m_relay.StartAll();
    const EdgeSettingsText text = m_settings.Edge();
    if (text.strOrigins.empty()) return;
    EdgeConfig config;
    std::vector<std::string> bad;
    config.arrOrigins = ParseEdgeOrigins(text.strOrigins, &bad);
    for (const std::string& entry : bad)
        Log(234, "[EDGE] ORIGINS: \"" + entry + "\" is not host:port; left out.");
    config.strUser = text.strUser;
    config.strKey = text.strKey;
    config.strTlsCa = text.strTlsCa.empty() || text.strTlsCa[0] == '/' || m_strHomeDir.empty()
                          ? text.strTlsCa
                          : m_strHomeDir + "/" + text.strTlsCa;
    config.nTimeoutMs = m_settings.m_nEdgeTimeout.load() * 1000;
    config.fnLingerS = [this] { return m_settings.m_nEdgeLinger.load(); };
    config.fnRefreshS = [this] { return m_settings.m_nEdgeTableRefresh.load(); };
    m_edge.Start(std::move(config));
}

void CNtripService::OnStopping() {
    // Every relay worker ends before the engine removes their sources.
    m_edge.Stop();
    m_relay.StopAll();
}

void CNtripService::OnStopped() {
    m_bFlushNow.store(true, std::memory_order_release);
}

void CNtripService::OnSupervise(bool last) {
    if (CCasterServer* server = m_pServer.load(); server && !last) SampleLive(*server);
    int64_t t = int64_t(time(nullptr));
    if (last) {
        // The engine object is going away: the statistics are written one last time.
        m_stats.FlushStatistics(false, t);
        return;
    }
    bool hourly = t / 3600 != m_tLastFlush / 3600;
    if (hourly || m_bFlushNow.load(std::memory_order_acquire)) {
        m_bFlushNow.store(false, std::memory_order_release);
        if (hourly) m_tLastFlush = t;
        m_stats.FlushStatistics(hourly, t);
        m_tLastLightFlush = t;
        return;
    }
    // Between full flushes, totalpas.txt alone is rewritten every few seconds, so that a kill
    // loses at most that much online time: a source still online is written with its open
    // period (END 0), which the load after a crash closes at this flush time. Not before the
    // first load: the tables would still be empty and replace the statistics of the last run.
    int64_t interval = m_settings.m_nLightFlushSeconds.load();
    if (m_bStatsLoaded.load(std::memory_order_acquire) &&
        (t - m_tLastLightFlush >= interval || t < m_tLastLightFlush)) {
        m_tLastLightFlush = t;
        m_stats.LightFlush(t);
    }
}

void CNtripService::SampleLive(CCasterServer& server) {
    // A copy of the counters under the engine's shared locks; the series takes its own lock after.
    std::vector<LiveSourceSample> samples;
    const uint64_t tick = CCasterServer::TickNow();
    server.ForEachSource([&](const std::string& key, const _PER_SOCKET_CONTEXT& source,
                             const std::vector<_PER_SOCKET_CONTEXT*>& clients) {
        LiveSourceSample& s = samples.emplace_back();
        s.m_strMount = key;
        _PER_IO_CONTEXT* recv = source.m_pResumeRecvIo.load();
        s.m_nBytesReceived = recv ? uint64_t(recv->m_nTotalBytes.load(std::memory_order_relaxed)) : 0;
        s.m_nRovers = uint32_t(clients.size());
        if (const StreamAnalyser* a = AnalyserOf(source)) {
            s.m_nValidFrames = a->GetValidFrames();
            s.m_nErrorFrames = a->GetErrorFrames();
        }
        const uint64_t last = source.m_tLastActivity.load(std::memory_order_relaxed);
        s.m_nLastBlockAgeMs = tick > last ? tick - last : 0;
    });
    m_live.Sample(int64_t(tick / 1000), samples);
}

int CNtripService::OnSourceAdmit(_PER_SOCKET_CONTEXT* source, bool keyTaken, int* count) {
    NtripSession& ss = *SessionOf(*source);
    std::unique_lock<std::shared_mutex> g(m_serviceLock);
    if (keyTaken) {
        *count = _Sources(ss.m_strAccountKey);
        return -1;
    }
    int r = m_accounts.ReserveSource(ss.m_strAccountKey, source->m_nId, count);
    if (r != 0) return r;
    ss.m_pStatNode = m_stats.BeginOnline(ss.m_strUserKey, source->m_strMount);
    return 0;
}

int CNtripService::OnClientAdmit(_PER_SOCKET_CONTEXT* client, int* count) {
    NtripSession& cl = *SessionOf(*client);
    std::unique_lock<std::shared_mutex> g(m_serviceLock);
    return m_accounts.AdmitClient(cl.m_strAccountKey, client->m_nId, client->m_strMount, count);
}

void CNtripService::OnSourceLeaving(_PER_SOCKET_CONTEXT* source, int /*clientsCounted*/, bool running) {
    NtripSession& ss = *SessionOf(*source);
    std::unique_lock<std::shared_mutex> g(m_serviceLock);
    // Every client admitted to this source is released once, whichever removal comes first.
    m_accounts.ReleaseClientsOf(source->m_strMount);
    // A stopping engine removes no source one by one: its count goes with it here.
    if (!running) m_accounts.ReleaseSource(source->m_nId);
    if (running) Notify(WM_ACCOUNT_CLIENTS, _Clients(ss.m_strAccountKey), ss.m_strUserKey);
    if (ss.m_pStatNode && ss.m_pStatNode->BEGIN != 0)
        m_stats.EndOnline(ss.m_pStatNode, running, ss.m_strUserKey);
}

void CNtripService::OnSourceRemoved(_PER_SOCKET_CONTEXT* source, bool firstRemoval) {
    NtripSession& ss = *SessionOf(*source);
    Notify(WM_CONNECTION_LIST, LIST_SOURCE_REMOVED, source->m_strMount);
    if (!firstRemoval) return;
    std::unique_lock<std::shared_mutex> g(m_serviceLock);
    m_accounts.ReleaseSource(source->m_nId);
    Notify(WM_ACCOUNT_MOUNTS, _Sources(ss.m_strAccountKey), ss.m_strUserKey);
}

void CNtripService::OnClientRemoved(_PER_SOCKET_CONTEXT* client, const std::string& label) {
    NtripSession& cl = *SessionOf(*client);
    // A nearest-base rover stands in the window's tree under the base it receives.
    std::string shown = label;
    if (cl.m_pNear) {
        std::lock_guard<std::mutex> g(cl.m_pNear->m_lock);
        if (!cl.m_pNear->m_strBase.empty())
            shown = cl.m_pNear->m_strBase + ":" + client->m_szPeerIp + "(" + std::to_string(client->m_nPeerPort) + ")";
    }
    std::unique_lock<std::shared_mutex> g(m_serviceLock);
    m_accounts.ReleaseClient(client->m_nId);
    int online = _Clients(cl.m_strAccountKey);
    Notify(WM_CONNECTION_LIST, LIST_CLIENT_REMOVED, shown);
    Notify(WM_ACCOUNT_CLIENTS, online, cl.m_strUserKey);
}

void CNtripService::OnAllSourcesRemoved() {
    Notify(WM_CONNECTION_LIST, LIST_SOURCE_REMOVED, std::nullopt);
    Notify(WM_ACCOUNT_CLIENTS, 0, std::nullopt);
}

void CNtripService::OnRelayRemoved(const std::string& mountKey) {
    m_relay.Table().RequestReconnect(mountKey);
    m_edge.SourceRemoved(mountKey);
}

// ---------------------------------------------------------------------------------------------
// Replies

std::string CNtripService::MaskPassword(std::string_view password) {
    return password.empty() ? std::string() : std::string("***");
}

std::string CNtripService::QuotedHeaderText(std::string_view path) {
    size_t end = path.find_first_of("\r\n");
    if (end != std::string_view::npos) path = path.substr(0, end);
    std::string out(path);
    for (char& c : out) {
        unsigned char u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7f || c == '"' || c == '\\') c = '_';
    }
    return out;
}

void CNtripService::SendReply(CCasterServer& server, _PER_SOCKET_CONTEXT* ctx, const std::string& text) {
    _PER_IO_CONTEXT* io = server.SendIoOf(ctx);
    bool sent = text.size() < static_cast<size_t>(MAX_BUFFER_LEN)
                    ? server.QueuedSend(ctx, io, text.data(), static_cast<int>(text.size()))
                    : server.LargeSend(ctx, io, text.data(), static_cast<int>(text.size()));
    // A reply that cannot go out must not leave the peer waiting for the idle rule.
    if (!sent) {
        server.Log(467, "Failed to send a reply of %zu bytes to %s:%d; the connection is closed.", text.size(),
                   ctx->m_szPeerIp, ctx->m_nPeerPort);
        server._RemoveContext(ctx);
    }
}

// ---------------------------------------------------------------------------------------------
// Browser requests: the status page, the query API, the logo and the login page

void CNtripService::BrowserRequest(CCasterServer& server, _PER_SOCKET_CONTEXT* ctx, RequestClass cls,
                                   const std::string& path) {
    NtripSession& cs = *SessionOf(*ctx);
    std::string reply;
    enum { NONE, QUERY, DEFAULT } sent = NONE; // the server message once the reply is on its way
    switch (cls) {
    case RequestClass::StatusPage:
        reply = StatusPageReply(server, ctx, path);
        sent = QUERY;
        break;
    case RequestClass::Verify:
        reply = VerifyApiReply(server, ctx, path);
        break;
    case RequestClass::GetAll:
        reply = GetAllApiReply(server, ctx, path);
        break;
    default:
        if (RouteBrowserPath(path) == WebRoute::LOGO) {
            reply = LogoReply();
        } else {
            bool version1 = cs.m_nNtripVersion != 2;
            bool table = path.empty() && version1 && OpenSwitchOn();
            reply = LoginPage(path, version1, OpenSwitchOn(),
                              table ? BuildSourceTable(server, SourceTableForm::Open, std::string(), true, &m_edge)
                                    : std::string());
            sent = DEFAULT;
        }
        break;
    }
    // A reply that cannot be sent removes the context: its peer is read before.
    const std::string peerIp = ctx->m_szPeerIp;
    const int peerPort = ctx->m_nPeerPort;
    server.SendIoOf(ctx);
    ctx->m_bCloseAfterSend.store(1);
    SendReply(server, ctx, reply);
    if (sent == QUERY) server.ServerMessage("send query to Client %s:%d .", peerIp.c_str(), peerPort);
    if (sent == DEFAULT) server.ServerMessage("send default to Client %s:%d .", peerIp.c_str(), peerPort);
}

std::string CNtripService::VerifyApiReply(CCasterServer& server, const _PER_SOCKET_CONTEXT* ctx,
                                          const std::string& path) {
    // The name's back-off and the signature's form are checked before any table is read, and
    // only the records of that name are copied.
    const VerifyQuery q = ParseVerify(path);
    if (LoginBlocked(server, ctx, q.m_strName)) return std::string(kVerifyNg);
    std::string reply(kVerifyNg);
    if (q.m_bCanMatch) {
        std::vector<ApiStatEntry> named;
        std::shared_lock<std::shared_mutex> g(m_serviceLock);
        if (!std::string_view(q.m_strName).starts_with(kPartnerPrefix))
            for (const auto& [identity, list] : m_stats.Table())
                for (const StatRecord& r : list)
                    if (ApiMountName(r.m_strMount) == q.m_strName)
                        named.push_back({identity, r.m_strMount, r.Snapshot()});
        reply = VerifyReply(path, m_settings.ApiSecret(), m_accounts.Table(), named);
    }
    if (reply == kVerifyNg) LoginFailed(ctx, q.m_strName);
    return reply;
}

std::string CNtripService::GetAllApiReply(CCasterServer& server, const _PER_SOCKET_CONTEXT* ctx,
                                          const std::string& path) {
    // GetAll names no account: its refused signatures share one back-off per address under a name
    // no account can have.
    static constexpr std::string_view kGetAllLogin = "/GetAll.html";
    if (LoginBlocked(server, ctx, kGetAllLogin)) return GetAllRefusal(GetAllCheck::NOT_AUTHORITY);
    // Time stamp and signature first: a refused request copies nothing.
    const int64_t now = int64_t(time(nullptr));
    const GetAllCheck check = CheckGetAll(path, m_settings.ApiSecret(), m_settings.m_nApiTimeout.load(), now);
    if (check != GetAllCheck::ACCEPTED) {
        if (check == GetAllCheck::NOT_AUTHORITY) LoginFailed(ctx, kGetAllLogin);
        return GetAllRefusal(check);
    }
    std::vector<ApiStatEntry> stats;
    {
        std::shared_lock<std::shared_mutex> g(m_serviceLock);
        for (const auto& [identity, list] : m_stats.Table())
            for (const StatRecord& r : list)
                stats.push_back({identity, r.m_strMount, r.Snapshot()});
    }
    return GetAllArray(now, stats);
}

namespace {

// The status page's copy of the live sources and their clients (under the engine's locks).
void CopyLiveSources(CCasterServer& server, PageModel& model) {
    server.ForEachSource([&](const std::string& key, const _PER_SOCKET_CONTEXT& source,
                             const std::vector<_PER_SOCKET_CONTEXT*>& clients) {
        const StreamAnalyser* a = AnalyserOf(source);
        if (!a) return;
        PageSource& p = model.m_arrSources.emplace_back();
        p.m_strMountKey = key;
        p.m_bRelay = SessionOf(source)->m_bRelay != 0;
        p.m_strPeerIp = source.m_szPeerIp;
        p.m_tConnect = source.m_tConnect;
        _PER_IO_CONTEXT* recv = source.m_pResumeRecvIo.load();
        p.m_nBytesReceived = recv ? uint64_t(recv->m_nTotalBytes.load(std::memory_order_relaxed)) : 0;
        p.m_nFormat = a->GetFormat();
        p.m_nPositionKnown = a->GetPositionFormat();
        p.m_dLat = a->GetLatitude();
        p.m_dLng = a->GetLongitude();
        p.m_dHeight = a->GetHeight();
        for (const _PER_SOCKET_CONTEXT* c : clients) {
            PageClient& pc = p.m_arrClients.emplace_back();
            pc.m_strPeerIp = c->m_szPeerIp;
            pc.m_tConnect = c->m_tConnect;
            _PER_IO_CONTEXT* send = c->m_pSendIo.load();
            pc.m_nBytesSent = send ? uint64_t(send->m_nTotalBytes.load(std::memory_order_relaxed)) : 0;
        }
    });
}

} // namespace

std::string CNtripService::StatusPageReply(CCasterServer& server, const _PER_SOCKET_CONTEXT* ctx,
                                           const std::string& path) {
    PageModel model;
    model.m_tNow = int64_t(time(nullptr));
    model.m_bHideClientRows = m_settings.m_bHideClientRows.load() != 0;
    // The page answers differently to a right key, so it is a login: a user name in back-off
    // gets the page of a wrong key without a check (a model without accounts, sources or
    // statistics), and a key that names no account counts as a refused login. Without an
    // account table CheckStatusLogin only reads the query.
    StatusLogin login = CheckStatusLogin(path, model);
    if (login.m_bAsked) {
        if (LoginBlocked(server, ctx, login.m_strUser)) return StatusPage(path, model);
        {
            std::shared_lock<std::shared_mutex> g(m_serviceLock);
            model.m_pAccounts = &m_accounts.Table();
            login = CheckStatusLogin(path, model);
            model.m_pAccounts = nullptr;
        }
        if (!login.m_bValid) LoginFailed(ctx, login.m_strUser);
    }
    // A copy of the live sources first (engine locks), then the account and statistics tables
    // under the service's lock: the page is rendered without any engine lock held.
    CopyLiveSources(server, model);
    std::shared_lock<std::shared_mutex> g(m_serviceLock);
    model.m_pAccounts = &m_accounts.Table();
    model.m_fnStatsOf = [this](const std::string& identity) {
        std::vector<PageStat> out;
        auto it = m_stats.Table().find(identity);
        if (it != m_stats.Table().end())
            for (const StatRecord& r : it->second)
                out.push_back({r.m_strMount, r.Snapshot()});
        return out;
    };
    model.m_fnHourlyOf = [this](const std::string& mountKey) { return m_stats.HourlyOf(mountKey); };
    model.m_fnRelayAdmits = [this](std::string_view key, std::string_view user, std::string_view password) {
        return m_relay.Table().AdmitsClient(key, user, password);
    };
    return StatusPage(path, model);
}

// ---------------------------------------------------------------------------------------------
// Reception

void CNtripService::OnReceive(CCasterServer& server, _PER_SOCKET_CONTEXT* ctx, _PER_IO_CONTEXT* io) {
    // An admitted source's blocks are its stream: no request classification.
    if (ctx->m_nKind.load() == KIND_SOURCE) {
        if (SourceBlock(server, ctx, io->m_szBuffer, io->m_nLastBytes)) server.PostRecv(io);
        return;
    }
    NtripSession& cs = EnsureSession(*ctx);
    IMainWindow* w = m_pWindow.load();
    const BlockSwitches sw = ReadBlockSwitches(w);
    ReceiveState state;
    state.nKind = ctx->m_nKind.load();
    state.nNtripVersion = cs.m_nNtripVersion;
    state.bSelected = sw.pSelected == ctx;
    state.bDetail = sw.bDetail;
    state.bOpenTable = w && w->OpenSourceTableOn();

    Classification c = ClassifyReceive(io->m_szBuffer, io->m_nLastBytes, state);
    if (c.dump) {
        std::string line = RecvMessage(ctx->m_szPeerIp, ctx->m_nPeerPort, *c.dump,
                                       static_cast<int>(io->m_nLastBytes), state.nKind);
        server.ServerMessage("%s", line.c_str());
    }
    if (c.lastGga) {
        std::lock_guard<std::mutex> g(cs.m_ggaLock);
        cs.m_strLastGga = std::move(*c.lastGga);
    }
    if (c.bRefreshDetail) server.NotifyDetail(ctx);
    // Whatever a nearest-base rover sends after its request is read for positions only (an
    // upload or request in its place included).
    if (cs.m_pNear) {
        NearData(server, ctx, io);
        return;
    }

    switch (c.cls) {
    case RequestClass::Upload:
        Upload(server, ctx, io);
        return;
    case RequestClass::OpenSourceTable:
        cs.m_nNtripVersion = c.nNtripVersion;
        OpenSourceTable(server, ctx);
        return;
    case RequestClass::ClientRequest:
        cs.m_nNtripVersion = c.nNtripVersion;
        ClientRequest(server, ctx, io, c.path);
        return;
    case RequestClass::StatusPage:
    case RequestClass::Verify:
    case RequestClass::GetAll:
    case RequestClass::LoginPage:
        // Every browser request gets a whole answer and the connection closes after it.
        cs.m_nNtripVersion = c.nNtripVersion;
        BrowserRequest(server, ctx, c.cls, c.path);
        return;
    case RequestClass::ConnectionData:
        // What clients send after their login (positions) and data of unrecognised
        // connections is not forwarded.
        server.PostRecv(io);
        return;
    }
}

// ---------------------------------------------------------------------------------------------
// Source admission

void CNtripService::Upload(CCasterServer& server, _PER_SOCKET_CONTEXT* ctx, _PER_IO_CONTEXT* io) {
    if (ctx->m_nKind.load() != KIND_NONE) {
        RefuseSecondUpload(server, ctx);
        return;
    }
    const UploadRequest req = ParseUpload(ReceivedText(io->m_szBuffer, io->m_nLastBytes));
    if (req.form == UploadForm::NoVersionHeader) {
        server.TextResponse(ctx, replytext::kBadRequestV2);
        return;
    }
    SessionOf(*ctx)->m_nNtripVersion = req.nVersion;
    if (req.form == UploadForm::BadRequestLine) {
        server.TextResponse(ctx, replytext::BadRequest(req.nVersion));
        return;
    }
    // A user name with control bytes is refused like a wrong one: no account has it, and it must
    // reach neither the log lines nor the statistics.
    int rc = IsPrintableUserName(req.user) ? CheckLogin(server, ctx, req.user, req.password) : -1;
    if (rc < 0) {
        FinalUploadReply(server, ctx, io, replytext::UploadUnauthorized(req.nVersion, rc));
        // The password never reaches the log.
        server.Log(234, "Unauthorized user:%s password:%s .", req.user.c_str(), MaskPassword(req.password).c_str());
        return;
    }
    // A name no client could ask for (empty, blank, longer than 100 bytes, control bytes) is a
    // bad request: it is refused before admission creates a statistics record for it.
    if (!ValidMountName(req.mount)) {
        FinalUploadReply(server, ctx, io, replytext::BadRequest(req.nVersion));
        server.Log(234, "Failed to mount:%s .", (req.mount + "(" + LowerAscii(req.user) + ")").c_str());
        return;
    }
    AdmitUpload(server, ctx, io, req);
}

void CNtripService::FinalUploadReply(CCasterServer& server, _PER_SOCKET_CONTEXT* ctx, _PER_IO_CONTEXT* io,
                                     const std::string& text) {
    if (!ctx->m_pResumeRecvIo) ctx->m_pResumeRecvIo = io;
    ctx->m_bCloseAfterSend.store(1);
    server.TextResponse(ctx, text);
}

void CNtripService::AdmitUpload(CCasterServer& server, _PER_SOCKET_CONTEXT* ctx, _PER_IO_CONTEXT* io,
                                const UploadRequest& req) {
    NtripSession& cs = *SessionOf(*ctx);
    const std::string userLower = LowerAscii(req.user);
    cs.m_strAccountKey = req.password;
    cs.m_strUserKey = userLower + "@" + req.password;
    ctx->m_strMount = req.mount + "@" + req.password;
    // Everything other threads read once the source is published (the analyser that source
    // tables look at, the STR text, chunked coding, the weight) is prepared before admission
    // publishes the context under the main lock; a refused upload never becomes visible.
    cs.m_strSourceStr = req.str;
    if (req.bHiTargetAgent) cs.m_nWeight = m_settings.m_nHiTargetWeight.load();
    cs.m_bChunked = req.bChunked ? 1 : 0;
    auto analyser = std::make_unique<StreamAnalyser>(server.Log());
    analyser->SetChunked(req.bChunked);
    analyser->SetDetail(DetailOn());
    cs.m_pAnalyser = std::move(analyser);

    int count = 0;
    int r = server.AdmitSource(ctx->m_strMount, ctx, &count);
    if (r > 0) metrics::CountRefusal(metrics::Refusal::Limit);
    if (r != 0) {
        cs.m_pAnalyser.reset();
        FinalUploadReply(server, ctx, io, replytext::MountRefused(req.nVersion, r));
        server.Log(234, "Failed to mount:%s .", LogMountName(*ctx).c_str());
        return;
    }
    Notify(WM_CONNECTION_LIST, LIST_SOURCE_ADDED, ctx->m_strMount + "(" + userLower + ")");

    // Counts continue across reconnections. This runs before the reply is queued: the reply's
    // send completion re-posts the receive, after which another worker may feed the analyser.
    {
        std::shared_lock<std::shared_mutex> g(m_serviceLock);
        if (StatRecord* rec = cs.m_pStatNode) {
            CStatistics::SetPrior(rec, cs.m_nWeight);
            cs.m_pAnalyser->SeedCounts(rec->VALID.load(), rec->ERROR.load());
        }
    }
    if (!ctx->m_pResumeRecvIo) ctx->m_pResumeRecvIo = io;
    ctx->m_bCloseAfterSend.store(0);
    server.TextResponse(ctx, replytext::UploadOk(req.nVersion));

    // Log lines name the account by its user, never by its key (the key is the password).
    const std::string logMount = LogMountName(*ctx);
    if (req.agent)
        server.ServerMessage("NtripServer %s was connected(%s:%d) agent(%s).", logMount.c_str(), ctx->m_szPeerIp,
                             ctx->m_nPeerPort, req.agent->c_str());
    else
        server.ServerMessage("NtripServer %s was connected(%s:%d).", logMount.c_str(), ctx->m_szPeerIp,
                             ctx->m_nPeerPort);
    Notify(WM_ACCOUNT_MOUNTS, count, cs.m_strUserKey);
}

// ---------------------------------------------------------------------------------------------
// Client admission

void CNtripService::ClientRequest(CCasterServer& server, _PER_SOCKET_CONTEXT* ctx, _PER_IO_CONTEXT* io,
                                  const std::string& path) {
    NtripSession& cs = *SessionOf(*ctx);
    auto creds = ParseClientLogin(ReceivedText(io->m_szBuffer, io->m_nLastBytes));
    if (!creds || !IsPrintableUserName(creds->user) || CheckLogin(server, ctx, creds->user, creds->password) < 0) {
        server.SendIoOf(ctx);
        ctx->m_bCloseAfterSend.store(1);
        SendReply(server, ctx, replytext::ClientUnauthorized(QuotedHeaderText(path)));
        server.ServerMessage("send 401 to Client %s:%d .", ctx->m_szPeerIp, ctx->m_nPeerPort);
        return;
    }
    const std::string& password = creds->password;
    const std::string userLower = LowerAscii(creds->user);
    // A mountpoint name with control bytes names no mountpoint: the answer is the account's
    // source table, as for a mountpoint that has no source.
    if (!path.empty() && !IsPrintableName(path)) {
        cs.m_strUserKey = userLower + "@" + password;
        cs.m_strAccountKey = password;
        AuthorisedSourceTable(server, ctx);
        return;
    }
    if (const NearSettings near = Near(); !near.m_strMount.empty() && path == near.m_strMount) {
        ctx->m_strMount = path + "@" + password;
        cs.m_strUserKey = userLower + "@" + password;
        cs.m_strAccountKey = password;
        NearRequest(server, ctx, io, ReceivedText(io->m_szBuffer, io->m_nLastBytes));
        return;
    }
    if (StartsWithNoCase(path, "RELAY_") && m_relay.Table().AdmitsClient(path, userLower, password)) {
        ctx->m_strMount = path;
        cs.m_strUserKey = "VOLTHERN";
        cs.m_strAccountKey = "VOLTHERN";
    } else {
        ctx->m_strMount = path + "@" + password;
        cs.m_strUserKey = userLower + "@" + password;
        cs.m_strAccountKey = password;
    }
    if (path.empty()) {
        if (cs.m_nNtripVersion == 2) {
            ctx->m_bCloseAfterSend.store(1);
            server.TextResponse(ctx, replytext::ClientNotFoundV2());
        } else {
            AuthorisedSourceTable(server, ctx);
        }
        return;
    }
    AttachToSource(server, ctx, io);
}

// m_nKind becomes KIND_CLIENT only when the client is attached and counted: the removal of a
// client gives its count back, so a client that was answered with a refusal or a source table
// and then fails or idles out must not be taken for one.
void CNtripService::AttachToSource(CCasterServer& server, _PER_SOCKET_CONTEXT* ctx, _PER_IO_CONTEXT* io) {
    Attach(server, ctx, io, true);
}

void CNtripService::Attach(CCasterServer& server, _PER_SOCKET_CONTEXT* ctx, _PER_IO_CONTEXT* io, bool edgeAllowed) {
    NtripSession& cs = *SessionOf(*ctx);
    const std::string peer =
        ctx->m_strMount + ":" + ctx->m_szPeerIp + "(" + std::to_string(ctx->m_nPeerPort) + ")";
    if (!ctx->m_pResumeRecvIo) ctx->m_pResumeRecvIo = io;
    const int version = cs.m_nNtripVersion;
    int online = 0;
    int r = server.AttachClient(
        ctx->m_strMount, ctx,
        [&](const _PER_SOCKET_CONTEXT& source) {
            ctx->m_bCloseAfterSend.store(0);
            return replytext::ClientOk(version, SessionOf(source)->m_bChunked != 0);
        },
        &online);
    if (r == ATTACH_GONE) return;
    if (r == ATTACH_NO_SOURCE) {
        if (edgeAllowed && EdgeClient(server, ctx, io)) return;
        metrics::CountRefusal(metrics::Refusal::NoMountpoint);
        AuthorisedSourceTable(server, ctx);
        return;
    }
    if (r != 0) {
        RefuseLimited(server, ctx, r);
        return;
    }
    Notify(WM_CONNECTION_LIST, LIST_CLIENT_ADDED, peer);
    server.ServerMessage("NtripClient %s was connected.", LogMountName(*ctx).c_str());
    Notify(WM_ACCOUNT_CLIENTS, online, cs.m_strUserKey);
    server.PostRecv(io);
}

// ---------------------------------------------------------------------------------------------
// Stream data and fan-out

void CNtripService::RefuseSecondUpload(CCasterServer& server, _PER_SOCKET_CONTEXT* ctx) {
    server.TextResponse(ctx, replytext::Conflict());
    server.Log(234, "Failed to mount:%s .", LogMountName(*ctx).c_str());
    server._RemoveContext(ctx);
}

bool CNtripService::SourceBlock(CCasterServer& server, _PER_SOCKET_CONTEXT* ctx, const char* data, size_t length) {
    const BlockSwitches sw = ReadBlockSwitches(m_pWindow.load());
    if (sw.bDetail) {
        std::string dump = DumpReceived(HideCredentials(std::string_view(data, length)));
        std::string line =
            RecvMessage(ctx->m_szPeerIp, ctx->m_nPeerPort, dump, static_cast<int>(length), KIND_SOURCE);
        server.ServerMessage("%s", line.c_str());
    }
    if (sw.pSelected == ctx) {
        std::string_view text = ReceivedText(data, length);
        if (StartsWithNoCase(text, "$G")) {
            NtripSession& cs = *SessionOf(*ctx);
            std::lock_guard<std::mutex> g(cs.m_ggaLock);
            cs.m_strLastGga = std::string(text);
        }
        server.NotifyDetail(ctx);
    }
    // The one request a source may still send: a new upload on its own connection.
    if (IsPostRequest(std::string_view(data, std::min<size_t>(length, 5)))) {
        RefuseSecondUpload(server, ctx);
        return false;
    }
    FeedSource(server, ctx, data, static_cast<int>(length), sw);
    return true;
}

// The hot path of every source, uploaded or relayed: the block is framed by the analyser, each
// complete block goes to the engine's fan-out, and the statistics record gets the position and
// the frame counters.
void CNtripService::FeedSource(CCasterServer& server, _PER_SOCKET_CONTEXT* ctx, const char* data, int length,
                               const BlockSwitches& sw) {
    metrics::MarkBlockReceived();
    NtripSession& cs = *SessionOf(*ctx);
    StreamAnalyser* analyser = cs.m_pAnalyser.get();
    analyser->SetDetail(sw.bDetail);
    const uint8_t* bytes = reinterpret_cast<const uint8_t*>(data);
    int consumed = 0;
    while (consumed < length) {
        int n = analyser->Feed(bytes + consumed, length - consumed);
        if (n <= 0) break; // Feed always takes the whole block; never spin on a refusal
        consumed += n;
        if (analyser->GetBlockReady() == StreamAnalyser::BLOCK_READY) {
            int i = analyser->GetRingLast();
            FanOut(server, ctx, i, sw.pSelected);
            if (sw.bDetail)
                server.ServerMessage("%s [%s] recv data from Client :%d frame:%d.",
                                     UserLogName(cs.m_strUserKey).c_str(),
                                     MountLogName(ctx->m_strMount, cs.m_strUserKey).c_str(),
                                     static_cast<int>(analyser->GetBlock(i).size()), i);
            analyser->ClearBlockReady();
        }
    }
    CStatistics::UpdateFromStream(cs.m_pStatNode, analyser->GetLatitude(), analyser->GetLongitude(),
                                  analyser->GetHeight(), analyser->GetValidFrames(), analyser->GetErrorFrames());
}

// ---------------------------------------------------------------------------------------------
// The relay workers' host

int CNtripService::AdmitRelaySource(const std::string& relayKey, _PER_SOCKET_CONTEXT** source, int* count) {
    CCasterServer* server = m_pServer.load();
    if (!server) return -1;
    _PER_SOCKET_CONTEXT* ctx = server->NewDetachedContext();
    NtripSession& cs = EnsureSession(*ctx);
    ctx->m_strMount = relayKey;
    cs.m_strUserKey = RELAY_ACCOUNT;
    cs.m_strAccountKey = RELAY_ACCOUNT;
    cs.m_bRelay = 1;
    cs.m_nNtripVersion = 1;
    cs.m_pAnalyser = std::make_unique<StreamAnalyser>(server->Log());
    // The receive context only counts the relay's bytes (the worker reads its socket itself).
    ctx->m_pResumeRecvIo = new _PER_IO_CONTEXT;
    int n = 0;
    int r = server->AdmitSource(relayKey, ctx, &n);
    if (count) *count = n;
    if (r != 0) {
        server->FreeDetachedContext(ctx);
        return r;
    }
    {
        std::shared_lock<std::shared_mutex> g(m_serviceLock);
        if (StatRecord* rec = cs.m_pStatNode) cs.m_pAnalyser->SeedCounts(rec->VALID.load(), rec->ERROR.load());
    }
    *source = ctx;
    Notify(WM_CONNECTION_LIST, LIST_SOURCE_ADDED, relayKey);
    Notify(WM_ACCOUNT_MOUNTS, n, std::string(RELAY_ACCOUNT));
    return 0;
}

void CNtripService::FeedRelaySource(_PER_SOCKET_CONTEXT* source, const char* data, size_t length, uint64_t total) {
    CCasterServer* server = m_pServer.load();
    // A block read just before the engine removed the relay's source is dropped: the context
    // waits in the garbage list and must not be fanned out or counted any more.
    if (!server || !server->IsPublishedSource(source)) return;
    source->m_tLastActivity.store(CCasterServer::TickNow());
    if (_PER_IO_CONTEXT* io = source->m_pResumeRecvIo.load()) io->m_nTotalBytes.store(int64_t(total));
    const BlockSwitches sw = ReadBlockSwitches(m_pWindow.load());
    if (sw.pSelected == source) server->NotifyDetail(source);
    FeedSource(*server, source, data, static_cast<int>(length), sw);
}

void CNtripService::ReleaseRelaySource(const std::string& relayKey, _PER_SOCKET_CONTEXT* source) {
    CCasterServer* server = m_pServer.load();
    // Found under its key, the context is published and thus alive; a removal racing this one
    // (the supervision's) leaves it in the garbage list, where a second removal changes nothing.
    if (server && server->FindSource(relayKey) == source) server->_RemoveContext(source);
}

void CNtripService::Log(int code, const std::string& text) {
    if (CCasterServer* server = m_pServer.load()) server->Log(code, "%s", text.c_str());
}

void CNtripService::NotifyRelayWindow(const std::string& relayKey) {
    if (m_fnRelayNotify) m_fnRelayNotify(relayKey);
}

// ---------------------------------------------------------------------------------------------
// The edge: origins' mountpoints relayed on demand

namespace {
// How long a rover waits for a relay that connects before it gets the missing mountpoint's reply:
// 10 s, but within the request deadline, which would otherwise drop the waiting rover unanswered.
std::chrono::milliseconds EdgeRoverWait(int32_t requestSeconds) {
    const int64_t ms = std::min<int64_t>(10000, int64_t(requestSeconds) * 1000 - 1000);
    return std::chrono::milliseconds(std::max<int64_t>(500, ms));
}
} // namespace

void CNtripService::RefuseLimited(CCasterServer& server, _PER_SOCKET_CONTEXT* ctx, int attachResult) {
    metrics::CountRefusal(metrics::Refusal::Limit);
    ctx->m_bCloseAfterSend.store(1);
    const std::string text = replytext::AccountLimited(attachResult);
    server.QueuedSend(ctx, server.SendIoOf(ctx), text.data(), static_cast<int>(text.size()));
    server.ServerMessage("send 503 to Client %s:%d .", ctx->m_szPeerIp, ctx->m_nPeerPort);
}

bool CNtripService::IsEdgeKey(std::string_view key) {
    return key.find('@') == std::string_view::npos && !StartsWithNoCase(key, "RELAY_");
}

bool CNtripService::EdgeAdmits(const std::string& mount, std::string_view user, std::string_view account) {
    bool admitted = true;
    m_relay.Table().Read(MakeRelayKey(mount), [&](const RelayDefinition& def) {
        admitted = RelayAdmits(def, user, account);
    });
    return admitted;
}

bool CNtripService::EdgeClient(CCasterServer& server, _PER_SOCKET_CONTEXT* ctx, _PER_IO_CONTEXT* io) {
    NtripSession& cs = *SessionOf(*ctx);
    const std::string suffix = "@" + cs.m_strAccountKey;
    std::string_view key = ctx->m_strMount;
    // Rovers of hand-written relays are filed under the relay account: not an edge request.
    if (cs.m_strAccountKey == RELAY_ACCOUNT || key.size() <= suffix.size() ||
        key.substr(key.size() - suffix.size()) != suffix)
        return false;
    const std::string mount(key.substr(0, key.size() - suffix.size()));
    if (!IsEdgeKey(mount) || !m_edge.Lists(mount)) return false;
    const std::string user = cs.m_strUserKey.substr(0, cs.m_strUserKey.size() - suffix.size());
    if (!EdgeAdmits(mount, user, cs.m_strAccountKey)) return false;
    ctx->m_strMount = mount;
    int online = 0;
    const int version = cs.m_nNtripVersion;
    int r = server.AttachClient(
        mount, ctx,
        [&](const _PER_SOCKET_CONTEXT& source) {
            ctx->m_bCloseAfterSend.store(0);
            return replytext::ClientOk(version, SessionOf(source)->m_bChunked != 0);
        },
        &online);
    if (r == ATTACH_NO_SOURCE) {
        // The relay is not streaming (yet): the rover waits for it, its receive not posted.
        EdgeWaiter w{ctx, io, ctx->m_nId,
                     std::chrono::steady_clock::now() + EdgeRoverWait(m_settings.m_nRequestTimeout.load())};
        if (m_edge.Demand(mount, w)) return true;
        ctx->m_strMount = mount + suffix;
        return false;
    }
    // Attached (or refused by a limit, or gone): the usual path says so.
    if (r == ATTACH_GONE) return true;
    if (r != 0) {
        RefuseLimited(server, ctx, r);
        return true;
    }
    Notify(WM_CONNECTION_LIST, LIST_CLIENT_ADDED,
           ctx->m_strMount + ":" + ctx->m_szPeerIp + "(" + std::to_string(ctx->m_nPeerPort) + ")");
    server.ServerMessage("NtripClient %s was connected.", LogMountName(*ctx).c_str());
    Notify(WM_ACCOUNT_CLIENTS, online, cs.m_strUserKey);
    server.PostRecv(io);
    return true;
}

void CNtripService::ResumeRover(const std::string& mount, const EdgeWaiter& waiter, bool bAttach) {
    CCasterServer* server = m_pServer.load();
    if (!server || !server->IsWaitingConnection(waiter.m_pClient, waiter.m_nId)) return;
    _PER_SOCKET_CONTEXT* ctx = waiter.m_pClient;
    if (bAttach) {
        ctx->m_strMount = mount;
        Attach(*server, ctx, waiter.m_pIo, false);
        return;
    }
    metrics::CountRefusal(metrics::Refusal::NoMountpoint);
    ctx->m_strMount = mount + "@" + SessionOf(*ctx)->m_strAccountKey;
    AuthorisedSourceTable(*server, ctx);
}

int CNtripService::RelayRovers(_PER_SOCKET_CONTEXT* source) {
    CCasterServer* server = m_pServer.load();
    if (!server || !server->IsPublishedSource(source)) return 0;
    std::shared_lock<std::shared_mutex> g(source->m_lock);
    return static_cast<int>(source->m_arrClients.size());
}

bool CNtripService::KeepRelaySource(_PER_SOCKET_CONTEXT* source) {
    CCasterServer* server = m_pServer.load();
    if (!server || !server->IsPublishedSource(source)) return false;
    source->m_tLastActivity.store(CCasterServer::TickNow());
    return true;
}

void CNtripService::FanOut(CCasterServer& server, _PER_SOCKET_CONTEXT* source, int i,
                           const _PER_SOCKET_CONTEXT* selected) {
    StreamAnalyser* analyser = SessionOf(*source)->m_pAnalyser.get();
    if (!analyser) return;
    std::span<const uint8_t> block = analyser->GetBlock(i);
    server.Broadcast(source, reinterpret_cast<const char*>(block.data()), static_cast<int>(block.size()),
                     analyser->GetFormat(), selected, analyser->GetFirstFrameEnd());
}

// ---------------------------------------------------------------------------------------------
// Source tables

std::string CNtripService::BuildSourceTable(CCasterServer& server, SourceTableForm form,
                                            const std::string& accountKey, bool openSwitch,
                                            const CEdgeRelays* edge) {
    std::string table;
    std::set<std::string, std::less<>> listed;
    const bool isEdge = edge && edge->Enabled();
    server.ForEachSource([&](const std::string& key, const _PER_SOCKET_CONTEXT& source,
                             const std::vector<_PER_SOCKET_CONTEXT*>&) {
        const StreamAnalyser* analyser = AnalyserOf(source);
        if (!analyser) return;
        if (isEdge && IsEdgeKey(key)) return;
        if (form == SourceTableForm::Authorised && !openSwitch) {
            size_t at = key.find('@');
            std::string_view account =
                at == std::string::npos ? std::string_view(key) : std::string_view(key).substr(at + 1);
            if (account != accountKey) return;
        }
        table += replytext::StrLine(key, SessionOf(source)->m_strSourceStr, analyser->GetFormatName());
        if (isEdge) listed.emplace(key.substr(0, key.find('@')));
    });
    const NearSettings near = Near();
    // An origin's own nearest-base entry is not the edge's: the edge answers that name itself.
    // Held here: the range of a for over *Table() would outlive the pointer it came from.
    const std::shared_ptr<const std::vector<OriginMount>> origins = isEdge ? edge->Table() : nullptr;
    if (origins)
        for (const OriginMount& m : *origins)
            if (!listed.count(m.strName) && m.strName != near.m_strMount) table += m.strLine + "\r\n";
    // The nearest-base mountpoint last, so that clients taking the first entry get a base: one
    // entry that asks for the rover's GGA.
    if (!near.m_strMount.empty()) table += replytext::NearStrLine(near.m_strMount);
    return replytext::SourceTable(std::move(table), form == SourceTableForm::Open);
}

void CNtripService::OpenSourceTable(CCasterServer& server, _PER_SOCKET_CONTEXT* ctx) {
    std::string reply = BuildSourceTable(server, SourceTableForm::Open, std::string(), true, &m_edge);
    server.SendIoOf(ctx);
    ctx->m_bCloseAfterSend.store(1);
    SendReply(server, ctx, reply);
}

void CNtripService::AuthorisedSourceTable(CCasterServer& server, _PER_SOCKET_CONTEXT* ctx) {
    NtripSession& cs = *SessionOf(*ctx);
    std::string reply =
        BuildSourceTable(server, SourceTableForm::Authorised, cs.m_strAccountKey, OpenSwitchOn(), &m_edge);
    server.SendIoOf(ctx);
    ctx->m_bCloseAfterSend.store(1);
    // A table of 8192 bytes or more goes with the large send, like the other forms.
    SendReply(server, ctx, reply);
    server.ServerMessage("send sourcetable to Client %s:%d .", ctx->m_szPeerIp, ctx->m_nPeerPort);
}

void CNtripService::LoginSourceTable(CCasterServer& server, _PER_SOCKET_CONTEXT* ctx) {
    // One send for the table and the page's closing tags, so that the close after the send
    // cannot fall between them.
    std::string reply = BuildSourceTable(server, SourceTableForm::Open, std::string(), true, &m_edge);
    reply += replytext::kLoginPageEnd;
    server.SendIoOf(ctx);
    ctx->m_bCloseAfterSend.store(1);
    SendReply(server, ctx, reply);
}
