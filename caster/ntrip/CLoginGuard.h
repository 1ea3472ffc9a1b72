// Per-address back-off for refused logins, so that guessing account keys costs time: after
// kFreeFailures refused logins from one address within a minute, every further attempt from that
// address is refused without being checked for a growing time (1 s, doubled with each attempt
// made meanwhile, at most kMaxBlockMs). Addresses are independent: a correct login from another
// address is never slowed. While an address is blocked its attempts are not logged one by one;
// Blocked() gives one summary line per address and minute with the count instead.
//
// Threads: any (completion workers); every method takes m_lock, a leaf lock.
#ifndef CORVANE_CASTER_NTRIP_CLOGINGUARD_H
#define CORVANE_CASTER_NTRIP_CLOGINGUARD_H

#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>

class CLoginGuard {
public:
    static constexpr int kFreeFailures = 10;        // refused logins a minute before back-off
    static constexpr uint64_t kWindowMs = 60000;    // the minute they are counted in
    static constexpr uint64_t kFirstBlockMs = 1000; // the first back-off
    static constexpr uint64_t kMaxBlockMs = 60000;  // the longest back-off
    static constexpr size_t kMaxAddresses = 4096;   // addresses tracked at once

    // True when an attempt from addr (network order) at tick now must be refused unchecked;
    // it then counts as another refused attempt and lengthens the back-off. *summary gets a
    // log line when one is due for this address (once a minute), else stays empty.
    bool Blocked(uint32_t addr, uint64_t now, std::string* summary);
    // True while addr is refused unchecked (nothing is counted).
    bool IsBlocked(uint32_t addr, uint64_t now);
    // A checked login from addr was refused.
    void Failed(uint32_t addr, uint64_t now);

private:
    struct Entry {
        uint64_t m_tWindow = 0; // start of the current counting minute
        int m_nFailures = 0;    // refused logins in that minute
        uint64_t m_tBlockedUntil = 0;
        uint64_t m_nBlockMs = 0; // the next back-off
        uint64_t m_tSummary = 0; // when the last summary line was given (0: none yet)
        int m_nRefused = 0;      // attempts refused unchecked since the last summary
    };
    void _Prune(uint64_t now);

    std::mutex m_lock;
    std::unordered_map<uint32_t, Entry> m_map; // m_lock
};

#endif
