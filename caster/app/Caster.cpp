#include "caster/app/Caster.h"

#include "caster/app/CasterApp.h"
#include "caster/console/CConsoleServer.h"
#include "caster/engine/CCasterServer.h"
#include "caster/exporter/CMetricsServer.h"
#include "caster/gui/CMainDlg.h"
#include "caster/ntrip/CNtripService.h"
#include "caster/settings/CasterSettings.h"

Caster::Caster(std::string home, IMainWindow& observer) : Caster(std::move(home), observer, nullptr) {}

Caster::Caster(std::string home, CMainDlg& window) : Caster(std::move(home), window, &window) {}

Caster::Caster(std::string home, IMainWindow& observer, CMainDlg* window)
    : m_strHome(std::move(home)), m_pWindow(window), m_pService(std::make_unique<CNtripService>()),
      m_pServer(std::make_unique<CCasterServer>(&observer, nullptr)) {
    m_pService->SetHomeDir(m_strHome);
    m_pService->Attach(*m_pServer, &observer);
    if (!m_pWindow) return;
    // Set once, before any relay worker runs: the workers read the hook without a lock. A
    // status that arrives after the window's Detach finds no relay window and is dropped.
    m_pService->m_fnRelayNotify = [w = m_pWindow](const std::string& key) { w->OnRelayStatus(key); };
    m_pWindow->Attach(*this);
}

Caster::~Caster() {
    StopConsole();
    StopMetrics();
    // The engine stops, writes the statistics one last time and ends its threads.
    m_pServer.reset();
    if (m_pWindow) m_pWindow->Detach();
    m_pService.reset(); // its relay workers end here
    if (m_bLogOpen) mlog_close(&m_log);
}

void Caster::OpenLog() {
    if (m_bLogOpen) return;
    mlog_set_home(m_strHome.c_str());
    // The caster never waits for the collector: the handle does not connect now, and its lines
    // go through a bounded queue that one thread of the library delivers.
    m_bLogOpen = mlog_init(1, &m_log, 1) == 0;
    if (m_bLogOpen) mlog_set_async(&m_log, 4096);
    m_pServer->SetLog(m_bLogOpen ? &m_log : nullptr);
    m_pService->SetLog(m_bLogOpen ? &m_log : nullptr);
}

bool Caster::StartConsole(const std::string& address, int port, std::string* error) {
    if (!m_pWindow) {
        if (error) *error = "no window to show";
        return false;
    }
    auto console = std::make_unique<CConsoleServer>(*m_pWindow, *this);
    if (!console->Start(address, port, error)) return false;
    m_pConsole = std::move(console);
    m_nConsolePort.store(m_pConsole->BoundPort());
    return true;
}

void Caster::StopConsole() {
    if (!m_pConsole) return;
    m_pConsole->Stop();
    m_pConsole.reset();
    m_nConsolePort.store(0);
}

bool Caster::StartMetrics(const MetricsConfig& config, std::string* error) {
    auto metrics = std::make_unique<CMetricsServer>(*m_pServer, *m_pService);
    if (!metrics->Start(config, error)) return false;
    m_pMetrics = std::move(metrics);
    m_nMetricsPort.store(m_pMetrics->BoundPort());
    return true;
}

void Caster::StopMetrics() {
    if (!m_pMetrics) return;
    m_pMetrics->Stop();
    m_pMetrics.reset();
    m_nMetricsPort.store(0);
}

bool Caster::PublishPorts() {
    m_bPublishPorts.store(true);
    return WriteBoundPorts(m_strHome, m_pServer->BoundPort(), m_nConsolePort.load(), m_nMetricsPort.load());
}

void Caster::UnpublishPorts() {
    m_bPublishPorts.store(false);
    RemoveBoundPorts(m_strHome);
}

bool Caster::StartEngine(int port) {
    // A port beyond 16 bits would be cut to another one by the socket layer.
    bool ok = port >= 0 && port <= 65535;
    if (ok) {
        m_pServer->m_nPort = port;
        ok = m_pServer->Start();
    }
    if (!ok) {
        StderrLine(LINE_ERR, "Failed to Start!");
        return false;
    }
    // A Start from the console (after a Stop) may bind another port: publish it again.
    if (m_bPublishPorts.load()) WriteBoundPorts(m_strHome, m_pServer->BoundPort(), m_nConsolePort.load(), m_nMetricsPort.load());
    if (m_fnStarted) m_fnStarted();
    return true;
}

void Caster::StopEngine() {
    m_pServer->Stop();
}

void Caster::ReloadUsers() {
    m_pService->Accounts().LoadAccounts();
}

void Caster::ReloadIni() {
    LoadSettings(m_strHome, m_pService->Settings(), m_pService->Statistics());
}

void Caster::FlushStatisticsSoon() {
    m_pService->RequestFlush();
}

void Caster::ReloadBySignal() {
    ReloadUsers();
    ReloadIni();
    static const char kLine[] = "SIGHUP: accounts, disable list and caster.ini read again.";
    m_pServer->ServerMessage("%s", kLine);
    StderrLine(LINE_INFO, "CorvaneNtripCaster: %s", kLine);
}

bool Caster::DisableAccount(const std::string& key) {
    return m_pService->Accounts().DisableAccount(key);
}

bool Caster::WatchdogRunning() {
    return m_fnWatchdogRunning ? m_fnWatchdogRunning() : ::WatchdogRunning(m_strHome);
}

void Caster::Exit() {
    if (m_fnExit) m_fnExit();
}
