// The console's login state: the sessions of operators who logged in, and the slow-down of
// failed logins per peer address.
//
// Threads: both classes are used by the console's request threads at once; each guards its
// table with its own mutex, taken alone (never while calling anything else). Times are ticks in
// milliseconds handed in by the caller, so tests drive the clock.
#ifndef CORVANE_CASTER_CONSOLE_CONSOLEAUTH_H
#define CORVANE_CASTER_CONSOLE_CONSOLEAUTH_H

#include <cstdint>
#include <map>
#include <mutex>
#include <string>

// Random session tokens with an idle time-out. The table is bounded: a new session beyond the
// bound replaces the one idle longest.
class CSessionTable {
public:
    static constexpr size_t MAX_SESSIONS = 64;
    static constexpr uint64_t IDLE_MS = 12ull * 3600 * 1000;

    explicit CSessionTable(uint64_t idleMs = IDLE_MS) : m_nIdleMs(idleMs) {}

    // A new session; its token (64 hex digits from the system's random source), or empty when
    // no random bytes could be had.
    std::string Create(uint64_t now);
    // True when token names a live session; refreshes its idle time.
    bool Touch(const std::string& token, uint64_t now);
    void Remove(const std::string& token);
    size_t Size();

private:
    const uint64_t m_nIdleMs;
    std::mutex m_lock;
    std::map<std::string, uint64_t> m_mapSessions; // token -> last use; m_lock
};

// Failed logins slow an address (or another key: a known browser) down: after the n-th failure in a row the next attempt from
// that address is refused for 2^(n-1) seconds (at most MAX_WAIT_MS); a success clears it. The
// table is bounded: when full, the entry whose wait ended longest ago makes room (and when every
// entry is still waiting, new addresses are refused like a waiting one, so a flood of addresses
// cannot flush the slow-down of another).
class CLoginThrottle {
public:
    static constexpr size_t MAX_ADDRESSES = 4096;
    static constexpr uint64_t MAX_WAIT_MS = 60000;
    static constexpr uint64_t FORGET_MS = 15 * 60 * 1000; // failures this old no longer count

    // Milliseconds the address must still wait before it may try again (0: it may try now).
    uint64_t WaitMs(const std::string& address, uint64_t now);
    void Failed(const std::string& address, uint64_t now);
    void Succeeded(const std::string& address);

private:
    struct Entry {
        int m_nFailures = 0;
        uint64_t m_tLastFailure = 0;
        uint64_t m_tAllowed = 0; // no attempt before this tick
    };
    std::mutex m_lock;
    std::map<std::string, Entry> m_mapEntries; // m_lock
};

#endif
