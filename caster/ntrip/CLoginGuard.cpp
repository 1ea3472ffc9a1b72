#include "CLoginGuard.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>

namespace {

// A user name for a log line: it comes from the network, so only printable ASCII is kept as is.
std::string NameText(std::string_view user) {
    std::string out(user.substr(0, CLoginGuard::kNameBytes));
    for (char& c : out)
        if (c < 0x21 || c > 0x7e) c = '.';
    return out;
}

// A full table is pruned at most this often: a scan per refused login would make every failure
// cost a walk of the whole table while an attack keeps it full.
constexpr uint64_t kPruneIntervalMs = 1000;

} // namespace

void CLoginGuard::BackOff::Count(uint64_t now, bool newName, int failureLimit, int nameLimit) {
    if (now - m_tWindow >= kWindowMs && now >= m_tBlockedUntil) {
        // A new minute: the counts start again and the back-off with them.
        m_tWindow = now;
        m_nFailures = 0;
        m_nNames = 0;
        m_nBlockMs = 0;
    }
    ++m_nFailures;
    if (newName) ++m_nNames;
    if (m_nFailures < failureLimit && m_nNames < nameLimit) return;
    if (m_nBlockMs == 0) m_nBlockMs = kFirstBlockMs;
    m_tBlockedUntil = now + m_nBlockMs;
    m_nBlockMs = std::min(m_nBlockMs * 2, kMaxBlockMs);
}

void CLoginGuard::BackOff::Refuse(uint64_t now, const std::string& who, std::string* summary) {
    // Every attempt while blocked lengthens the back-off, up to the cap.
    ++m_nRefused;
    ++m_nFailures;
    m_tBlockedUntil = now + m_nBlockMs;
    m_nBlockMs = std::min(m_nBlockMs * 2, kMaxBlockMs);
    if (m_tSummary == 0 || now - m_tSummary >= kWindowMs) {
        char line[300];
        snprintf(line, sizeof(line),
                 "Login back-off for %s %d attempts refused unchecked since the last report, blocked for %llu ms.",
                 who.c_str(), m_nRefused, static_cast<unsigned long long>(m_tBlockedUntil - now));
        *summary = line;
        m_tSummary = now;
        m_nRefused = 0;
    }
}

std::string CLoginGuard::NameKey(const PeerKey& addr, std::string_view user) {
    std::string key(1 + sizeof(addr.m_bytes), '\0');
    key[0] = char(addr.m_nFamily);
    memcpy(key.data() + 1, addr.m_bytes, sizeof(addr.m_bytes));
    for (char c : user.substr(0, kNameBytes))
        key += (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c;
    return key;
}

bool CLoginGuard::Blocked(const PeerKey& addr, std::string_view user, uint64_t now, std::string* summary) {
    std::lock_guard<std::mutex> g(m_lock);
    const auto a = m_addresses.find(addr);
    if (a == m_addresses.end() || now >= a->second.m_tQuietUntil) return false;
    Address& address = a->second;
    BackOff* backOff = nullptr;
    std::string who = PeerKeyText(addr) + ":";
    if (now < address.m_backOff.m_tBlockedUntil) {
        backOff = &address.m_backOff;
        who += " failed logins for more than " + std::to_string(kMaxNamesPerWindow) + " user names or " +
               std::to_string(kMaxAddressFailures) + " logins a minute,";
    } else {
        const auto n = m_names.find(NameKey(addr, user));
        if (n == m_names.end() || now >= n->second.m_tBlockedUntil) return false;
        backOff = &n->second;
        who += " user " + NameText(user) + ",";
    }
    backOff->Refuse(now, who, summary);
    address.m_tQuietUntil = std::max(address.m_tQuietUntil, backOff->m_tBlockedUntil);
    return true;
}

bool CLoginGuard::IsBlocked(const PeerKey& addr, uint64_t now) {
    std::lock_guard<std::mutex> g(m_lock);
    const auto it = m_addresses.find(addr);
    return it != m_addresses.end() && now < it->second.m_tQuietUntil;
}

void CLoginGuard::Failed(const PeerKey& addr, std::string_view user, uint64_t now) {
    std::lock_guard<std::mutex> g(m_lock);
    std::string key = NameKey(addr, user);
    auto n = m_names.find(key);
    if (n == m_names.end() && m_names.size() >= kMaxNames) _Prune(now);
    // A name the full table cannot take still counts as a new name of its address below.
    bool newName = true;
    uint64_t blockedUntil = 0;
    if (n != m_names.end() || m_names.size() < kMaxNames) {
        if (n == m_names.end()) {
            n = m_names.emplace(std::move(key), BackOff{}).first;
            n->second.m_tWindow = now;
        }
        n->second.Count(now, false, kFreeFailures, INT_MAX);
        newName = n->second.m_nFailures == 1; // the name's first failure of its minute
        blockedUntil = n->second.m_tBlockedUntil;
    }
    Address* address = _AddressOf(addr, now);
    if (address == nullptr) return;
    address->m_backOff.Count(now, newName, kMaxAddressFailures + 1, kMaxNamesPerWindow + 1);
    address->m_tQuietUntil =
        std::max({address->m_tQuietUntil, blockedUntil, address->m_backOff.m_tBlockedUntil});
}

CLoginGuard::Address* CLoginGuard::_AddressOf(const PeerKey& addr, uint64_t now) {
    auto it = m_addresses.find(addr);
    if (it != m_addresses.end()) return &it->second;
    // A bounded table: entries whose minute and back-off are over make room first, and an
    // address that finds the table full of active ones is not tracked.
    if (m_addresses.size() >= kMaxAddresses) _Prune(now);
    if (m_addresses.size() >= kMaxAddresses) return nullptr;
    Address& a = m_addresses[addr];
    a.m_backOff.m_tWindow = now;
    return &a;
}

void CLoginGuard::_Prune(uint64_t now) {
    if (m_tLastPrune != 0 && now - m_tLastPrune < kPruneIntervalMs) return;
    m_tLastPrune = now;
    std::erase_if(m_names, [now](const auto& entry) { return entry.second.Idle(now); });
    std::erase_if(m_addresses, [now](const auto& entry) {
        return entry.second.m_backOff.Idle(now) && now >= entry.second.m_tQuietUntil;
    });
}

size_t CLoginGuard::Entries() {
    std::lock_guard<std::mutex> g(m_lock);
    return m_addresses.size() + m_names.size();
}
