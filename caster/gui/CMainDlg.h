// The main window's state: it owns the engine, receives the engine's notifications through a
// queue handled on its own thread, and exposes the selected connection and the three switches
// to the engine. The operator console renders this state.
#ifndef CORVANE_CASTER_GUI_CMAINDLG_H
#define CORVANE_CASTER_GUI_CMAINDLG_H

#include "caster/engine/CCasterServer.h"
#include "caster/ntrip/CNtripService.h"
#include "logging/mlog.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

class CMainDlg : public IMainWindow {
public:
    explicit CMainDlg(std::string title = "Corvane Ntrip Caster");
    ~CMainDlg() override;
    CMainDlg(const CMainDlg&) = delete;
    CMainDlg& operator=(const CMainDlg&) = delete;

    // Initialisation: the home directory (profile, log files, count folder), the port (the
    // profile's when port <= 0), the caster's log handle (category 1), then Start.
    bool OnInitDialog(const std::string& homeDir, int port);
    // Start button: writes the port to the profile and starts the engine.
    bool OnStart();
    void OnStop();
    // "Statistics Now": the next supervision pass flushes the statistics.
    void OnStatisticsNow();

    CCasterServer& Server() { return *m_pServer; }
    int Port() const { return m_nPort; }
    void SetPort(int port) { m_nPort = port; }

    // --- IMainWindow ---
    void PostNotify(unsigned message, int64_t wParam, std::optional<std::string> text) override;
    void ConnectionDeleted(_PER_SOCKET_CONTEXT* ctx) override;
    _PER_SOCKET_CONTEXT* SelectedConnection() const override { return m_pSelected.load(); }
    bool LogConsoleOn() const override { return m_bLogConsole.load(); }
    bool DetailOn() const override { return m_bDetail.load(); }
    bool OpenSourceTableOn() const override { return m_bOpenTable.load(); }

    void SetLogConsole(bool on) { m_bLogConsole.store(on); }
    void SetDetail(bool on) { m_bDetail.store(on); }
    void SetOpenSourceTable(bool on) { m_bOpenTable.store(on); }
    void SelectConnection(_PER_SOCKET_CONTEXT* ctx) { m_pSelected.store(ctx); }

    // Waits until every notification queued so far has been handled (tests).
    void WaitIdle();

protected:
    struct Notification {
        unsigned m_nMessage = 0;
        int64_t m_wParam = 0;
        std::optional<std::string> m_text;
    };
    // Runs on the window's thread, one notification at a time.
    virtual void HandleNotify(const Notification& n);

private:
    void _GuiThread();
    std::string ProfilePath() const;

    std::string m_strTitle;
    std::string m_strHome;
    int m_nPort = 2101;
    MlogHandle m_log{};
    bool m_bLogOpen = false;

    std::atomic<_PER_SOCKET_CONTEXT*> m_pSelected{nullptr};
    std::atomic<bool> m_bLogConsole{false};
    std::atomic<bool> m_bDetail{false};
    std::atomic<bool> m_bOpenTable{false};

    std::mutex m_queueLock;
    std::condition_variable m_queueWake;
    std::deque<Notification> m_queue; // m_queueLock
    bool m_bQuit = false;             // m_queueLock
    uint64_t m_nQueued = 0;           // m_queueLock
    uint64_t m_nHandled = 0;          // m_queueLock
    std::thread m_hGui;

    CNtripService m_service;
    // Destroyed first in the destructor, so that the engine's threads end before the window's
    // thread and the log handle.
    std::unique_ptr<CCasterServer> m_pServer;
};

#endif
