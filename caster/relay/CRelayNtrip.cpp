#include "CRelayNtrip.h"

#include <chrono>
#include <memory>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

std::atomic<CRelayNtrip*> CRelayNtrip::s_pInstance{nullptr};

CRelayNtrip::CRelayNtrip(std::string strDirectory) : m_table(std::move(strDirectory)) {
    s_pInstance.store(this, std::memory_order_release);
}

CRelayNtrip::~CRelayNtrip() {
    StopAllAndWait();
    // Only clear the pointer if it is still ours: a newer object may have taken it over.
    CRelayNtrip* pSelf = this;
    s_pInstance.compare_exchange_strong(pSelf, nullptr, std::memory_order_acq_rel);
}

int CRelayNtrip::Load(RelayLoadReport* pReport) {
    s_pInstance.store(this, std::memory_order_release);
    return m_table.Load(pReport);
}

void CRelayNtrip::SetHost(IRelayHost* pHost) {
    std::lock_guard lock(m_workersLock);
    m_pHost = pHost;
}

void CRelayNtrip::SetOptions(RelayWorkerOptions options) {
    std::lock_guard lock(m_workersLock);
    m_options = std::move(options);
}

int CRelayNtrip::_Launch(const std::string& key, RelayDefinition& def) {
    std::lock_guard lock(m_workersLock);
    if (m_pHost == nullptr) return RELAY_NO_HOST;
    auto pWorker = std::make_shared<CRelayWorker>(*this, key, *m_pHost, m_options);
    def.m_nControl = RELAY_CONTROL_RUN;
    def.m_strStatus = "Start";
    m_setWorkers.insert(pWorker.get());
    try {
        // The thread owns the worker; the definition's handle only says "running". The thread
        // first reads the definition, so it waits until the caller's exclusive section ends.
        std::thread([pWorker] { pWorker->Run(); }).detach();
    } catch (const std::system_error&) {
        m_setWorkers.erase(pWorker.get());
        def.m_strStatus = "Stop";
        return RELAY_NO_THREAD;
    }
    def.m_pWorker = std::move(pWorker);
    return RELAY_OK;
}

int CRelayNtrip::Start(const std::string& key) {
    int rc = RELAY_UNKNOWN;
    m_table.Update(key,
                   [&](RelayDefinition& def) { rc = def.m_pWorker ? RELAY_RUNNING : _Launch(key, def); });
    if (rc == RELAY_OK || rc == RELAY_NO_THREAD) {
        IRelayHost* pHost = nullptr;
        {
            std::lock_guard lock(m_workersLock);
            pHost = m_pHost;
        }
        if (pHost) pHost->NotifyRelayWindow(key);
    }
    return rc;
}

int CRelayNtrip::StartAll() {
    std::vector<std::string> arrStarted;
    m_table.UpdateAll([&](const std::string& key, RelayDefinition& def) {
        if (!def.m_pWorker && _Launch(key, def) == RELAY_OK) arrStarted.push_back(key);
    });
    IRelayHost* pHost = nullptr;
    {
        std::lock_guard lock(m_workersLock);
        pHost = m_pHost;
    }
    if (pHost) {
        for (const std::string& key : arrStarted)
            pHost->NotifyRelayWindow(key);
    }
    return static_cast<int>(arrStarted.size());
}

bool CRelayNtrip::Stop(const std::string& key) {
    return m_table.Update(key, [](RelayDefinition& def) {
        def.m_nControl = RELAY_CONTROL_STOP;
        if (def.m_pWorker) def.m_pWorker->Wake();
    });
}

void CRelayNtrip::_RequestStopAll() {
    m_table.UpdateAll([](const std::string&, RelayDefinition& def) { def.m_nControl = RELAY_CONTROL_STOP; });
    // Also the workers that have already left their definition (ending after a refusal).
    std::lock_guard lock(m_workersLock);
    for (CRelayWorker* pWorker : m_setWorkers)
        pWorker->Wake();
}

bool CRelayNtrip::StopAll() {
    _RequestStopAll();
    const bool bAnyDefinition = m_table.Size() > 0; // before m_workersLock, which is a leaf
    std::unique_lock lock(m_workersLock);
    const int nSteps = bAnyDefinition ? m_options.nStopAllSteps : 1;
    const auto wait =
        std::chrono::milliseconds(int64_t{m_options.nStopAllStepMs} * (nSteps < 1 ? 1 : nSteps));
    return m_cvWorkers.wait_for(lock, wait, [this] { return m_setWorkers.empty(); });
}

void CRelayNtrip::StopAllAndWait() {
    _RequestStopAll();
    std::unique_lock lock(m_workersLock);
    m_cvWorkers.wait(lock, [this] { return m_setWorkers.empty(); });
}

std::size_t CRelayNtrip::RunningWorkers() const {
    std::lock_guard lock(m_workersLock);
    return m_setWorkers.size();
}

void CRelayNtrip::_WorkerEnded(CRelayWorker* pWorker) {
    // Notified under the lock: a waiting destructor cannot free the condition variable before
    // this call is done with it.
    std::lock_guard lock(m_workersLock);
    m_setWorkers.erase(pWorker);
    m_cvWorkers.notify_all();
}
