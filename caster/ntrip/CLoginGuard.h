// Back-off for refused logins (NTRIP sources and rovers, the status page, the query API), so that
// guessing account keys costs time. It is kept per (address, user name): after kFreeFailures
// refused logins for one user name from one address within a minute, every further attempt for
// that name from that address is refused without being checked for a growing time (1 s,
// doubled with each attempt made meanwhile, at most kMaxBlockMs). An address is a PeerKey: an
// IPv6 client's whole /64 counts as one address, so a host cannot escape by changing addresses. Other user names from the same
// address are checked as usual, so one guessing client behind a shared address (carrier NAT)
// does not lock out the others. An address that fails logins for more than kMaxNamesPerWindow
// distinct user names, or more than kMaxAddressFailures checked logins, within a minute is
// itself backed off the same way, for every name: where the user name is free to choose (the
// status page shows a key's mountpoints to any user name), names cannot multiply the guesses.
// While a back-off runs its attempts are not logged one by one; Blocked() gives one summary
// line per back-off and minute with the count instead.
//
// Threads: any (completion workers); every method takes m_lock, a leaf lock.
#ifndef CORVANE_CASTER_NTRIP_CLOGINGUARD_H
#define CORVANE_CASTER_NTRIP_CLOGINGUARD_H

#include "caster/base/PeerAddress.h"

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

class CLoginGuard {
public:
    static constexpr int kFreeFailures = 10;        // refused logins of one name a minute before back-off
    static constexpr int kMaxNamesPerWindow = 50;   // failing names of one address a minute before back-off
    static constexpr int kMaxAddressFailures = 100; // refused logins of one address a minute before back-off
    static constexpr uint64_t kWindowMs = 60000;    // the minute they are counted in
    static constexpr uint64_t kFirstBlockMs = 1000; // the first back-off
    static constexpr uint64_t kMaxBlockMs = 60000;  // the longest back-off
    static constexpr size_t kMaxAddresses = 4096;   // addresses tracked at once
    static constexpr size_t kMaxNames = 16384;      // (address, name) pairs tracked at once
    static constexpr size_t kNameBytes = 64;        // bytes of a user name that tell names apart

    // True when an attempt for user from addr at tick now must be refused
    // unchecked; it then counts as another refused attempt and lengthens that back-off. *summary
    // gets a log line when one is due (once a minute per back-off), else stays empty. User names
    // are compared ignoring ASCII case.
    bool Blocked(const PeerKey& addr, std::string_view user, uint64_t now, std::string* summary);
    // True while any back-off of addr runs (nothing is counted): its connections log quietly.
    bool IsBlocked(const PeerKey& addr, uint64_t now);
    // A checked login for user from addr was refused.
    void Failed(const PeerKey& addr, std::string_view user, uint64_t now);
    // Addresses and (address, name) pairs tracked now (bounded by kMaxAddresses + kMaxNames).
    size_t Entries();

private:
    struct BackOff {
        uint64_t m_tWindow = 0; // start of the current counting minute
        int m_nFailures = 0;    // refused logins in that minute
        int m_nNames = 0;       // an address's: distinct names among them
        uint64_t m_tBlockedUntil = 0;
        uint64_t m_nBlockMs = 0; // the next back-off
        uint64_t m_tSummary = 0; // when the last summary line was given (0: none yet)
        int m_nRefused = 0;      // attempts refused unchecked since the last summary

        // Counts one more refused login, of a name not yet counted this minute when newName (the
        // first of a new minute once the last one and its back-off are over), and starts or
        // lengthens the back-off once either count reaches its limit.
        void Count(uint64_t now, bool newName, int failureLimit, int nameLimit);
        // Counts an attempt refused unchecked; the summary line when one is due.
        void Refuse(uint64_t now, const std::string& who, std::string* summary);
        bool Idle(uint64_t now) const { return now >= m_tBlockedUntil && now - m_tWindow >= kWindowMs; }
    };
    struct Address {
        BackOff m_backOff;          // refused logins and failing names of this address
        uint64_t m_tQuietUntil = 0; // the end of the latest back-off of the address or its names
    };
    static std::string NameKey(const PeerKey& addr, std::string_view user);
    Address* _AddressOf(const PeerKey& addr, uint64_t now);
    void _Prune(uint64_t now);

    std::mutex m_lock;
    std::unordered_map<PeerKey, Address, PeerKeyHash> m_addresses; // m_lock
    std::unordered_map<std::string, BackOff> m_names;  // m_lock; key: NameKey
    uint64_t m_tLastPrune = 0;                         // m_lock
};

#endif
