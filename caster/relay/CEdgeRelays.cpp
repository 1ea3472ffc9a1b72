/*
 * Relays mountpoints from a list of origin casters on demand. A table thread reads each origin's
 * source table in turn and merges the tables into one union, where the first origin listing a name
 * supplies its entry, plus a map from name to listing origins; it repeats after the refresh
 * interval. Demand and Warm start one detached relay thread per listed mountpoint. That thread
 * connects to the listing origins in rotation, admits a local source through the host once an
 * origin accepts, feeds it the stream and resumes queued rovers. m_lock guards the maps, tables,
 * waiter lists and thread count, and eventfds cut waits short; Stop must end every thread before
 * destruction.
 */
#include "CEdgeRelays.h"

#include "CRelaySocket.h"
#include "RelayProtocol.h"

#include "caster/base/TlsContext.h"

#include <algorithm>
#include <cerrno>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <utility>

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kSliceMs = 250; // longest wait between two looks at stop, rovers and linger

// 0 once the deadline has passed; capped at 2^30 ms so the cast to int cannot overflow.
int MsLeft(Clock::time_point deadline) {
    auto n = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return n < 0 ? 0 : static_cast<int>(std::min<int64_t>(n, 1 << 30));
}

int NewWakeFd() {
    // Non-blocking, so Drain never waits. Failure gives -1, which Signal, Drain and _Sleep check.
    return ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
}

void Signal(int fd) {
    if (fd < 0) return;
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(fd, &one, sizeof one);
}

// One read of an eventfd without EFD_SEMAPHORE resets its counter to zero, so one drain absorbs
// any number of signals.
void Drain(int fd) {
    if (fd < 0) return;
    uint64_t n = 0;
    [[maybe_unused]] ssize_t rc = ::read(fd, &n, sizeof n);
}

// Connects sock to origin (TLS included) within timeoutMs; keepGoing() is asked at every
// slice and ends the attempt when false. "" when connected, else why not.
std::string ConnectOrigin(CRelaySocket& sock, const EdgeOrigin& origin, const std::string& caFile, int timeoutMs,
                          int wakeFd, const std::function<bool()>& keepGoing) {
    if (!sock.Create() || !sock.SetTimeouts(timeoutMs + 1000)) return "no socket";
    std::vector<sockaddr_storage> addrs;
    // Every resolved address is tried in order, all within the one deadline.
    if (!ResolveRelayHost(origin.strHost, &addrs) || addrs.empty()) return "host not found";
    if (!sock.SetNonBlocking()) return "no socket";
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    CRelaySocket::ConnectResult connected = CRelaySocket::CONNECT_FAILED;
    for (const sockaddr_storage& addr : addrs) {
        // Each wait is at most one slice, and between slices the wake fd is drained and keepGoing
        // asked. With timeoutMs 5000 that is up to 20 slices across all addresses; once the
        // deadline has passed, later addresses get a 0 ms attempt.
        connected = sock.Connect(addr, origin.nPort, std::min(MsLeft(deadline), kSliceMs), wakeFd);
        while ((connected == CRelaySocket::CONNECT_WOKEN || connected == CRelaySocket::CONNECT_TIMEOUT) &&
               MsLeft(deadline) > 0) {
            Drain(wakeFd);
            if (!keepGoing()) return "stopped";
            connected = sock.WaitConnected(std::min(MsLeft(deadline), kSliceMs), wakeFd);
        }
        if (connected == CRelaySocket::CONNECT_OK) break;
    }
    // The last address's result picks the message.
    if (connected != CRelaySocket::CONNECT_OK)
        return connected == CRelaySocket::CONNECT_FAILED ? "connection refused" : "connect timed out";
    if (!origin.bTls) return "";
    std::string error;
    TlsContextPtr tls = NewTlsClientContext(caFile, &error);
    if (!tls) return "TLS: " + error;
    // The handshake gets a full timeout of its own after the connect.
    const auto tlsDeadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    CRelaySocket::ConnectResult secured =
        sock.StartTls(tls.get(), origin.strHost, std::min(MsLeft(tlsDeadline), kSliceMs), wakeFd, &error);
    while ((secured == CRelaySocket::CONNECT_WOKEN || secured == CRelaySocket::CONNECT_TIMEOUT) &&
           MsLeft(tlsDeadline) > 0) {
        Drain(wakeFd);
        if (!keepGoing()) return "stopped";
        // StartTls is repeated once a slice until it reports OK or FAILED or the deadline passes.
        secured = sock.StartTls(tls.get(), origin.strHost, std::min(MsLeft(tlsDeadline), kSliceMs), wakeFd, &error);
    }
    if (secured == CRelaySocket::CONNECT_OK) return "";
    return secured == CRelaySocket::CONNECT_FAILED ? "TLS: " + error : "TLS handshake timed out";
}

} // namespace

// Held by the map and by its relay thread through shared_ptr. Fields marked m_lock are used only
// under the edge's lock; the rest belong to the relay thread alone. bRemoved is atomic because
// SourceRemoved sets it while the thread exchanges it without the lock.
struct CEdgeRelays::Relay {
    // nWakeFd may be -1; _Sleep then falls back to a short usleep.
    explicit Relay(std::string mount) : strMount(std::move(mount)), nWakeFd(NewWakeFd()) {}
    ~Relay() {
        if (nWakeFd >= 0) ::close(nWakeFd);
    }
    const std::string strMount;
    const int nWakeFd;
    std::atomic<bool> bRemoved{false};   // the engine removed a source under this name
    std::vector<EdgeWaiter> arrWaiters;  // m_lock of the edge
    // Set together with the erase from m_mapRelays; _Demand never adds waiters to a relay that has
    // it.
    bool bEnded = false;                 // m_lock: takes no more waiters
    // The relay thread's own:
    _PER_SOCKET_CONTEXT* pSource = nullptr;
    uint64_t nTotal = 0;
    Clock::time_point tLastData;
    Clock::time_point tLastKeep;
    // The default value means "not idle"; _Tick resets to it whenever a rover or waiter exists.
    Clock::time_point tIdleSince{};
    std::string strEnd; // why it ended, for the log line
};

CEdgeRelays::CEdgeRelays(IEdgeHost& host) : m_host(host), m_nTableWakeFd(NewWakeFd()) {}

CEdgeRelays::~CEdgeRelays() {
    // Stop comes first, so no thread waits on the table fd once it is closed.
    Stop();
    if (m_nTableWakeFd >= 0) ::close(m_nTableWakeFd);
}

bool CEdgeRelays::Enabled() const {
    std::lock_guard<std::mutex> g(m_lock);
    return m_bRunning;
}

int CEdgeRelays::_Linger() const {
    // 60 s without a callback; a negative callback value counts as 0.
    return m_config.fnLingerS ? std::max(0, m_config.fnLingerS()) : 60;
}

void CEdgeRelays::Start(EdgeConfig config) {
    // Ends any earlier run, so m_config is replaced only while no thread reads it. With no origins
    // the edge stays stopped.
    Stop();
    if (config.arrOrigins.empty()) return;
    m_config = std::move(config);
    {
        std::lock_guard<std::mutex> g(m_lock);
        // One empty table per origin, with the same index as arrOrigins.
        m_arrOriginTables.assign(m_config.arrOrigins.size(), {});
        m_pUnion.reset();
        m_mapListing.clear();
        m_bRunning = true;
    }
    m_bStop = false;
    // Clears signals left by the previous Stop, so the table thread's first sleep is not cut
    // short.
    Drain(m_nTableWakeFd);
    std::string list;
    for (const EdgeOrigin& o : m_config.arrOrigins)
        list += (list.empty() ? "" : ",") + o.Label();
    m_host.Log(234, "Edge mode: origins " + list + ".");
    m_tableThread = std::thread([this] { _TableThread(); });
}

void CEdgeRelays::Stop() {
    std::vector<std::shared_ptr<Relay>> relays;
    {
        std::lock_guard<std::mutex> g(m_lock);
        // m_bRunning falls under the lock first, so _Demand starts no relay once the list below is
        // copied.
        m_bRunning = false;
        for (auto& [mount, relay] : m_mapRelays)
            relays.push_back(relay);
    }
    m_bStop = true;
    Signal(m_nTableWakeFd);
    // Relays are woken outside the lock; each ends at its next _Tick and erases itself.
    for (auto& r : relays)
        Signal(r->nWakeFd);
    if (m_tableThread.joinable()) m_tableThread.join();
    std::unique_lock<std::mutex> g(m_lock);
    // Relay threads are detached, so the count is the only way to know they are gone. A second
    // Stop returns at once.
    m_cvEnded.wait(g, [this] { return m_nThreads == 0; });
}

std::shared_ptr<const std::vector<OriginMount>> CEdgeRelays::Table() const {
    std::lock_guard<std::mutex> g(m_lock);
    // The union is replaced whole and never changed in place, so a returned snapshot stays valid.
    // It is empty before any table was read.
    return m_pUnion ? m_pUnion : std::make_shared<const std::vector<OriginMount>>();
}

bool CEdgeRelays::Lists(std::string_view mount) const {
    std::lock_guard<std::mutex> g(m_lock);
    if (!m_bRunning) return false;
    const std::string key(mount);
    // A running relay also counts, for example one whose name has left every table since.
    return m_mapListing.count(key) != 0 || m_mapRelays.count(key) != 0;
}

std::vector<std::string> CEdgeRelays::RunningRelays() const {
    std::lock_guard<std::mutex> g(m_lock);
    std::vector<std::string> out;
    for (const auto& [mount, relay] : m_mapRelays)
        out.push_back(mount);
    return out;
}

std::vector<std::size_t> CEdgeRelays::_OriginsOf(const std::string& mount) const {
    std::lock_guard<std::mutex> g(m_lock);
    auto it = m_mapListing.find(mount);
    // A copy of the listing origins' indexes in table order, so the caller may use it without the
    // lock.
    return it == m_mapListing.end() ? std::vector<std::size_t>() : it->second;
}

bool CEdgeRelays::Demand(const std::string& mount, const EdgeWaiter& waiter) {
    return _Demand(mount, &waiter);
}

bool CEdgeRelays::Warm(const std::string& mount) {
    return _Demand(mount, nullptr);
}

bool CEdgeRelays::_Demand(const std::string& mount, const EdgeWaiter* waiter) {
    std::shared_ptr<Relay> relay;
    bool bNew = false;
    {
        std::lock_guard<std::mutex> g(m_lock);
        if (!m_bRunning || m_bStop) return false;
        auto it = m_mapRelays.find(mount);
        // A relay with bEnded takes no waiters, so a new one replaces it under the same name.
        if (it != m_mapRelays.end() && !it->second->bEnded) {
            relay = it->second;
        } else {
            // Only a name some table lists starts a relay.
            if (!m_mapListing.count(mount)) return false;
            relay = std::make_shared<Relay>(mount);
            m_mapRelays[mount] = relay;
            // Counted before the thread exists, so Stop also waits for one that has not started
            // yet.
            ++m_nThreads;
            bNew = true;
        }
        // Warm on a running relay returns true without waking it.
        if (waiter) relay->arrWaiters.push_back(*waiter);
        else if (!bNew) return true; // it runs already
    }
    if (bNew) {
        try {
            // The lambda holds its own shared_ptr, so the Relay outlives its erasure from the map.
            std::thread([this, relay] { _RelayThread(relay); }).detach();
        } catch (...) {
            std::lock_guard<std::mutex> g(m_lock);
            relay->bEnded = true;
            relay->arrWaiters.clear();
            m_mapRelays.erase(mount);
            --m_nThreads;
            m_cvEnded.notify_all();
            return false;
        }
    } else {
        // Wakes the relay so that _Tick hands over the new waiter now rather than within a slice.
        Signal(relay->nWakeFd);
    }
    return true;
}

void CEdgeRelays::SourceRemoved(const std::string& key) {
    std::lock_guard<std::mutex> g(m_lock);
    auto it = m_mapRelays.find(key);
    if (it == m_mapRelays.end()) return;
    // Makes the next _Tick call KeepRelaySource at once instead of within its 1 s period.
    it->second->bRemoved = true;
    Signal(it->second->nWakeFd);
}

void CEdgeRelays::_Sleep(Relay* r, int ms) {
    // A null r stands for the table thread's own fd.
    pollfd p = {r ? r->nWakeFd : m_nTableWakeFd, POLLIN, 0};
    if (p.fd < 0) {
        ::usleep(static_cast<useconds_t>(std::min(ms, kSliceMs)) * 1000);
        return;
    }
    if (::poll(&p, 1, ms) > 0) Drain(p.fd);
}

// ---------------------------------------------------------------------------------------------
// Tables

void CEdgeRelays::_TableThread() {
    while (!m_bStop) {
        // A failed fetch keeps that origin's previous list in the union.
        for (std::size_t i = 0; i < m_config.arrOrigins.size() && !m_bStop; ++i) {
            std::vector<OriginMount> mounts;
            std::string note;
            const bool ok = _Fetch(i, &mounts, &note);
            if (m_bStop) break;
            const std::string label = m_config.arrOrigins[i].Label();
            if (!ok) {
                m_host.Log(234, "Edge: source table of origin " + label + " not read (" + note +
                                    "); its last list is kept.");
                continue;
            }
            if (!note.empty()) m_host.Log(234, "Edge: source table of origin " + label + ": " + note + ".");
            std::lock_guard<std::mutex> g(m_lock);
            // Only the count is compared, so the log line appears only when the number of
            // mountpoints changes.
            const bool changed = m_arrOriginTables[i].size() != mounts.size();
            m_arrOriginTables[i] = std::move(mounts);
            _RebuildUnion();
            if (changed)
                m_host.Log(234, "Edge: origin " + label + " lists " + std::to_string(m_arrOriginTables[i].size()) +
                                    " mountpoints.");
        }
        // At least 1 s between rounds, 60 s without a callback.
        const int refresh = m_config.fnRefreshS ? std::max(1, m_config.fnRefreshS()) : 60;
        const auto next = Clock::now() + std::chrono::seconds(refresh);
        while (!m_bStop && MsLeft(next) > 0)
            _Sleep(nullptr, MsLeft(next));
    }
}

// Needs m_lock held. Example: origin 0 lists A and B, origin 1 lists B and C, so the union is A,
// B, C with B from origin 0, and the listing is A {0}, B {0, 1}, C {1}. A name twice in one table
// gets index i twice.
void CEdgeRelays::_RebuildUnion() {
    auto merged = std::make_shared<std::vector<OriginMount>>();
    m_mapListing.clear();
    for (std::size_t i = 0; i < m_arrOriginTables.size(); ++i)
        for (const OriginMount& m : m_arrOriginTables[i]) {
            std::vector<std::size_t>& listing = m_mapListing[m.strName];
            if (listing.empty()) merged->push_back(m);
            listing.push_back(i);
        }
    m_pUnion = std::move(merged);
}

bool CEdgeRelays::_Fetch(std::size_t i, std::vector<OriginMount>* pMounts, std::string* pNote) {
    const EdgeOrigin& origin = m_config.arrOrigins[i];
    CRelaySocket sock;
    auto keepGoing = [this] { return !m_bStop.load(); };
    std::string why = ConnectOrigin(sock, origin, m_config.strTlsCa, m_config.nTimeoutMs, m_nTableWakeFd, keepGoing);
    if (!why.empty()) {
        *pNote = why;
        return false;
    }
    if (!sock.SendAll(BuildTableRequest(m_config.strUser, m_config.strKey), m_config.nTimeoutMs, m_nTableWakeFd)) {
        *pNote = "request not sent";
        return false;
    }
    // The whole table within a bound of its own: an origin that trickles an endless table is
    // cut off by time as well as by size.
    const auto deadline = Clock::now() + std::chrono::milliseconds(3 * m_config.nTimeoutMs);
    auto lastByte = Clock::now();
    OriginTableReader reader;
    char buffer[kRelayRecvBlock];
    while (reader.GetState() == OriginTableReader::State::Reading) {
        if (m_bStop) return false;
        if (MsLeft(deadline) == 0) {
            *pNote = "no complete table within " + std::to_string(3 * m_config.nTimeoutMs / 1000) + " s";
            // Finish ends the input; whether the text read counts as a complete table shows in the
            // state check below.
            reader.Finish();
            break;
        }
        if (Clock::now() - lastByte > std::chrono::milliseconds(m_config.nTimeoutMs)) {
            *pNote = "origin silent";
            reader.Finish();
            break;
        }
        CRelaySocket::WaitResult w = sock.WaitReadable(std::min(MsLeft(deadline), kSliceMs), m_nTableWakeFd);
        if (w == CRelaySocket::WAIT_WOKEN) {
            Drain(m_nTableWakeFd);
            continue;
        }
        if (w != CRelaySocket::WAIT_READY) continue;
        ssize_t n = sock.Receive(buffer, sizeof buffer);
        // A readable socket can still give EAGAIN, for example on a TLS stream; it is retried.
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) continue;
        // 0 is the origin closing, the usual end of a table; a negative result ends the read too.
        if (n <= 0) {
            reader.Finish();
            break;
        }
        lastByte = Clock::now();
        reader.Feed(std::string_view(buffer, static_cast<std::size_t>(n)));
    }
    if (reader.GetState() != OriginTableReader::State::Done) {
        // A timing note set above takes precedence over the reader's.
        if (pNote->empty()) *pNote = reader.Note();
        return false;
    }
    // Even a successful read may carry a note, which the table thread logs.
    if (pNote->empty()) *pNote = reader.Note();
    *pMounts = reader.Mounts();
    return true;
}

// ---------------------------------------------------------------------------------------------
// Relays

bool CEdgeRelays::_Tick(Relay& r) {
    // True when the relay must end, with strEnd set to why. It also serves as the heartbeat that
    // sessions and pauses call once a slice.
    if (m_bStop) {
        r.strEnd = "stopping";
        return true;
    }
    const auto now = Clock::now();
    // The host is asked to keep the source at most once a second, or at once after SourceRemoved;
    // exchange clears the flag.
    if (r.pSource && (r.bRemoved.exchange(false) || now - r.tLastKeep > std::chrono::seconds(1))) {
        r.tLastKeep = now;
        if (!m_host.KeepRelaySource(r.pSource)) {
            // The engine dropped the source (and its rovers) itself: nothing left to serve.
            r.pSource = nullptr;
            r.strEnd = "source removed";
            return true;
        }
    }
    std::vector<EdgeWaiter> ready;
    std::vector<EdgeWaiter> expired;
    {
        std::lock_guard<std::mutex> g(m_lock);
        if (r.pSource) {
            // With a source every waiter is handed over; without one only expired waiters leave,
            // and the rest keep waiting for an origin to accept.
            ready.swap(r.arrWaiters);
        } else {
            auto keep = std::partition(r.arrWaiters.begin(), r.arrWaiters.end(),
                                       [&](const EdgeWaiter& w) { return w.m_tDeadline > now; });
            expired.assign(keep, r.arrWaiters.end());
            r.arrWaiters.erase(keep, r.arrWaiters.end());
        }
    }
    // Rovers are resumed outside m_lock.
    for (const EdgeWaiter& w : ready)
        m_host.ResumeRover(r.strMount, w, true);
    for (const EdgeWaiter& w : expired)
        m_host.ResumeRover(r.strMount, w, false);
    if (!r.pSource) return false;

    bool waiting = false;
    {
        std::lock_guard<std::mutex> g(m_lock);
        waiting = !r.arrWaiters.empty();
    }
    if (waiting || m_host.RelayRovers(r.pSource) > 0) {
        r.tIdleSince = {};
        return false;
    }
    // The first idle tick starts the clock; with a linger of 60 s the relay ends at the first tick
    // 60 s later.
    if (r.tIdleSince == Clock::time_point{}) r.tIdleSince = now;
    if (now - r.tIdleSince >= std::chrono::seconds(_Linger())) {
        r.strEnd = "no rover for " + std::to_string(_Linger()) + " s";
        return true;
    }
    return false;
}

void CEdgeRelays::_RelayThread(std::shared_ptr<Relay> relay) {
    Relay& r = *relay;
    try {
        std::size_t next = 0;
        std::size_t failedInRow = 0;
        std::vector<std::size_t> listing = _OriginsOf(r.strMount);
        while (!listing.empty()) {
            // The modulo rotates through the listing: {2, 5} gives sessions at 2, 5, 2, 5 and so
            // on.
            const std::size_t origin = listing[next % listing.size()];
            const auto lastData = r.tLastData;
            const Step step = _Session(r, origin);
            if (step == Step::End) break;
            ++next;
            // A session that delivered starts a new count of failures in a row.
            failedInRow = r.tLastData != lastData ? 1 : failedInRow + 1;
            // A later table may list the mountpoint elsewhere (or no more): read it again, but
            // keep the origins known so far when it is gone from every table for now.
            std::vector<std::size_t> fresh = _OriginsOf(r.strMount);
            // A changed listing restarts the rotation at its first origin.
            if (!fresh.empty() && fresh != listing) {
                listing = std::move(fresh);
                next = 0;
            }
            // Before any origin was accepted, the relay lives only while rovers wait for it.
            if (!r.pSource) {
                bool waiting = false;
                {
                    std::lock_guard<std::mutex> g(m_lock);
                    waiting = !r.arrWaiters.empty();
                }
                if (!waiting) {
                    r.strEnd = "no origin answered";
                    break;
                }
            } else if (Clock::now() - r.tLastData > std::chrono::milliseconds(m_config.nGapMaxMs)) {
                r.strEnd = "no origin delivered for " + std::to_string(m_config.nGapMaxMs / 1000) + " s";
                break;
            }
            // With two origins, two failed sessions in a row cause a pause of nPauseMs; after a
            // session that delivered, one more failure makes 2 and pauses as well.
            if (failedInRow >= listing.size()) {
                failedInRow = 0;
                // Every origin failed in a row: a pause, in slices that keep serving the rovers.
                const auto until = Clock::now() + std::chrono::milliseconds(m_config.nPauseMs);
                bool end = false;
                while (!end && MsLeft(until) > 0) {
                    _Sleep(&r, std::min(MsLeft(until), kSliceMs));
                    end = _Tick(r);
                }
                if (end) break;
            }
        }
        // Reached with no reason when the listing was empty from the start.
        if (r.strEnd.empty()) r.strEnd = "no origin lists it";
    } catch (...) {
        r.strEnd = "internal error";
    }
    std::vector<EdgeWaiter> left;
    {
        std::lock_guard<std::mutex> g(m_lock);
        r.bEnded = true;
        left.swap(r.arrWaiters);
        auto it = m_mapRelays.find(r.strMount);
        // Erased only if the map still points to this relay and not to a newer one of the same
        // name.
        if (it != m_mapRelays.end() && it->second == relay) m_mapRelays.erase(it);
    }
    // Exceptions from host calls are swallowed, so the thread count below still falls.
    try {
        if (r.pSource) m_host.ReleaseRelaySource(r.strMount, std::exchange(r.pSource, nullptr));
        for (const EdgeWaiter& w : left)
            m_host.ResumeRover(r.strMount, w, false);
        m_host.Log(234, "Edge relay " + r.strMount + " stopped (" + r.strEnd + ").");
    } catch (...) {
    }
    // The Relay and its eventfd are freed, if this was the last reference, before the count falls
    // and Stop can return.
    relay.reset();
    std::lock_guard<std::mutex> g(m_lock);
    --m_nThreads;
    m_cvEnded.notify_all();
}

// End means the relay must stop; Lost means this origin failed or ended and the next one is tried.
CEdgeRelays::Step CEdgeRelays::_Session(Relay& r, std::size_t originIndex) {
    const EdgeOrigin& origin = m_config.arrOrigins[originIndex];
    const std::string label = origin.Label();
    CRelaySocket sock;
    bool ended = false;
    // _Tick runs during the connect as well, so rovers are served and Stop is seen while an origin
    // is slow to answer.
    auto keepGoing = [&] {
        ended = _Tick(r);
        return !ended;
    };
    // Once a tick asked to end, the session ends without logging a loss.
    auto lost = [&](const std::string& why) {
        if (ended) return Step::End;
        m_host.Log(234, "Edge relay " + r.strMount + ": origin " + label + " " + why + ".");
        return Step::Lost;
    };
    std::string why = ConnectOrigin(sock, origin, m_config.strTlsCa, m_config.nTimeoutMs, r.nWakeFd, keepGoing);
    if (!why.empty()) return lost(why);
    if (!sock.SendAll(BuildRelayRequest(r.strMount, m_config.strUser, m_config.strKey, ""), m_config.nTimeoutMs,
                      r.nWakeFd))
        return lost("took no request");

    std::string reply;
    bool accepted = false;
    auto lastByte = Clock::now();
    // The relay's own business (stop, waiting rovers, keep-alive, linger) is looked at when it is
    // woken and otherwise once a slice, not at every block: a look takes the caster's locks.
    auto lastTick = Clock::now();
    bool tickNow = false;
    char buffer[kRelayRecvBlock];
    for (;;) {
        const auto now = Clock::now();
        // The tick runs once a slice, or at once after a wake.
        if (tickNow || now - lastTick >= std::chrono::milliseconds(kSliceMs)) {
            tickNow = false;
            lastTick = now;
            if (!keepGoing()) return Step::End;
        }
        // Silence longer than nTimeoutMs, whether before the reply or during the stream.
        if (now - lastByte > std::chrono::milliseconds(m_config.nTimeoutMs))
            return lost(accepted ? "fell silent" : "did not answer");
        CRelaySocket::WaitResult w = sock.WaitReadable(kSliceMs, r.nWakeFd);
        if (w == CRelaySocket::WAIT_WOKEN) {
            Drain(r.nWakeFd);
            tickNow = true;
            continue;
        }
        if (w != CRelaySocket::WAIT_READY) continue;
        ssize_t n = sock.Receive(buffer, sizeof buffer);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) continue;
        if (n <= 0) {
            // A connection that closes during the reply is reported with the first line of what
            // came.
            if (!accepted && !reply.empty())
                return lost("refused: \"" + PrintableExcerpt(reply.substr(0, reply.find_first_of("\r\n"))) + "\"");
            return lost(n == 0 ? "closed the stream" : "failed");
        }
        lastByte = Clock::now();
        std::string_view data(buffer, static_cast<std::size_t>(n));
        if (!accepted) {
            // The reply is collected until RelayReplyProgress decides; stream bytes may follow it
            // in the same block.
            reply.append(data);
            const RelayReplyState state = RelayReplyProgress(reply);
            if (state == RelayReplyState::Partial) continue;
            if (state == RelayReplyState::Refused)
                return lost("refused: \"" + PrintableExcerpt(reply.substr(0, reply.find_first_of("\r\n"))) + "\"");
            accepted = true;
            // Only the first accepted session admits a source; later sessions feed the same one,
            // so rovers stay connected when the origin changes.
            if (!r.pSource) {
                int count = 0;
                _PER_SOCKET_CONTEXT* source = nullptr;
                // rc > 0 ends the relay; rc < 0, or no source, is a loss that the next attempt
                // retries.
                const int rc = m_host.AdmitRelaySource(r.strMount, &source, &count);
                if (rc > 0) {
                    r.strEnd = "the relay account's mountpoint limit is reached";
                    return Step::End;
                }
                // The name is still held by the source of a relay of it that is just ending: the
                // next attempt finds it free.
                if (rc != 0 || !source) return lost("streams, but " + r.strMount + " is still taken here");
                r.pSource = source;
                r.tLastKeep = Clock::now();
                m_host.Log(234, "Edge relay " + r.strMount + " started from " + label + ".");
            } else {
                m_host.Log(234, "Edge relay " + r.strMount + " continues from " + label + ".");
            }
            // Its rovers join before the first block, so they get the stream from its start.
            if (_Tick(r)) return Step::End;
            // Bytes after the reply header in the same receive are the stream's first data.
            data = std::string_view(reply).substr(RelayReplyLength(reply));
        }
        // This is set even when the data is empty, so an accepted reply alone counts as delivery
        // for failedInRow and the gap check.
        r.tLastData = lastByte;
        // A running byte count handed to the host with every block.
        r.nTotal += data.size();
        if (!data.empty()) m_host.FeedRelaySource(r.pSource, data.data(), data.size(), r.nTotal);
    }
}
