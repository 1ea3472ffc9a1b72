// The NTRIP service: what the caster does with every completed receive, and what sources and
// clients mean. It classifies the first request of a connection, admits sources (SOURCE / POST
// uploads) and clients (GET with the NTRIP user agent), answers source-table requests, and hands
// every block a source uploads to the engine's fan-out. It owns what gives connections their
// meaning: the account store, the statistics, the settings and the relay definitions, and keeps
// them right through the engine's admission and removal hooks (ICasterEvents).
//
// Threads: OnReceive and what it calls run on completion workers (for one connection never twice
// at once, since a connection has at most one receive outstanding); FanOut also on relay
// workers; the hooks on whatever engine thread admits or removes; OnSupervise on the engine's
// supervision thread; set-up and the accessors on the operator thread.
//
// Locks: m_serviceLock guards the account table and the statistics tables (the stores take it
// themselves as their comments say). It comes after the engine's locks: the hooks take it while
// the engine holds its main lock, and the service never calls into the engine while holding it.
#ifndef CORVANE_CASTER_NTRIP_CNTRIPSERVICE_H
#define CORVANE_CASTER_NTRIP_CNTRIPSERVICE_H

#include "CLoginGuard.h"
#include "MainWindow.h"
#include "NearBase.h"
#include "NtripSession.h"
#include "RequestParser.h"

#include "caster/accounts/AccountStore.h"
#include "caster/engine/CCasterServer.h"
#include "caster/relay/CEdgeRelays.h"
#include "caster/relay/CRelayNtrip.h"
#include "caster/relay/RelayHost.h"
#include "caster/settings/CasterSettings.h"
#include "caster/stats/LiveSeries.h"
#include "caster/stats/Statistics.h"

#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

// Set from the command line (any argument) by the program; read and cleared by the next Start
// when it loads the statistics.
extern std::atomic<int> g_nRestarted;

// Which mountpoints a source table lists.
enum class SourceTableForm {
    Open,       // every listed mountpoint, with a Date line
    Authorised, // the mountpoints of one account (all when the open switch is on), no Date line
};

class CNtripService : public IReceiveHandler, public ICasterEvents, public IEdgeHost {
public:
    CNtripService();
    ~CNtripService() override;
    CNtripService(const CNtripService&) = delete;
    CNtripService& operator=(const CNtripService&) = delete;

    // --- Set-up, operator thread, before the engine starts ---
    // Makes this the receive handler and the event hooks of server; window (may be null) gets
    // the service's notifications.
    void Attach(CCasterServer& server, IMainWindow* window);
    // Home directory (caster.ini, count folder) and working directory (account, relay and
    // statistics files; "" = the process's working directory).
    void SetHomeDir(std::string home);
    void SetWorkDir(const std::string& dir);
    void SetLog(MlogHandle* log);
    // The relay window's status notification (a relay key); set before the engine starts.
    std::function<void(const std::string& relayKey)> m_fnRelayNotify;

    // --- What the service owns ---
    CAccountStore& Accounts() { return m_accounts; }
    CStatistics& Statistics() { return m_stats; }
    CasterSettings& Settings() { return m_settings; }
    CRelayNtrip& Relay() { return m_relay; }
    // The on-demand relays of an edge (idle unless caster.ini names origins).
    CEdgeRelays& Edge() { return m_edge; }
    CLoginGuard& LoginGuard() { return m_loginGuard; }
    // Shared hold of the account and statistics tables, for display walks.
    std::shared_lock<std::shared_mutex> ReadLock() { return std::shared_lock<std::shared_mutex>(m_serviceLock); }
    // An account's live counts (0 for an unknown key).
    int AccountClients(const std::string& accountKey);
    int AccountSources(const std::string& accountKey);
    // "Statistics Now": the next supervision pass writes the statistics.
    void RequestFlush();
    bool FlushPending() const { return m_bFlushNow.load(); }

    // --- IReceiveHandler ---
    void OnReceive(CCasterServer& server, _PER_SOCKET_CONTEXT* ctx, _PER_IO_CONTEXT* io) override;
    // A first request whose header block has not ended yet (see IsIncompleteRequest).
    bool RequestIncomplete(const char* data, size_t length) const override {
        return IsIncompleteRequest(std::string_view(data, length));
    }
    // A nearest-base rover that sent no usable position in time: the missing mountpoint's reply.
    void OnWaitExpired(CCasterServer& server, _PER_SOCKET_CONTEXT* ctx) override;

    // A block that begins "SOURCE " (connection not yet classified) or "POST ".
    void Upload(CCasterServer& server, _PER_SOCKET_CONTEXT* ctx, _PER_IO_CONTEXT* io);
    // An upload that passed its checks: the session's fields, the analyser, the admission and
    // its reply.
    void AdmitUpload(CCasterServer& server, _PER_SOCKET_CONTEXT* ctx, _PER_IO_CONTEXT* io,
                     const UploadRequest& req);
    // A refusal of an upload; the connection closes once it has been sent.
    void FinalUploadReply(CCasterServer& server, _PER_SOCKET_CONTEXT* ctx, _PER_IO_CONTEXT* io,
                          const std::string& text);
    // A GET with the NTRIP user agent, path as taken from the request line.
    void ClientRequest(CCasterServer& server, _PER_SOCKET_CONTEXT* ctx, _PER_IO_CONTEXT* io,
                       const std::string& path);
    // A logged-in client with its identity set, asking for a mountpoint: attached to its
    // source, refused by the account's limit, or answered with the account's source table.
    void AttachToSource(CCasterServer& server, _PER_SOCKET_CONTEXT* ctx, _PER_IO_CONTEXT* io);
    // One received block of an admitted source: the detail dump and the selected connection's
    // refresh, the new-upload check, then the feed. False when the connection was refused and
    // removed (no further receive).
    bool SourceBlock(CCasterServer& server, _PER_SOCKET_CONTEXT* ctx, const char* data, size_t length);
    // One received block of a source (uploaded or relayed): analyser, fan-out, statistics; sw is
    // the window's switches as read for this block.
    void FeedSource(CCasterServer& server, _PER_SOCKET_CONTEXT* ctx, const char* data, int length,
                    const BlockSwitches& sw);

    // Hands block i of the source's analyser ring to the engine's fan-out (selected: the window's
    // selection as read for this block). Call with no engine lock held.
    static void FanOut(CCasterServer& server, _PER_SOCKET_CONTEXT* source, int i,
                       const _PER_SOCKET_CONTEXT* selected);

    void OpenSourceTable(CCasterServer& server, _PER_SOCKET_CONTEXT* ctx);
    void AuthorisedSourceTable(CCasterServer& server, _PER_SOCKET_CONTEXT* ctx);
    // The table that follows the login page's text (the page itself comes with the status pages).
    void LoginSourceTable(CCasterServer& server, _PER_SOCKET_CONTEXT* ctx);

    // The whole source-table reply (status line, headers, STR lines, "ENDSOURCETABLE"). accountKey
    // filters the authorised form unless openSwitch is on. With edge, the origins' mountpoints
    // follow the caster's own, except names the own part lists already; the edge's relayed
    // sources appear only there, with their origin's line. The nearest-base mountpoint ends it.
    std::string BuildSourceTable(CCasterServer& server, SourceTableForm form, const std::string& accountKey,
                                 bool openSwitch, const CEdgeRelays* edge = nullptr);

    // The password as it may appear in a log line: never the password itself.
    static std::string MaskPassword(std::string_view password);
    // A request path made safe to stand inside a quoted header value: the path up to the first
    // CR or LF, with quotes, backslashes and other control bytes replaced by "_".
    static std::string QuotedHeaderText(std::string_view path);

    // The nearest-base mountpoint's settings as read at the last start.
    NearSettings Near() const;
    // The bases a rover of the nearest-base mountpoint may be given: every online base of its
    // account and every relayed mountpoint it is admitted to whose stream is framed and not
    // chunked and whose position is known (the analyser's first, else the source-table
    // entry's). New kinds of mountpoint (edge relays) join the choice here. No lock held.
    std::vector<NearCandidate> NearCandidates(CCasterServer& server, const NtripSession& rover);

    // The console's charts and health marks, sampled on every supervision pass. Any thread.
    const CLiveSeries& LiveSeries() const { return m_live; }

    // --- ICasterEvents ---
    void OnStarting() override;
    void OnStarted() override;
    void OnStopping() override;
    void OnStopped() override;
    void OnSupervise(bool last) override;
    int OnSourceAdmit(_PER_SOCKET_CONTEXT* source, bool keyTaken, int* count) override;
    int OnClientAdmit(_PER_SOCKET_CONTEXT* client, int* count) override;
    void OnSourceLeaving(_PER_SOCKET_CONTEXT* source, int clientsCounted, bool running) override;
    void OnSourceRemoved(_PER_SOCKET_CONTEXT* source, bool firstRemoval) override;
    void OnClientRemoved(_PER_SOCKET_CONTEXT* client, const std::string& label) override;
    void OnAllSourcesRemoved() override;
    void OnRelayRemoved(const std::string& mountKey) override;
    std::string LogMountName(const _PER_SOCKET_CONTEXT& ctx) override;
    std::string LogUserName(const _PER_SOCKET_CONTEXT& ctx) override;
    // An address in login back-off: its connections log nothing of their own.
    bool QuietPeer(const PeerKey& addr) override { return m_loginGuard.IsBlocked(addr, CCasterServer::TickNow()); }

    // --- IRelayHost: relay worker threads, no relay-table lock held ---
    int AdmitRelaySource(const std::string& relayKey, _PER_SOCKET_CONTEXT** source, int* count) override;
    void FeedRelaySource(_PER_SOCKET_CONTEXT* source, const char* data, size_t length, uint64_t total) override;
    void ReleaseRelaySource(const std::string& relayKey, _PER_SOCKET_CONTEXT* source) override;
    void Log(int code, const std::string& text) override;
    void NotifyRelayWindow(const std::string& relayKey) override;
    // --- IEdgeHost: edge relay threads, no lock of the edge held ---
    int RelayRovers(_PER_SOCKET_CONTEXT* source) override;
    bool KeepRelaySource(_PER_SOCKET_CONTEXT* source) override;
    void ResumeRover(const std::string& mount, const EdgeWaiter& waiter, bool bAttach) override;

private:
    // A logged-in rover whose mountpoint has no source of its account: true when an origin of
    // the edge lists it (the rover is then attached to its running relay or waits for it).
    bool EdgeClient(CCasterServer& server, _PER_SOCKET_CONTEXT* ctx, _PER_IO_CONTEXT* io);
    // A rover the account's limits refuse (attachResult: AttachClient's): the 503 reply, then
    // the close.
    void RefuseLimited(CCasterServer& server, _PER_SOCKET_CONTEXT* ctx, int attachResult);
    // An edge relay's source is filed under the bare mountpoint name: no "@" (uploads) and no
    // relay prefix (hand-written relays).
    static bool IsEdgeKey(std::string_view key);
    // White and black lists of a relay definition named like the edge mountpoint decide, when
    // it has them; otherwise every account of the edge may receive it.
    bool EdgeAdmits(const std::string& mount, std::string_view user, std::string_view account);
    void Attach(CCasterServer& server, _PER_SOCKET_CONTEXT* ctx, _PER_IO_CONTEXT* io, bool edgeAllowed);
    // A logged-in client asking for the nearest-base mountpoint (its identity set): positions
    // from the request, then a base or the wait for a position.
    void NearRequest(CCasterServer& server, _PER_SOCKET_CONTEXT* ctx, _PER_IO_CONTEXT* io, std::string_view request);
    // Bytes a nearest-base rover sent after its request.
    void NearData(CCasterServer& server, _PER_SOCKET_CONTEXT* ctx, _PER_IO_CONTEXT* io);
    // A position of the rover (at most once a second): its first base or a move. False when the
    // rover was answered and closes (no base within reach before its first).
    bool NearPosition(CCasterServer& server, _PER_SOCKET_CONTEXT* ctx, const GgaFix& fix);
    // A rover without a base in reach before its first: the missing mountpoint's reply, or the
    // close when its stream's reply went out early.
    void NearRefuse(CCasterServer& server, _PER_SOCKET_CONTEXT* ctx);
    // The first base of a waiting rover: the stream's reply, then its frames.
    void NearAttach(CCasterServer& server, _PER_SOCKET_CONTEXT* ctx, const NearChoice& choice, const GgaFix& basePos);
    void BrowserRequest(CCasterServer& server, _PER_SOCKET_CONTEXT* ctx, RequestClass cls, const std::string& path);
    std::string StatusPageReply(CCasterServer& server, const _PER_SOCKET_CONTEXT* ctx, const std::string& path);
    std::string VerifyApiReply(CCasterServer& server, const _PER_SOCKET_CONTEXT* ctx, const std::string& path);
    std::string GetAllApiReply(CCasterServer& server, const _PER_SOCKET_CONTEXT* ctx, const std::string& path);
    void SendReply(CCasterServer& server, _PER_SOCKET_CONTEXT* ctx, const std::string& text);
    // The conflict reply and removal of a source or client that sends a new upload.
    void RefuseSecondUpload(CCasterServer& server, _PER_SOCKET_CONTEXT* ctx);
    void Notify(unsigned message, int64_t wParam, std::optional<std::string> text);
    // The login check of uploads and client requests: CheckAccount, and the built-in relay
    // account refused as a bad user or password (it serves relay workers only). An address in
    // login back-off (m_loginGuard) is refused as a bad user or password without a check, and
    // the rest of that attempt logs nothing.
    int CheckLogin(CCasterServer& server, const _PER_SOCKET_CONTEXT* ctx, const std::string& user,
                   const std::string& password);
    // The back-off of every login (NTRIP, status page, query API): true when ctx's attempt for
    // user must be refused unchecked (the rest of the attempt then logs nothing); LoginFailed
    // counts a checked attempt that was refused.
    bool LoginBlocked(CCasterServer& server, const _PER_SOCKET_CONTEXT* ctx, std::string_view user);
    void LoginFailed(const _PER_SOCKET_CONTEXT* ctx, std::string_view user);
    // One sample of every published source into m_live (supervision thread, no lock held).
    void SampleLive(CCasterServer& server);
    bool DetailOn() const;
    bool OpenSwitchOn() const;
    int _Clients(const std::string& accountKey) const; // m_serviceLock held
    int _Sources(const std::string& accountKey) const; // m_serviceLock held

    std::atomic<CCasterServer*> m_pServer{nullptr};
    std::atomic<IMainWindow*> m_pWindow{nullptr};
    std::string m_strHomeDir = "/var/lib/corvane"; // set before Start
    std::string m_strWorkDir;                      // set before Start

    std::shared_mutex m_serviceLock; // before the stores that use it
    CAccountStore m_accounts;        // its table: m_serviceLock
    CStatistics m_stats;             // its tables: m_serviceLock
    CasterSettings m_settings;
    CRelayNtrip m_relay; // the relay window object: relay table and its lock
    CEdgeRelays m_edge{*this};
    CLoginGuard m_loginGuard;
    CLiveSeries m_live;
    mutable std::mutex m_nearLock;
    NearSettings m_nearSettings; // m_nearLock; read at start

    std::atomic<bool> m_bFlushNow{false};
    std::atomic<bool> m_bStatsLoaded{false}; // set once Start has loaded the statistics
    int64_t m_tLastFlush = 0;                // the supervision thread's
    int64_t m_tLastLightFlush = 0;           // the supervision thread's
};

#endif
