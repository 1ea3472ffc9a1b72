// The main window's state: it observes the caster (the engine's and the service's notifications
// arrive through IMainWindow, on a queue handled by the window's own thread), exposes the
// selected connection and the three switches to them, and issues the operator's commands to the
// caster it is attached to (ICasterCommands; the program's composition root owns the caster).
// The operator console renders a snapshot of this state.
//
// Threads:
//   - operator threads (the program's main and the console's request threads, several at once):
//     construction, Attach, Detach and destruction (main only), OnInitDialog (main, before the
//     console starts), the buttons (On...), SelectTreeItem, the switches, Snapshot;
//   - the window's own thread (_GuiThread): every notification handler and the tree selection;
//   - engine threads: PostNotify (returns at once), ConnectionDeleted (synchronous) and the
//     lock-free reads of the selected connection and the switches.
//
// Locks, in this order: m_operatorLock -> the engine's locks -> m_selectLock -> a context's
// m_ggaLock -> m_stateLock; m_queueLock and m_profileLock are taken alone (m_profileLock may be
// taken with m_operatorLock held).
//   - m_operatorLock serialises Start and Stop with their button state; it is held across the
//     engine's Start and Stop, and no engine thread ever takes it.
//   - m_selectLock is held while the selected connection is changed or dereferenced; the engine's
//     ConnectionDeleted takes it, so a context is never read after the engine has released it.
//     No engine lock is taken while it is held: the lookups of the tree selection run before.
//   - m_stateLock guards m_state, the state the console shows.
#ifndef CORVANE_CASTER_GUI_CMAINDLG_H
#define CORVANE_CASTER_GUI_CMAINDLG_H

#include "CRelayWindow.h"
#include "CUserManage.h"
#include "CViewMap.h"
#include "CasterCommands.h"

#include "caster/engine/CCasterServer.h"
#include "caster/ntrip/CNtripService.h"
#include "caster/ntrip/MainWindow.h"

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

// One mountpoint of the "Server/Client Name" tree and its clients.
struct MainDlgTreeItem {
    std::string m_strLabel;                 // mountpoint key "(" user ")", or the relay key
    std::vector<std::string> m_arrChildren; // client labels "%s(%d)", in arrival order
    bool m_bExpanded = false;
};

// One row of the "Login User" list.
struct MainDlgUserRow {
    std::string m_strUser; // identity text as notified
    int64_t m_nClients = 0;
    int64_t m_nSources = 0;
    int64_t m_nMaxClients = 0; // the highest client count seen for the identity
    int64_t m_nMaxSources = 0; // the highest source count seen for the identity
};

// Columns of the "Connect Info" row, in display order.
enum : int {
    CI_START_TIME = 0,
    CI_RECV_KB,
    CI_SEND_KB,
    CI_SKIP_SEND,
    CI_RTCM_TYPE,
    CI_GGA_INFO,
    CI_ERR_VALID,
    CI_POSITION,
    CI_COLUMNS
};
using MainDlgConnectInfo = std::array<std::string, CI_COLUMNS>;

inline constexpr const char* kConnectInfoColumns[CI_COLUMNS] = {
    "Start Time", "Receive Bytes(KB)", "Send Bytes(KB)",           "Skip Send",
    "RTCM Type",  "GGA Info",          "Err/Valid Package(Total)", "Lat/Long/Height"};
inline constexpr const char* kLoginUserColumns[5] = {"User", "No. of NtripClient", "No. of NtripServer",
                                                     "Max. No. of NtripClient", "Max. No. of NtripServer"};
inline constexpr const char* kLogConsoleColumn = "Log Console";

// The log console is emptied when a line arrives while it holds more than this many rows.
inline constexpr size_t LOG_CONSOLE_ROWS = 1000;

// A copy of everything the main window shows.
struct MainDlgState {
    std::string m_strTitle;
    std::string m_strLocalIp = "127.0.0.1";
    int m_nPort = 2101; // the "Port:" field
    bool m_bStartEnabled = true;
    bool m_bStopEnabled = false;
    bool m_bLogConsole = false;
    bool m_bDetail = false;
    bool m_bOpenSourceTable = false;

    std::vector<MainDlgTreeItem> m_arrTree;
    // The tree item the operator selected (root label, and the child label for a client); both
    // empty when none. Deleting that item from the tree leaves no item selected.
    std::string m_strSelectedRoot;
    std::optional<std::string> m_strSelectedChild;
    bool m_bConnectionSelected = false; // the selected connection is set

    std::vector<MainDlgConnectInfo> m_arrConnectInfo; // 0 or 1 rows
    std::vector<MainDlgUserRow> m_arrUsers;           // top row first
    std::deque<std::string> m_arrConsole;             // top (newest) row first

    // The latest message box: its text and a number that grows with every new one (0: none yet),
    // and the number of the latest one an operator has dismissed. A box shown while nobody
    // watches stays pending (m_nMessageSeq > m_nMessageAcked) until a page shows it and its OK
    // is pressed, as the window's box would wait for its OK.
    std::string m_strMessage;
    uint64_t m_nMessageSeq = 0;
    uint64_t m_nMessageAcked = 0;

    // The home directory the static note names (count folder, log folder).
    std::string m_strHome;
};

// What a button that opens a page leads to: a message box, or the URL to open.
struct MainDlgBrowse {
    std::string m_strMessage; // non-empty: show this message instead
    std::string m_strUrl;
};

// Ids of the three check boxes.
enum : int { CHECK_LOG_CONSOLE = 1004, CHECK_DETAIL = 1020, CHECK_OPEN_TABLE = 1021 };

// Message box texts of the main window.
inline constexpr const char* kMsgSelectItem = "Please select item.";
inline constexpr const char* kMsgSelectMountPoint = "Please select MountPoint";
inline constexpr const char* kMsgSelectQueryUser = "Please select query user!";
inline constexpr const char* kMsgDisableOk =
    "Disable OK. The new connection will be refused.You can modify it in licdisablelist.dat.";
inline constexpr const char* kMsgDisableFileError = "Can't open lic disable file!";
inline constexpr const char* kMsgDisableBadKey =
    "Not an account key: it must be 1 to 8 characters without blanks or control characters.";
inline constexpr const char* kMsgQuitWatchdog = "Please first quit Quenby.";
inline constexpr const char* kMsgConfirmClose = "Are you confirm to close APP?";
inline constexpr const char* kMsgConfirmFlush = "Are you confirm to flush statistics now?";

class CMainDlg : public IMainWindow {
public:
    explicit CMainDlg(std::string title = "Corvane Ntrip Caster");
    ~CMainDlg() override;
    CMainDlg(const CMainDlg&) = delete;
    CMainDlg& operator=(const CMainDlg&) = delete;

    // The caster the window shows and commands; the dialogs are made for it. Every other
    // operator call needs an attached caster. Detach runs once the caster's engine has ended
    // (no notification can follow): it waits for the queued notifications and drops the
    // dialogs, so nothing on the window's thread reaches the caster afterwards.
    void Attach(ICasterCommands& caster);
    void Detach();
    // A relay worker's status change: the relay window's list follows it on the window's thread.
    // Any thread.
    void OnRelayStatus(const std::string& relayKey);

    // Initialisation: the caster's home directory (profile, count folder), the port (the
    // profile's when port < 0, where a kept 0 counts as missing and gives 2101; 0 binds any free
    // port and leaves the kept one as it was), the local address, then Start. False when Start
    // failed.
    bool OnInitDialog(int port);
    // Start button: keeps the "Port:" field in the profile and starts the engine. On failure the
    // message "Failed to Start!" and the buttons stay as they were. Ignored (true) while the
    // engine runs, as the button is disabled then.
    bool OnStart();
    // Stop button: stops the engine. Ignored while it is stopped.
    void OnStop();
    // "Statistics Now" (after the page's confirmation): the next supervision pass flushes.
    void OnStatisticsNow();
    // "Reload User": the account table is read again; live counts follow the connections.
    void OnReloadUser();
    // "Reload INI": caster.ini is read again.
    void OnReloadIni();
    // "Disable User" with the selected "Login User" row's text (none: no row selected). Returns
    // the message box text. A key that cannot be an account key writes nothing.
    std::string OnDisableUser(const std::optional<std::string>& userRow);
    // "WebBrowser" of Connect Info: the status page of the selected connection.
    MainDlgBrowse OnWebBrowserConnection();
    // "WebBrowser" of Login User, with the selected row's text (none: no row selected).
    MainDlgBrowse OnWebBrowserUser(const std::optional<std::string>& userRow);
    // A check box (CHECK_...) set to on; the switches are kept in the profile file, so the next
    // start begins with them even when nobody opens the console.
    void OnCheckBox(int id, bool on);
    // Exit: the message to show instead ("Please first quit Quenby." while the watchdog runs),
    // or empty when the page may ask its question. OnExitConfirmed checks again, then stops the
    // engine and asks the caster to end the program; false (with the message shown) when the
    // watchdog runs.
    std::string OnExitRequest();
    bool OnExitConfirmed();

    // The dialogs of the attached caster: "Add User", "Relay Config" (its list follows the
    // relay status notifications, handled on the window's thread) and "ViewMap".
    CUserManage& UserManage() { return *m_pUserManage; }
    CRelayWindow& RelayWindow() { return *m_pRelayWindow; }
    CViewMap& ViewMap() { return m_viewMap; }
    int Port() const;
    // Typing into the "Port:" field; Start reads it.
    void SetPort(int port);

    // Tree selection: a root item (child empty) or one of its clients, named by their labels;
    // the first root item with that label is meant. Runs on the window's thread and returns when
    // done. The Connect Info row is emptied; it is filled by the next detail refresh. An item
    // that is not in the tree selects nothing.
    void SelectTreeItem(const std::string& rootLabel, const std::optional<std::string>& childLabel);

    // --- IMainWindow ---
    void PostNotify(unsigned message, int64_t wParam, std::optional<std::string> text) override;
    void ConnectionDeleted(_PER_SOCKET_CONTEXT* ctx) override;
    _PER_SOCKET_CONTEXT* SelectedConnection() const override { return m_pSelected.load(); }
    bool LogConsoleOn() const override { return m_bLogConsole.load(); }
    bool DetailOn() const override { return m_bDetail.load(); }
    bool OpenSourceTableOn() const override { return m_bOpenTable.load(); }

    // The three check boxes.
    void SetLogConsole(bool on) { m_bLogConsole.store(on); }
    void SetDetail(bool on) { m_bDetail.store(on); }
    void SetOpenSourceTable(bool on) { m_bOpenTable.store(on); }

    // A consistent copy of the window's state; any thread.
    MainDlgState Snapshot() const;
    // The number of the latest message box (0: none yet); any thread.
    uint64_t MessageSeq() const;
    // The operator pressed OK on the message box with that number (and so on all before it).
    void AcknowledgeMessage(uint64_t seq);

    // Waits until every notification queued so far has been handled (tests, the console).
    void WaitIdle();

    // The port kept in the profile file at path: SERVER/PORT, 2101 when the file or the value is
    // missing or the value reads as 0.
    static int ProfilePort(const std::string& path);
    // The status page URL "http://ip:port/Ntrip.html?usr=..&pwd=..[&mnt=..]", the values
    // percent-encoded.
    static std::string StatusPageUrl(const std::string& ip, int port, const std::string& user,
                                     const std::string& password, const std::optional<std::string>& mount);
    // Text before the last "@" and after it; both empty when "@" is absent or first.
    static std::pair<std::string, std::string> SplitAtLastAt(const std::string& text);
    // A label's cut form: the label without the part from its last "(" on, unless that "(" is
    // its first character.
    static std::string CutLabel(const std::string& label);

protected:
    struct Notification {
        unsigned m_nMessage = 0;
        int64_t m_wParam = 0;
        std::optional<std::string> m_text;
        std::function<void()> m_fnTask; // set: a task run on the window's thread instead
    };
    // Runs on the window's thread, one notification at a time.
    virtual void HandleNotify(const Notification& n);

private:
    void _GuiThread();
    // Runs fn on the window's thread and waits for it (directly when called there).
    void _RunOnGuiThread(std::function<void()> fn);
    // Queues fn for the window's thread and returns at once.
    void _PostTask(std::function<void()> fn);
    std::string ProfilePath() const;
    // Writes the kept port and the switches to the profile file (m_profileLock taken here).
    void _SaveProfile(int port);
    // The port the status pages are served on: the bound one, else the "Port:" field.
    int _ServingPort() const;
    void _ShowMessage(const std::string& text); // m_stateLock held

    // The handlers (window's thread).
    void _OnConnectionList(int event, const std::optional<std::string>& text);
    // Client removals ("key:label" texts); consecutive ones of a batch are handled as one.
    static bool IsClientRemoval(const Notification& n);
    void _OnClientsRemoved(const std::vector<const char*>& texts);
    void _OnDetailRefresh();
    void _OnAccountCount(bool clients, int64_t count, const std::optional<std::string>& text);
    void _OnLogLine(const std::optional<std::string>& text);
    void _OnSelect(const std::string& rootLabel, const std::optional<std::string>& childLabel);
    // The Connect Info columns of ctx; m_selectLock held.
    static MainDlgConnectInfo _ConnectInfoOf(_PER_SOCKET_CONTEXT& ctx);

    // Set by Attach before any operator call, cleared by Detach on the window's thread.
    ICasterCommands* m_pCaster = nullptr;
    std::string m_strHome;
    std::thread::id m_guiThreadId;

    std::mutex m_operatorLock;
    std::mutex m_profileLock;
    int m_nKeptPort = 2101; // m_profileLock: the port the profile keeps

    mutable std::mutex m_selectLock;
    std::atomic<_PER_SOCKET_CONTEXT*> m_pSelected{nullptr}; // written under m_selectLock
    std::atomic<bool> m_bLogConsole{false};
    std::atomic<bool> m_bDetail{false};
    std::atomic<bool> m_bOpenTable{false};

    mutable std::mutex m_stateLock;
    MainDlgState m_state; // m_stateLock (the switches are the atomics above)

    std::mutex m_queueLock;
    std::condition_variable m_queueWake;
    std::deque<Notification> m_queue; // m_queueLock
    bool m_bQuit = false;             // m_queueLock
    uint64_t m_nQueued = 0;           // m_queueLock
    uint64_t m_nHandled = 0;          // m_queueLock
    std::thread m_hGui;

    // Made by Attach for the caster's accounts and relays; dropped by Detach on the window's
    // thread, so a relay status task queued late finds no relay window.
    std::unique_ptr<CUserManage> m_pUserManage;
    std::unique_ptr<CRelayWindow> m_pRelayWindow;
    CViewMap m_viewMap;
};

#endif
