// The caster's user database: the account table read from lic.dat, licdisablelist.dat and
// licvirtual.dat, the login check and the two live counters per account (clients online,
// sources mounted) that enforce the account limits.
//
// Threads and locks. The table lives inside this object but is guarded by the table lock of its
// owner (the NTRIP service's lock, which comes after the engine's locks), passed in at
// construction:
//   - LoadAccounts, DisableAccount and AddAccount take it exclusively themselves; they run on
//     the operator thread (Start, "Reload User", "Disable User", the account dialog).
//   - CheckAccount takes it shared; it runs on completion workers and relay workers.
//   - ReserveSource, AdmitClient and the Release calls must be called with the table lock
//     already held exclusively by the caller (admission and removal paths of the engine), so
//     that a limit check and the count it guards happen under one hold.
// The live counters follow the connections themselves: every admitted connection is recorded
// by its id with the account it counts under, and a release undoes exactly the count its own
// admission made (once). A reload rebuilds the counters of the new table from these records
// under the same exclusive hold as the swap, so a connection admitted before a reload and
// released after it never lowers the count of one admitted after it.
//   - Table() is for display walks with the table lock held shared (or exclusively) by the caller.
// m_strWorkDir and m_fnToday are set before the engine starts and read without a lock.
#ifndef CORVANE_CASTER_ACCOUNTS_ACCOUNTSTORE_H
#define CORVANE_CASTER_ACCOUNTS_ACCOUNTSTORE_H

#include "caster/base/LogText.h"

#include <cstdint>
#include <functional>
#include <map>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>

// One account. Created by the loader, by the account dialog or for the built-in relay account;
// owned by the account table. Every field is guarded by the table lock.
struct AccountRecord {
    std::string m_strIndex;        // field 0: running number "%05d"; empty for the relay account
    std::string m_strUser;         // field 1: user name, compared without regard to ASCII case
    std::string m_strKey;          // the account key (same text as the table key)
    std::string m_strKeyField;     // field 2 as read: the encoded key or any hand-made text
    int32_t m_nClientLimit = 0;    // most clients online at once; 0 (or below) = unlimited
    int32_t m_nMountLimit = 0;     // most sources mounted at once; 0 (or below) = unlimited
    int32_t m_nExpireDate = 0;     // YYYYMMDD; refused from that day on; 0 = never
    int32_t m_nAuthority = 0;      // 0 normal ("NL"), 1 super ("SR"); stored only
    int32_t m_bDisabled = 0;       // 1 when listed in licdisablelist.dat or disabled by the operator
    int32_t m_nOnlineClients = 0;  // live counter: clients of this account online now
    int32_t m_nMountedSources = 0; // live counter: sources of this account mounted now
    std::string m_strDesc;         // field 7: description, spaces stored as tabs
};

// Name, key and key field of the built-in account that relay sources and relay clients count
// under.
inline constexpr const char* RELAY_ACCOUNT = "VOLTHERN";

// Longest account key: the loader takes at most the first 8 characters of the key field.
inline constexpr size_t ACCOUNT_KEY_MAX = 8;

// True when key can be an account key of the table: 1 to ACCOUNT_KEY_MAX bytes, none of them a
// blank or a control byte (a key field ends at a blank, and a line end would add a line to the
// disable list). Pure.
bool IsAccountKeyText(std::string_view key);


// Parses one account line (lic.dat, licvirtual.dat) into a record; the enciphered defaults are
// read when the line's cipher key text (field 0 + field 3 + field 1) is 16..47 bytes long and
// field 2 has at least 24 characters, otherwise fields 4 to 6 alone give limits and expiry.
// Returns false for lines that carry no account: blank lines and lines without a key field
// (an empty account key would accept empty credentials). Pure; any input is safe.
bool ParseAccountLine(std::string_view line, AccountRecord* record);

class CAccountStore {
public:
    explicit CAccountStore(std::shared_mutex& tableLock);
    CAccountStore(const CAccountStore&) = delete;
    CAccountStore& operator=(const CAccountStore&) = delete;

    // Directory holding lic.dat, licdisablelist.dat and licvirtual.dat; "" = the working directory.
    void SetWorkDir(std::string dir);
    // Local date as YYYYMMDD for expiry checks; the default reads the local clock.
    void SetToday(std::function<int()> yyyymmdd);

    // Rebuilds the table from the files. Takes the table lock exclusively for the swap, so no
    // login ever sees a half-built table; under the same hold the live counters of the new
    // table are rebuilt from the connections admitted and not yet released.
    void LoadAccounts();
    // Forgets every recorded connection (the engine starts with none). Takes the table lock.
    void ForgetConnections();

    // 0 accepted, -1 bad user or password, -2 expired, -3 disabled. The password is the account
    // key (the caller cuts it to 8 bytes). Takes the table lock shared.
    int CheckAccount(const std::string& user, const std::string& password);

    // --- With the table lock held exclusively by the caller ---
    // connId: the connection's unique id (the engine's context id). mountKey: the mountpoint
    // key a client attaches to (one source holds it at a time).
    // Source part of an admission: returns the account's mountpoint limit when it is reached,
    // otherwise records and counts the source and returns 0. *newCount (may be null) gets the
    // new count. An account no longer in the table (reloaded meanwhile) is admitted without
    // counting and reports a count of 0 (a later reload that brings it back counts it).
    int ReserveSource(const std::string& accountKey, uint64_t connId, int* newCount);
    // Returns the account's client limit when it is reached, otherwise records and counts the
    // client and returns 0. Missing accounts as for ReserveSource.
    int AdmitClient(const std::string& accountKey, uint64_t connId, const std::string& mountKey, int* newCount);
    // Undo the count of one recorded connection; a connection not recorded (never admitted, or
    // released already) changes nothing. Result: the account's new count (0 when the account
    // is not in the table or the connection was not recorded).
    int ReleaseClient(uint64_t connId);
    int ReleaseSource(uint64_t connId);
    // Releases every recorded client of mountKey, when its source leaves; result: the account's
    // new client count.
    int ReleaseClientsOf(const std::string& mountKey);
    // Number of recorded connections (tests).
    size_t LiveConnections() const { return m_mapLive.size(); }

    // --- Take the table lock themselves ---
    // Marks the account disabled (when present) and appends the key to licdisablelist.dat.
    // True when the file was written; false without any change for a key that is not
    // IsAccountKeyText.
    bool DisableAccount(const std::string& accountKey);
    // Appends one account line (without or with its line end) to lic.dat and inserts the record
    // under record.m_strKey. False when the key is already in the table, when the line is not a
    // single line, or when lic.dat cannot be written; nothing is inserted then.
    bool AddAccount(const std::string& line, const AccountRecord& record);
    // True when the key is in the table. Takes the table lock shared.
    bool HasAccount(const std::string& accountKey);

    // Path of one of the account files (lic.dat, ...) in the work directory.
    std::string PathOf(const char* name) const { return _Path(name); }

    // Display walk; the caller holds the table lock (shared is enough).
    const std::map<std::string, AccountRecord>& Table() const { return m_mapAccounts; }

private:
    std::string _Path(const char* name) const;
    void _AssertHeldExclusively() const;
    bool _ReadAccountFile(const std::string& path, bool create, std::map<std::string, AccountRecord>* table);

    std::shared_mutex& m_tableLock;
    std::string m_strWorkDir;                           // set before use, read unlocked
    std::function<int()> m_fnToday;                     // set before use, read unlocked
    std::map<std::string, AccountRecord> m_mapAccounts; // guarded by m_tableLock

    // An admitted connection and the account it counts under.
    struct LiveConnection {
        std::string m_strKey;
        std::string m_strMount; // clients: the mountpoint key they are attached to
        bool m_bClient = false;
    };
    std::unordered_map<uint64_t, LiveConnection> m_mapLive; // guarded by m_tableLock
    int _Release(uint64_t connId, bool client);
};

#endif
