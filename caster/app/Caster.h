// The caster as one object: the program's composition root. It owns the connection engine, the
// NTRIP service (with its accounts, statistics, settings and relays), the caster's log handle,
// the operator console and the metrics endpoint, and wires them: the service handles the engine's receives and
// events, and both tell the observer (the main window, or a test's small fake) what happens.
// The window commands it through ICasterCommands; it constructs none of these parts itself.
//
// Threads: construction, OpenLog, StartConsole, StopConsole, the publishing of ports and
// destruction on the program's main thread; the commands on operator threads (main, the
// console's request threads), with Start and Stop serialised by the window.
//
// Lifetime: the observer outlives the caster. The destructor ends in this order: the console
// (no operator call is under way afterwards), the engine (its threads end and the statistics
// are written), the attached window (its queued notifications are handled and its dialogs
// dropped), and only then the service and its relay workers.
#ifndef CORVANE_CASTER_APP_CASTER_H
#define CORVANE_CASTER_APP_CASTER_H

#include "caster/gui/CasterCommands.h"

#include "logging/mlog.h"

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

class CCasterServer;
class CNtripService;
class CMainDlg;
class CConsoleServer;
class CMetricsServer;
struct MetricsConfig;
class IMainWindow;

class Caster final : public ICasterCommands {
public:
    // A caster on home (profile, count folder, caster.ini) whose engine and service notify
    // observer. Nothing is bound and no log is opened yet.
    Caster(std::string home, IMainWindow& observer);
    // The same with the main window as observer, attached for its commands and dialogs; the
    // console can serve only such a caster.
    Caster(std::string home, CMainDlg& window);
    ~Caster();
    Caster(const Caster&) = delete;
    Caster& operator=(const Caster&) = delete;

    // Opens the caster's log handle (category 1) for the engine and the service, with the
    // collector's address from the home directory's mlog.conf.
    void OpenLog();

    // The operator console for the attached window on address:port (0: any free port). False
    // with *error when there is no window or the address cannot be bound.
    bool StartConsole(const std::string& address, int port, std::string* error);
    void StopConsole();
    // The console's bound port; 0 while it is off.
    int ConsolePort() const { return m_nConsolePort.load(); }
    // The metrics endpoint (independent of the console and its password) as config says; false
    // with *error when it cannot listen. config.m_nPort 0 (off) is not to be passed.
    bool StartMetrics(const MetricsConfig& config, std::string* error);
    void StopMetrics();
    // The metrics endpoint's bound port; 0 while it is off.
    int MetricsPort() const { return m_nMetricsPort.load(); }

    // From now on every Start writes the bound ports to the home's "ports" file; writes it now.
    // False when it cannot be written.
    bool PublishPorts();
    // Stops publishing and removes the file.
    void UnpublishPorts();

    // SIGHUP: "Reload User" and "Reload INI" as the console's buttons do them (no connection
    // is dropped, live counts are kept), and one line in the log and on standard error.
    void ReloadBySignal();

    // Set before the console starts: whether a watchdog runs (default: its lock file in the
    // home is held) and how the program ends after Exit (default: nothing happens).
    std::function<bool()> m_fnWatchdogRunning;
    std::function<void()> m_fnExit;
    // Called after each successful Start (with the window's operator lock held).
    std::function<void()> m_fnStarted;

    // --- ICasterCommands ---
    CCasterServer& Server() override { return *m_pServer; }
    CNtripService& Service() override { return *m_pService; }
    const std::string& Home() const override { return m_strHome; }
    bool StartEngine(int port) override;
    void StopEngine() override;
    void ReloadUsers() override;
    void ReloadIni() override;
    void FlushStatisticsSoon() override;
    bool DisableAccount(const std::string& key) override;
    bool WatchdogRunning() override;
    void Exit() override;

private:
    Caster(std::string home, IMainWindow& observer, CMainDlg* window);

    const std::string m_strHome;
    CMainDlg* const m_pWindow; // the attached window, or null
    MlogHandle m_log{};
    bool m_bLogOpen = false;
    // Declared in the order of construction; the destructor takes them down in its own order
    // (see the top of this file).
    std::unique_ptr<CNtripService> m_pService;
    std::unique_ptr<CCasterServer> m_pServer;
    std::unique_ptr<CConsoleServer> m_pConsole;
    std::atomic<int> m_nConsolePort{0};
    std::unique_ptr<CMetricsServer> m_pMetrics;
    std::atomic<int> m_nMetricsPort{0};
    std::atomic<bool> m_bPublishPorts{false};
};

#endif
