#include "CMainDlg.h"

#include "caster/accounts/Profile.h"
#include "caster/stats/CrtNumber.h"

#include <cstdio>
#include <fstream>

CMainDlg::CMainDlg(std::string title)
    : m_strTitle(std::move(title)), m_pServer(std::make_unique<CCasterServer>(this, nullptr)) {
    m_pServer->SetReceiveHandler(&m_service);
    m_hGui = std::thread(&CMainDlg::_GuiThread, this);
}

CMainDlg::~CMainDlg() {
    // The engine stops, writes the statistics one last time and ends its threads.
    m_pServer.reset();
    {
        std::lock_guard<std::mutex> g(m_queueLock);
        m_bQuit = true;
        m_queueWake.notify_all();
    }
    m_hGui.join();
    if (m_bLogOpen) mlog_close(&m_log);
}

std::string CMainDlg::ProfilePath() const {
    return m_strHome + "/CorvaneNtripCaster.ini";
}

bool CMainDlg::OnInitDialog(const std::string& homeDir, int port) {
    m_strHome = homeDir;
    m_pServer->SetHomeDir(homeDir);
    if (port > 0) {
        m_nPort = port;
    } else {
        CProfile profile;
        profile.Load(ProfilePath());
        int p = CrtToInt32(profile.Get("SERVER", "PORT", "2101"));
        m_nPort = p != 0 ? p : 2101;
    }
    mlog_set_home(homeDir.c_str());
    m_bLogOpen = mlog_init(1, &m_log, 0) == 0;
    m_pServer->SetLog(m_bLogOpen ? &m_log : nullptr);
    return OnStart();
}

bool CMainDlg::OnStart() {
    m_pServer->m_nPort = m_nPort;
    if (!m_strHome.empty()) {
        // The profile keeps the port for the next start.
        std::string path = ProfilePath();
        std::string tmp = path + ".tmp";
        {
            std::ofstream out(tmp, std::ios::trunc);
            out << "[SERVER]\nPORT=" << m_nPort << "\n";
        }
        std::rename(tmp.c_str(), path.c_str());
    }
    if (!m_pServer->Start()) {
        fprintf(stderr, "Failed to Start!\n");
        return false;
    }
    return true;
}

void CMainDlg::OnStop() {
    m_pServer->Stop();
}

void CMainDlg::OnStatisticsNow() {
    m_pServer->RequestFlush();
}

void CMainDlg::PostNotify(unsigned message, int64_t wParam, std::optional<std::string> text) {
    if (text && text->size() > NOTIFY_TEXT_MAX) text->resize(NOTIFY_TEXT_MAX);
    std::lock_guard<std::mutex> g(m_queueLock);
    m_queue.push_back(Notification{message, wParam, std::move(text)});
    ++m_nQueued;
    m_queueWake.notify_all();
}

void CMainDlg::ConnectionDeleted(_PER_SOCKET_CONTEXT* ctx) {
    _PER_SOCKET_CONTEXT* expected = ctx;
    m_pSelected.compare_exchange_strong(expected, nullptr);
}

void CMainDlg::WaitIdle() {
    std::unique_lock<std::mutex> g(m_queueLock);
    uint64_t target = m_nQueued;
    m_queueWake.wait(g, [&] { return m_nHandled >= target || m_bQuit; });
}

void CMainDlg::HandleNotify(const Notification&) {}

void CMainDlg::_GuiThread() {
    std::unique_lock<std::mutex> g(m_queueLock);
    for (;;) {
        m_queueWake.wait(g, [this] { return m_bQuit || !m_queue.empty(); });
        if (m_queue.empty() && m_bQuit) return;
        Notification n = std::move(m_queue.front());
        m_queue.pop_front();
        g.unlock();
        HandleNotify(n);
        g.lock();
        ++m_nHandled;
        m_queueWake.notify_all();
    }
}
