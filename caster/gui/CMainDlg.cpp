/*
 * Keeps the operator window's state for an attached caster and turns the operator's buttons into
 * calls on ICasterCommands. That state covers the mountpoint tree, the selected connection's
 * detail row, per-account counts, console lines, messages and button states. Engine notifications
 * arrive through PostNotify onto a queue that one window thread, started by the constructor,
 * drains in batches. The handlers update m_state under m_stateLock, and readers take copies
 * through Snapshot. _RunOnGuiThread and _PostTask put closures on the same queue, so they run in
 * order with notifications. The selection is an engine pointer guarded by m_selectLock, and
 * ConnectionDeleted clears it before the engine frees it. Attach must precede OnInitDialog and the
 * buttons.
 */
#include "CMainDlg.h"

#include <chrono>
#include <thread>

#include "caster/base/AtomicFile.h"
#include "caster/base/CrtNumber.h"
#include "caster/base/Profile.h"
#include "caster/stream/StreamAnalyser.h"
#include "caster/web/WebText.h"

#include <algorithm>
#include <cctype>
#include <cinttypes>
#include <cstdio>
#include <ctime>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

namespace {

// strftime returns 0 when the text would not fit the 64 bytes, and the result is then empty.
std::string LocalTimeText(int64_t t, const char* format) {
    time_t tt = static_cast<time_t>(t);
    std::tm tm{};
    localtime_r(&tt, &tm);
    char text[64];
    size_t n = strftime(text, sizeof(text), format, &tm);
    return std::string(text, n);
}

// A null context gives an empty cell. Otherwise the total bytes are shown in KiB with three
// decimals, so 1536 bytes read "1.500".
std::string KiloBytes(const _PER_IO_CONTEXT* io) {
    if (!io) return {};
    char text[64];
    snprintf(text, sizeof(text), "%.3f", double(io->m_nTotalBytes.load(std::memory_order_relaxed)) / 1024.0);
    return text;
}

// Splits "mountpoint key:client label" at its first ":"; false without one.
bool SplitClientText(std::string_view text, std::string& key, std::string& label) {
    size_t colon = text.find(':');
    if (colon == std::string_view::npos) return false;
    key = text.substr(0, colon);
    label = text.substr(colon + 1);
    return true;
}

} // namespace

CMainDlg::CMainDlg(std::string title) {
    m_state.m_strTitle = std::move(title);
    // The thread's id is kept so _RunOnGuiThread can run a function directly when already on this
    // thread, instead of queueing it and waiting on itself.
    m_hGui = std::thread(&CMainDlg::_GuiThread, this);
    m_guiThreadId = m_hGui.get_id();
}

CMainDlg::~CMainDlg() {
    // The caster that notified this window has ended its threads before (it outlives no
    // window it observes).
    {
        std::lock_guard<std::mutex> g(m_queueLock);
        // The window thread returns only once the queue is empty, so whatever was queued before
        // this still runs before join returns.
        m_bQuit = true;
        m_queueWake.notify_all();
    }
    m_hGui.join();
}

void CMainDlg::Attach(ICasterCommands& caster) {
    m_pCaster = &caster;
    m_strHome = caster.Home();
    CNtripService& service = caster.Service();
    // The user window gets a function that takes the service's read lock each time it is called,
    // not one lock held from now on.
    m_pUserManage =
        std::make_unique<CUserManage>(service.Accounts(), [&service] { return service.ReadLock(); });
    m_pRelayWindow = std::make_unique<CRelayWindow>(service.Relay());
    std::lock_guard<std::mutex> g(m_stateLock);
    m_state.m_strHome = m_strHome;
}

void CMainDlg::Detach() {
    // Queued notifications and tasks may still use the relay and user windows, so they are drained
    // first. The reset then runs on the window thread, so no task runs concurrently with it.
    WaitIdle();
    _RunOnGuiThread([this] {
        m_pRelayWindow.reset();
        m_pUserManage.reset();
        std::lock_guard<std::mutex> sel(m_selectLock);
        m_pSelected.store(nullptr);
    });
    m_pCaster = nullptr;
}

void CMainDlg::OnRelayStatus(const std::string& relayKey) {
    _PostTask([this, relayKey] {
        // Checked because Detach may have reset the window before this task runs. After quit,
        // _PostTask drops the task altogether.
        if (m_pRelayWindow) m_pRelayWindow->OnStatus(relayKey);
    });
}

std::string CMainDlg::ProfilePath() const {
    return m_strHome + "/CorvaneNtripCaster.ini";
}

// Drops everything from the last "(", so "MNT(3)" gives "MNT". A label with no "(" or starting
// with one is returned whole. Tree labels are compared with mountpoint keys this way.
std::string CMainDlg::CutLabel(const std::string& label) {
    size_t open = label.rfind('(');
    if (open == std::string::npos || open == 0) return label;
    return label.substr(0, open);
}

int CMainDlg::ProfilePort(const std::string& path) {
    CProfile profile;
    profile.Load(path);
    // A missing PORT reads as 2101, and 0 is replaced by 2101 too.
    int port = CrtToInt32(profile.Get("SERVER", "PORT", "2101"));
    return port != 0 ? port : 2101;
}

int CMainDlg::Port() const {
    std::lock_guard<std::mutex> g(m_stateLock);
    return m_state.m_nPort;
}

void CMainDlg::SetPort(int port) {
    std::lock_guard<std::mutex> g(m_stateLock);
    m_state.m_nPort = port;
}

// The caller must hold m_stateLock. The sequence number rises on every call, so the same text
// shown twice still counts as a new message.
void CMainDlg::_ShowMessage(const std::string& text) {
    m_state.m_strMessage = text;
    ++m_state.m_nMessageSeq;
}

uint64_t CMainDlg::MessageSeq() const {
    std::lock_guard<std::mutex> g(m_stateLock);
    return m_state.m_nMessageSeq;
}

void CMainDlg::AcknowledgeMessage(uint64_t seq) {
    std::lock_guard<std::mutex> g(m_stateLock);
    // Never lowers the acknowledged number and never passes the current one. With 3 acknowledged
    // and seq 5, acknowledging 9 gives 5 and acknowledging 2 keeps 3.
    m_state.m_nMessageAcked = std::max(m_state.m_nMessageAcked, std::min(seq, m_state.m_nMessageSeq));
}

MainDlgState CMainDlg::Snapshot() const {
    MainDlgState copy;
    {
        std::lock_guard<std::mutex> g(m_stateLock);
        copy = m_state;
    }
    // The switches and the selection are atomics read after the state lock is released, so the
    // copy may join slightly different moments.
    copy.m_bLogConsole = m_bLogConsole.load();
    copy.m_bDetail = m_bDetail.load();
    copy.m_bOpenSourceTable = m_bOpenTable.load();
    copy.m_bConnectionSelected = m_pSelected.load() != nullptr;
    return copy;
}

// ---------------------------------------------------------------------------------------------
// Initialisation and the buttons

bool CMainDlg::OnInitDialog(int port) {
    {
        std::lock_guard<std::mutex> g(m_profileLock);
        // The port kept in the profile is also the default when the caller passes a negative port.
        m_nKeptPort = ProfilePort(ProfilePath());
    }
    if (port < 0) port = m_nKeptPort;
    // The three switches start as they were left, so a caster that nobody watches still serves
    // what the operator chose (the open source table above all). A new home publishes its
    // source table, as NTRIP casters do: clients such as gpsd first ask for it without
    // credentials. Start writes the choice into the profile.
    CProfile profile;
    profile.Load(ProfilePath());
    m_bLogConsole.store(CrtToInt32(profile.Get("CONSOLE", "LOGCONSOLE", "0")) != 0);
    m_bDetail.store(CrtToInt32(profile.Get("CONSOLE", "DETAIL", "0")) != 0);
    m_bOpenTable.store(CrtToInt32(profile.Get("CONSOLE", "OPENTABLE", "1")) != 0);
    // Uses m_pCaster, so Attach must have run before this.
    std::string localIp = m_pCaster->Server().GetLocalIp();
    {
        std::lock_guard<std::mutex> g(m_stateLock);
        m_state.m_nPort = port;
        m_state.m_strLocalIp = localIp;
    }
    // OnStart saves the profile, so the switches loaded just above are written back with the port.
    const bool started = OnStart();
    // The relay window is refreshed whether or not the engine started.
    m_pRelayWindow->Refresh();
    return started;
}

bool CMainDlg::OnStart() {
    // m_operatorLock keeps Start and Stop from interleaving. A disabled Start means the engine
    // already runs, and that counts as success.
    std::lock_guard<std::mutex> op(m_operatorLock);
    int port;
    {
        std::lock_guard<std::mutex> g(m_stateLock);
        if (!m_state.m_bStartEnabled) return true;
        port = m_state.m_nPort;
    }
    // A port the socket layer cannot take never reaches the profile (the caster refuses it).
    if (port >= 0 && port <= 65535) _SaveProfile(port); // the profile keeps the port for the next start
    const bool ok = m_pCaster->StartEngine(port);
    {
        std::lock_guard<std::mutex> g(m_stateLock);
        if (!ok) {
            _ShowMessage("Failed to Start!");
            return false;
        }
        m_state.m_bStartEnabled = false;
        m_state.m_bStopEnabled = true;
    }
    return true;
}

void CMainDlg::OnStop() {
    std::lock_guard<std::mutex> op(m_operatorLock);
    {
        std::lock_guard<std::mutex> g(m_stateLock);
        if (!m_state.m_bStopEnabled) return;
    }
    // The engine is stopped without the state lock held, and the buttons flip only afterwards.
    m_pCaster->StopEngine();
    std::lock_guard<std::mutex> g(m_stateLock);
    m_state.m_bStopEnabled = false;
    m_state.m_bStartEnabled = true;
}

void CMainDlg::OnStatisticsNow() {
    m_pCaster->FlushStatisticsSoon();
}

void CMainDlg::_SaveProfile(int port) {
    // Without a home nothing is written. A negative port rewrites only the switches, together with
    // the port kept so far.
    if (m_strHome.empty()) return;
    std::lock_guard<std::mutex> g(m_profileLock);
    // 0 asks the kernel for any free port: a number that means nothing at the next start.
    if (port > 0) m_nKeptPort = port;
    char text[160];
    // The whole file is replaced with exactly these two sections, written through a temporary so
    // readers never see half of it.
    snprintf(text, sizeof(text), "[SERVER]\nPORT=%d\n[CONSOLE]\nLOGCONSOLE=%d\nDETAIL=%d\nOPENTABLE=%d\n", m_nKeptPort,
             int(m_bLogConsole.load()), int(m_bDetail.load()), int(m_bOpenTable.load()));
    ReplaceFileAtomically(ProfilePath(), text, 0644);
}

void CMainDlg::OnCheckBox(int id, bool on) {
    switch (id) {
    case CHECK_LOG_CONSOLE:
        m_bLogConsole.store(on);
        break;
    case CHECK_DETAIL:
        m_bDetail.store(on);
        break;
    case CHECK_OPEN_TABLE:
        m_bOpenTable.store(on);
        break;
    default:
        // An unknown id changes nothing and does not touch the profile.
        return;
    }
    _SaveProfile(-1);
}

void CMainDlg::OnReloadUser() {
    m_pCaster->ReloadUsers();
}

void CMainDlg::OnReloadIni() {
    m_pCaster->ReloadIni();
}

std::string CMainDlg::OnDisableUser(const std::optional<std::string>& userRow) {
    std::string text;
    if (!userRow) {
        text = kMsgSelectItem;
    } else {
        size_t at = userRow->find('@');
        // The key is what follows the first "@", so "alice@k1" gives "k1". A row without "@" is
        // taken whole as the key, and IsAccountKeyText then decides whether it may be used.
        std::string key = at == std::string::npos ? *userRow : userRow->substr(at + 1);
        if (!IsAccountKeyText(key))
            text = kMsgDisableBadKey;
        else
            text = m_pCaster->DisableAccount(key) ? kMsgDisableOk : kMsgDisableFileError;
    }
    std::lock_guard<std::mutex> g(m_stateLock);
    _ShowMessage(text);
    return text;
}

std::pair<std::string, std::string> CMainDlg::SplitAtLastAt(const std::string& text) {
    size_t at = text.rfind('@');
    // Splits at the last "@": "a@b@c" gives "a@b" and "c". No "@", or one in front, gives two
    // empty strings.
    if (at == std::string::npos || at == 0) return {};
    return {text.substr(0, at), text.substr(at + 1)};
}

namespace {

// The text up to the last "@" (all of it when "@" is absent or first).
std::string BeforeLastAt(const std::string& text) {
    size_t at = text.rfind('@');
    return at == std::string::npos || at == 0 ? text : text.substr(0, at);
}

} // namespace

int CMainDlg::_ServingPort() const {
    int port = m_pCaster->Server().BoundPort();
    // The engine's bound port when it listens; otherwise, for example before a start, the
    // configured one.
    return port != 0 ? port : Port();
}

std::string CMainDlg::StatusPageUrl(const std::string& ip, int port, const std::string& user,
                                    const std::string& password, const std::optional<std::string>& mount) {
    // User, password and mountpoint are query-escaped. The address goes in as given.
    std::string url = "http://" + ip + ":" + std::to_string(port) + "/Ntrip.html?usr=" + QueryEscape(user) +
                      "&pwd=" + QueryEscape(password);
    if (mount) url += "&mnt=" + QueryEscape(*mount);
    return url;
}

MainDlgBrowse CMainDlg::OnWebBrowserConnection() {
    MainDlgBrowse result;
    std::string user, password, mount;
    bool selected = false;
    {
        // The session's fields are copied under m_selectLock, the lock ConnectionDeleted takes
        // before the engine frees the context. The URL is then built from the copies after the
        // lock is released.
        std::lock_guard<std::mutex> sel(m_selectLock);
        if (_PER_SOCKET_CONTEXT* ctx = m_pSelected.load()) {
            selected = true;
            // A context without a session leaves user and password empty in the URL.
            if (const NtripSession* session = SessionOf(*ctx)) {
                user = BeforeLastAt(session->m_strUserKey);
                password = session->m_strAccountKey;
            }
            mount = BeforeLastAt(ctx->m_strMount);
        }
    }
    if (!selected) {
        result.m_strMessage = kMsgSelectMountPoint;
        std::lock_guard<std::mutex> g(m_stateLock);
        _ShowMessage(result.m_strMessage);
        return result;
    }
    result.m_strUrl = StatusPageUrl(m_pCaster->Server().GetLocalIp(), _ServingPort(), user, password, mount);
    return result;
}

MainDlgBrowse CMainDlg::OnWebBrowserUser(const std::optional<std::string>& userRow) {
    MainDlgBrowse result;
    if (!userRow) {
        result.m_strMessage = kMsgSelectQueryUser;
        std::lock_guard<std::mutex> g(m_stateLock);
        _ShowMessage(result.m_strMessage);
        return result;
    }
    // A row without "@", or with it in front, yields empty user and password.
    auto [user, password] = SplitAtLastAt(*userRow);
    result.m_strUrl =
        StatusPageUrl(m_pCaster->Server().GetLocalIp(), _ServingPort(), user, password, std::nullopt);
    return result;
}

std::string CMainDlg::OnExitRequest() {
    // The returned text is non-empty only when exit is refused because the watchdog runs.
    if (m_pCaster->WatchdogRunning()) {
        std::lock_guard<std::mutex> g(m_stateLock);
        _ShowMessage(kMsgQuitWatchdog);
        return kMsgQuitWatchdog;
    }
    return {};
}

bool CMainDlg::OnExitConfirmed() {
    // Re-checks the watchdog, then stops the engine through the same path as the Stop button
    // before telling the caster to exit.
    if (!OnExitRequest().empty()) return false;
    OnStop();
    m_pCaster->Exit();
    return true;
}

// ---------------------------------------------------------------------------------------------
// Notifications

void CMainDlg::PostNotify(unsigned message, int64_t wParam, std::optional<std::string> text) {
    // Texts are cut to NOTIFY_TEXT_MAX bytes before they are queued.
    if (text && text->size() > NOTIFY_TEXT_MAX) text->resize(NOTIFY_TEXT_MAX);
    std::lock_guard<std::mutex> g(m_queueLock);
    // The window's thread waits only for an empty queue: a notification behind others needs no
    // wake-up.
    const bool wasEmpty = m_queue.empty();
    m_queue.push_back(Notification{message, wParam, std::move(text), {}});
    // m_nQueued counts every queued item, which is the number WaitIdle and _RunOnGuiThread compare
    // with m_nHandled.
    ++m_nQueued;
    if (wasEmpty) m_queueWake.notify_all();
}

// The engine calls this before it frees ctx, possibly with its garbage lock held: only the
// window's own selection lock is taken. Once it returns, no handler can be reading ctx.
void CMainDlg::ConnectionDeleted(_PER_SOCKET_CONTEXT* ctx) {
    std::lock_guard<std::mutex> g(m_selectLock);
    // Only pointers are compared, so a context that is not the selected one costs nothing else.
    if (m_pSelected.load() == ctx) m_pSelected.store(nullptr);
}

void CMainDlg::WaitIdle() {
    std::unique_lock<std::mutex> g(m_queueLock);
    // The target is fixed at entry, so items queued later do not lengthen the wait. Quitting ends
    // it as well.
    uint64_t target = m_nQueued;
    m_queueWake.wait(g, [&] { return m_nHandled >= target || m_bQuit; });
}

void CMainDlg::_RunOnGuiThread(std::function<void()> fn) {
    if (std::this_thread::get_id() == m_guiThreadId) {
        fn();
        return;
    }
    std::unique_lock<std::mutex> g(m_queueLock);
    m_queue.push_back(Notification{0, 0, std::nullopt, std::move(fn)});
    // The ticket is this item's position in the count. m_nHandled passes it only after the whole
    // batch holding fn has been handled. Quitting with an empty queue also ends the wait, since
    // the thread drains the queue before it returns.
    uint64_t ticket = ++m_nQueued;
    m_queueWake.notify_all();
    m_queueWake.wait(g, [&] { return m_nHandled >= ticket || (m_bQuit && m_queue.empty()); });
}

void CMainDlg::_PostTask(std::function<void()> fn) {
    std::lock_guard<std::mutex> g(m_queueLock);
    // After quit, tasks are dropped rather than left in a queue that no thread will drain.
    if (m_bQuit) return;
    m_queue.push_back(Notification{0, 0, std::nullopt, std::move(fn)});
    ++m_nQueued;
    m_queueWake.notify_all();
}

void CMainDlg::HandleNotify(const Notification& n) {
    if (n.m_fnTask) {
        n.m_fnTask();
        return;
    }
    switch (n.m_nMessage) {
    case WM_CONNECTION_LIST:
        _OnConnectionList(int(n.m_wParam), n.m_text);
        break;
    case WM_DETAIL_REFRESH:
        _OnDetailRefresh();
        break;
    case WM_ACCOUNT_CLIENTS:
        _OnAccountCount(true, n.m_wParam, n.m_text);
        break;
    case WM_ACCOUNT_MOUNTS:
        _OnAccountCount(false, n.m_wParam, n.m_text);
        break;
    case WM_LOG_LINE:
        _OnLogLine(n.m_text);
        break;
    default:
        break; // the connection-deleted message only arrives through ConnectionDeleted
    }
}

void CMainDlg::_OnConnectionList(int event, const std::optional<std::string>& text) {
    if (event == LIST_CLIENT_REMOVED) {
        // A single removal goes through the same routine as a batched one, so both give the same
        // tree.
        if (text) _OnClientsRemoved({text->c_str()});
        return;
    }
    std::lock_guard<std::mutex> g(m_stateLock);
    auto& tree = m_state.m_arrTree;
    // Roots are matched by label without its "(...)" suffix, and the first match wins.
    auto findRoot = [&](const std::string& key) {
        for (auto it = tree.begin(); it != tree.end(); ++it)
            if (CutLabel(it->m_strLabel) == key) return it;
        return tree.end();
    };
    auto clearSelectedItem = [&] {
        m_state.m_strSelectedRoot.clear();
        m_state.m_strSelectedChild.reset();
    };

    // A source removal without text clears the whole tree and the selection.
    if (event == LIST_SOURCE_REMOVED && !text) {
        tree.clear();
        clearSelectedItem();
        return;
    }
    if (!text) return; // the other events carry a text
    switch (event) {
    case LIST_SOURCE_ADDED:
        tree.push_back(MainDlgTreeItem{*text, {}, false});
        break;
    case LIST_SOURCE_REMOVED: {
        auto root = findRoot(*text);
        if (root == tree.end()) return;
        // The selection is dropped only when its root label equals this root's label exactly.
        if (root->m_strLabel == m_state.m_strSelectedRoot) clearSelectedItem();
        tree.erase(root);
        break;
    }
    case LIST_CLIENT_ADDED: {
        std::string key, label;
        if (!SplitClientText(*text, key, label)) return;
        auto root = findRoot(key);
        if (root == tree.end()) return;
        root->m_arrChildren.push_back(label);
        // Adding a client also expands its root.
        root->m_bExpanded = true;
        break;
    }
    default:
        break;
    }
}

bool CMainDlg::IsClientRemoval(const Notification& n) {
    // Only removals with text are batched. One without text goes through HandleNotify, where
    // _OnConnectionList ignores it.
    return !n.m_fnTask && n.m_nMessage == WM_CONNECTION_LIST && n.m_wParam == LIST_CLIENT_REMOVED && n.m_text;
}

// Each removal takes every equal child of the first root with its key, and the selection goes
// when its child was among them; removals handled together give the same result as in turn.
void CMainDlg::_OnClientsRemoved(const std::vector<const char*>& texts) {
    std::lock_guard<std::mutex> g(m_stateLock);
    auto& tree = m_state.m_arrTree;
    std::unordered_map<std::string, size_t> rootOfKey; // the first root with each key
    for (size_t r = 0; r < tree.size(); ++r)
        rootOfKey.emplace(CutLabel(tree[r].m_strLabel), r);
    std::unordered_map<size_t, std::unordered_set<std::string>> leaving;
    for (const char* text : texts) {
        std::string key, label;
        if (!SplitClientText(text, key, label)) continue;
        auto root = rootOfKey.find(key);
        if (root != rootOfKey.end()) leaving[root->second].insert(std::move(label));
    }
    for (auto& [r, labels] : leaving) {
        auto& children = tree[r].m_arrChildren;
        bool selectedLeft = false;
        // Every child equal to any leaving label goes, duplicates included, in one pass over the
        // children.
        std::erase_if(children, [&](const std::string& child) {
            if (!labels.count(child)) return false;
            selectedLeft = selectedLeft || m_state.m_strSelectedChild == child;
            return true;
        });
        if (selectedLeft && tree[r].m_strLabel == m_state.m_strSelectedRoot) {
            m_state.m_strSelectedRoot.clear();
            m_state.m_strSelectedChild.reset();
        }
    }
}

// The caller holds m_selectLock, so ctx cannot be freed meanwhile. A context with an analyser gets
// a source row (format, frames, position). Any other context gets a client row (send counter, data
// type, last GGA).
MainDlgConnectInfo CMainDlg::_ConnectInfoOf(_PER_SOCKET_CONTEXT& ctx) {
    MainDlgConnectInfo row;
    row[CI_START_TIME] = LocalTimeText(ctx.m_tConnect, "%y-%m-%d %H:%M:%S(%z)") + "[" + ctx.m_strMount + "]";
    row[CI_RECV_KB] = KiloBytes(ctx.m_pResumeRecvIo);
    row[CI_SEND_KB] = KiloBytes(ctx.m_pSendIo);
    char text[128];
    NtripSession* session = SessionOf(ctx);
    if (const StreamAnalyser* a = AnalyserOf(ctx)) {
        row[CI_SKIP_SEND] = "-";
        row[CI_RTCM_TYPE] = a->GetFormatName();
        row[CI_GGA_INFO] = "-";
        snprintf(text, sizeof(text), "%" PRIu64 "/%" PRIu64, a->GetErrorFrames(), a->GetValidFrames());
        row[CI_ERR_VALID] = text;
        snprintf(text, sizeof(text), "%.7f/%.7f/%.4f", a->GetLatitude(), a->GetLongitude(), a->GetHeight());
        row[CI_POSITION] = text;
    } else {
        if (ctx.m_pSendIo) {
            snprintf(text, sizeof(text), "%d",
                     int(ctx.m_pSendIo.load()->m_nCounter.load(std::memory_order_relaxed)));
            row[CI_SKIP_SEND] = text;
        }
        row[CI_RTCM_TYPE] = StreamAnalyser::FormatName(ctx.m_nDataType.load(std::memory_order_relaxed));
        if (session) {
            // The last GGA text is read under the session's own m_ggaLock.
            std::lock_guard<std::mutex> g(session->m_ggaLock);
            row[CI_GGA_INFO] = session->m_strLastGga;
        }
        row[CI_ERR_VALID] = "-";
        row[CI_POSITION] = "-";
    }
    return row;
}

void CMainDlg::_OnDetailRefresh() {
    // Locks are taken selection first, then state. _OnSelect never holds them the other way round.
    std::lock_guard<std::mutex> sel(m_selectLock);
    _PER_SOCKET_CONTEXT* ctx = m_pSelected.load();
    if (!ctx) return;
    MainDlgConnectInfo row = _ConnectInfoOf(*ctx);
    std::lock_guard<std::mutex> g(m_stateLock);
    // The detail list holds at most one row, the selected connection's, replaced on each refresh.
    if (m_state.m_arrConnectInfo.empty())
        m_state.m_arrConnectInfo.push_back(std::move(row));
    else
        m_state.m_arrConnectInfo[0] = std::move(row);
}

void CMainDlg::_OnAccountCount(bool clients, int64_t count, const std::optional<std::string>& text) {
    std::lock_guard<std::mutex> g(m_stateLock);
    auto& rows = m_state.m_arrUsers;
    // A notification without text clears all rows.
    if (!text) {
        rows.clear();
        return;
    }
    for (MainDlgUserRow& row : rows) {
        if (row.m_strUser != *text) continue;
        int64_t& value = clients ? row.m_nClients : row.m_nSources;
        int64_t& most = clients ? row.m_nMaxClients : row.m_nMaxSources;
        value = count;
        // The count is replaced while the maximum only rises: clients 3 and then 1 leave 1, with a
        // maximum of 3. An unknown account is inserted at the top with its maximum equal to the
        // count.
        if (most < count) most = count;
        return;
    }
    MainDlgUserRow row;
    row.m_strUser = *text;
    (clients ? row.m_nClients : row.m_nSources) = count;
    (clients ? row.m_nMaxClients : row.m_nMaxSources) = count;
    rows.insert(rows.begin(), std::move(row));
}

void CMainDlg::_OnLogLine(const std::optional<std::string>& text) {
    // Lines arriving while console logging is off are dropped, not kept for later.
    if (!text || !m_bLogConsole.load()) return;
    std::string line = LocalTimeText(int64_t(time(nullptr)), "%Y/%m/%d-%H:%M:%S") + " " + *text;
    std::lock_guard<std::mutex> g(m_stateLock);
    auto& rows = m_state.m_arrConsole;
    // Once the list grows past LOG_CONSOLE_ROWS it is emptied entirely. The newest line is always
    // first.
    if (rows.size() > LOG_CONSOLE_ROWS) rows.clear();
    rows.push_front(std::move(line));
}

// ---------------------------------------------------------------------------------------------
// Tree selection

void CMainDlg::SelectTreeItem(const std::string& rootLabel, const std::optional<std::string>& childLabel) {
    // Capturing by reference holds because _RunOnGuiThread either runs fn at once or waits until
    // it has run.
    _RunOnGuiThread([&] { _OnSelect(rootLabel, childLabel); });
}

void CMainDlg::_OnSelect(const std::string& rootLabel, const std::optional<std::string>& childLabel) {
    // The selection is first checked against the tree and the detail row cleared. The engine
    // lookup runs with no window lock held, the result is published under m_selectLock, and a
    // second lookup confirms it.
    bool found = false;
    {
        std::lock_guard<std::mutex> g(m_stateLock);
        m_state.m_arrConnectInfo.clear();
        for (const MainDlgTreeItem& root : m_state.m_arrTree) {
            if (root.m_strLabel != rootLabel) continue;
            found = !childLabel || std::find(root.m_arrChildren.begin(), root.m_arrChildren.end(),
                                             *childLabel) != root.m_arrChildren.end();
            break;
        }
        // A label missing from the tree clears both the selected root and child.
        m_state.m_strSelectedRoot = found ? rootLabel : std::string();
        m_state.m_strSelectedChild = found ? childLabel : std::nullopt;
    }

    // The lookups take the engine's main lock shared; no window lock is held meanwhile.
    std::string key = CutLabel(rootLabel);
    auto lookup = [&]() -> _PER_SOCKET_CONTEXT* {
        CCasterServer& server = m_pCaster->Server();
        // With a child label the client is looked up under the root's mountpoint key; without one,
        // the source.
        return childLabel ? server.FindClient(key, *childLabel) : server.FindSource(key);
    };
    _PER_SOCKET_CONTEXT* ctx = found ? lookup() : nullptr;
    {
        std::lock_guard<std::mutex> sel(m_selectLock);
        m_pSelected.store(ctx);
    }
    // A context found in the tables is freed only after it has been removed from them and has
    // waited in the garbage list; the engine tells the window first when it is the selected one.
    // Finding it again now that the selection is published proves that it had not been freed
    // unnoticed between the first lookup and the publication.
    if (ctx && lookup() != ctx) {
        std::lock_guard<std::mutex> sel(m_selectLock);
        if (m_pSelected.load() == ctx) m_pSelected.store(nullptr);
    }
}

void CMainDlg::_GuiThread() {
    std::unique_lock<std::mutex> g(m_queueLock);
    std::deque<Notification> batch;
    for (;;) {
        m_queueWake.wait(g, [this] { return m_bQuit || !m_queue.empty(); });
        // The thread leaves only with an empty queue, so every item queued before quit is handled
        // first.
        if (m_queue.empty() && m_bQuit) return;
        // Everything queued is handled in one go, in order.
        batch.swap(m_queue);
        g.unlock();
        for (size_t i = 0; i < batch.size();) {
            // Clients leaving one after another (a mountpoint with thousands of them going
            // away) are taken out of the list in one pass instead of one pass each.
            std::vector<const char*> leaving;
            for (; i < batch.size() && IsClientRemoval(batch[i]); ++i)
                leaving.push_back(batch[i].m_text->c_str());
            if (!leaving.empty()) {
                _OnClientsRemoved(leaving);
                continue;
            }
            HandleNotify(batch[i]);
            ++i;
        }
        const size_t handled = batch.size();
        batch.clear();
        g.lock();
        // m_nHandled grows by the whole batch at once, after all of it has been handled, which is
        // what WaitIdle and _RunOnGuiThread wait for.
        m_nHandled += handled;
        m_queueWake.notify_all();
        // Under a burst (thousands of logins at once) the thread would otherwise be woken for
        // every notification or two; a short pause lets the next ones gather into one batch.
        if (handled > 0) {
            g.unlock();
            // The pause is taken with the lock released, so producers keep queueing during it.
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            g.lock();
        }
    }
}
