#include "CRelayNtrip.h"

#include <utility>

std::atomic<CRelayNtrip*> CRelayNtrip::s_pInstance{nullptr};

CRelayNtrip::CRelayNtrip(std::string strDirectory) : m_table(std::move(strDirectory)) {
    s_pInstance.store(this, std::memory_order_release);
}

CRelayNtrip::~CRelayNtrip() {
    // Only clear the pointer if it is still ours: a newer object may have taken it over.
    CRelayNtrip* pSelf = this;
    s_pInstance.compare_exchange_strong(pSelf, nullptr, std::memory_order_acq_rel);
}

int CRelayNtrip::Load(RelayLoadReport* pReport) {
    s_pInstance.store(this, std::memory_order_release);
    return m_table.Load(pReport);
}
