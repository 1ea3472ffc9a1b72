#include "CLoginGuard.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstdio>

namespace {

std::string AddressText(uint32_t addr) {
    in_addr a{};
    a.s_addr = addr;
    char text[INET_ADDRSTRLEN] = "0.0.0.0";
    inet_ntop(AF_INET, &a, text, sizeof(text));
    return text;
}

} // namespace

bool CLoginGuard::Blocked(uint32_t addr, uint64_t now, std::string* summary) {
    std::lock_guard<std::mutex> g(m_lock);
    auto it = m_map.find(addr);
    if (it == m_map.end() || now >= it->second.m_tBlockedUntil) return false;
    Entry& e = it->second;
    // Every attempt while blocked lengthens the back-off, up to the cap.
    ++e.m_nRefused;
    ++e.m_nFailures;
    e.m_tBlockedUntil = now + e.m_nBlockMs;
    e.m_nBlockMs = std::min(e.m_nBlockMs * 2, kMaxBlockMs);
    if (e.m_tSummary == 0 || now - e.m_tSummary >= kWindowMs) {
        char line[200];
        snprintf(line, sizeof(line),
                 "Login back-off for %s: %d attempts refused unchecked since the last report, blocked for "
                 "%llu ms.",
                 AddressText(addr).c_str(), e.m_nRefused,
                 static_cast<unsigned long long>(e.m_tBlockedUntil - now));
        *summary = line;
        e.m_tSummary = now;
        e.m_nRefused = 0;
    }
    return true;
}

bool CLoginGuard::IsBlocked(uint32_t addr, uint64_t now) {
    std::lock_guard<std::mutex> g(m_lock);
    auto it = m_map.find(addr);
    return it != m_map.end() && now < it->second.m_tBlockedUntil;
}

void CLoginGuard::Failed(uint32_t addr, uint64_t now) {
    std::lock_guard<std::mutex> g(m_lock);
    auto it = m_map.find(addr);
    if (it == m_map.end()) {
        // A bounded table: addresses whose minute and back-off are over make room first, and an
        // address that finds the table full of active ones is not tracked.
        if (m_map.size() >= kMaxAddresses) _Prune(now);
        if (m_map.size() >= kMaxAddresses) return;
        it = m_map.emplace(addr, Entry{}).first;
        it->second.m_tWindow = now;
    }
    Entry& e = it->second;
    if (now - e.m_tWindow >= kWindowMs && now >= e.m_tBlockedUntil) {
        // A new minute: the count starts again and the back-off with it.
        e.m_tWindow = now;
        e.m_nFailures = 0;
        e.m_nBlockMs = 0;
    }
    ++e.m_nFailures;
    if (e.m_nFailures < kFreeFailures) return;
    if (e.m_nBlockMs == 0) e.m_nBlockMs = kFirstBlockMs;
    e.m_tBlockedUntil = now + e.m_nBlockMs;
    e.m_nBlockMs = std::min(e.m_nBlockMs * 2, kMaxBlockMs);
}

void CLoginGuard::_Prune(uint64_t now) {
    for (auto it = m_map.begin(); it != m_map.end();) {
        const Entry& e = it->second;
        if (now >= e.m_tBlockedUntil && now - e.m_tWindow >= kWindowMs)
            it = m_map.erase(it);
        else
            ++it;
    }
}
