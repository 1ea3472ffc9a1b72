/*
 * Keeps the console's session tokens and its login back-off, each table behind its own mutex so
 * request threads may call concurrently. CSessionTable maps random tokens to their last use,
 * dropping idle ones on Create and Touch and evicting the least recently used when full.
 * CLoginThrottle maps a key to its failure count and the earliest time of its next allowed
 * attempt, doubling the wait per failure.
 */
#include "ConsoleAuth.h"

#include <openssl/rand.h>

#include <algorithm>

std::string CSessionTable::Create(uint64_t now) {
    unsigned char bytes[32];
    // On failure nothing is stored and the empty token tells the caller.
    if (RAND_bytes(bytes, sizeof(bytes)) != 1) return {};
    static const char kHex[] = "0123456789abcdef";
    std::string token;
    // 32 bytes become 64 lowercase hex characters.
    for (unsigned char b : bytes) {
        token += kHex[b >> 4];
        token += kHex[b & 15];
    }
    std::lock_guard<std::mutex> g(m_lock);
    for (auto it = m_mapSessions.begin(); it != m_mapSessions.end();)
        it = now - it->second > m_nIdleMs ? m_mapSessions.erase(it) : std::next(it);
    if (m_mapSessions.size() >= MAX_SESSIONS) {
        // Full: the entry with the oldest last use gives way to the new one.
        auto oldest = std::min_element(m_mapSessions.begin(), m_mapSessions.end(),
                                       [](const auto& a, const auto& b) { return a.second < b.second; });
        m_mapSessions.erase(oldest);
    }
    m_mapSessions[token] = now;
    return token;
}

bool CSessionTable::Touch(const std::string& token, uint64_t now) {
    if (token.empty()) return false;
    std::lock_guard<std::mutex> g(m_lock);
    auto it = m_mapSessions.find(token);
    if (it == m_mapSessions.end()) return false;
    // An expired token is erased on sight and counts as absent.
    if (now - it->second > m_nIdleMs) {
        m_mapSessions.erase(it);
        return false;
    }
    it->second = now;
    return true;
}

void CSessionTable::Remove(const std::string& token) {
    std::lock_guard<std::mutex> g(m_lock);
    m_mapSessions.erase(token);
}

size_t CSessionTable::Size() {
    std::lock_guard<std::mutex> g(m_lock);
    return m_mapSessions.size();
}

uint64_t CLoginThrottle::WaitMs(const std::string& address, uint64_t now) {
    std::lock_guard<std::mutex> g(m_lock);
    auto it = m_mapEntries.find(address);
    if (it == m_mapEntries.end()) {
        // An unknown key waits only when the table is full and every entry there is still waiting,
        // since Failed would then have no room.
        if (m_mapEntries.size() < MAX_ADDRESSES) return 0;
        // Full: room is made at the next failure; a table full of waiting addresses refuses.
        for (const auto& [addr, e] : m_mapEntries)
            if (e.m_tAllowed <= now) return 0;
        return 1000;
    }
    return it->second.m_tAllowed > now ? it->second.m_tAllowed - now : 0;
}

void CLoginThrottle::Failed(const std::string& address, uint64_t now) {
    std::lock_guard<std::mutex> g(m_lock);
    auto it = m_mapEntries.find(address);
    if (it == m_mapEntries.end()) {
        if (m_mapEntries.size() >= MAX_ADDRESSES) {
            auto victim = std::min_element(m_mapEntries.begin(), m_mapEntries.end(), [](const auto& a, const auto& b) {
                return a.second.m_tAllowed < b.second.m_tAllowed;
            });
            if (victim->second.m_tAllowed > now) return; // every address is still waiting
            m_mapEntries.erase(victim);
        }
        it = m_mapEntries.emplace(address, Entry{}).first;
    }
    Entry& e = it->second;
    // Failures older than FORGET_MS start the count again from zero.
    if (e.m_nFailures > 0 && now - e.m_tLastFailure > FORGET_MS) e.m_nFailures = 0;
    e.m_nFailures = std::min(e.m_nFailures + 1, 30);
    e.m_tLastFailure = now;
    // The wait doubles per failure: 1st 1000 ms, 2nd 2000, 5th 16000; the shift stops at 16 and
    // MAX_WAIT_MS caps the result.
    uint64_t wait = std::min<uint64_t>(MAX_WAIT_MS, 1000ull << std::min(e.m_nFailures - 1, 16));
    e.m_tAllowed = now + wait;
}

void CLoginThrottle::Succeeded(const std::string& address) {
    std::lock_guard<std::mutex> g(m_lock);
    m_mapEntries.erase(address);
}
