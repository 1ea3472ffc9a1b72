/* The relay table: every RelayDefinition, filed under its relay key ("RELAY_" + local name) in
 * byte-wise key order, and the file relaymnt.dat in which they persist.
 *
 * Threads: the operator console (Add, Modify, Delete, Save, Snapshot), the engine's Start
 * (Load), completion workers (AdmitsClient, RequestReconnect from the removal path), the relay
 * workers (Read, Update, Find). Every method may be called from any thread.
 *
 * Locks:
 * - m_lock (reader/writer) guards m_mapRelays and every field of every definition in it. Lookups
 *   take it shared, every change exclusive. It is the last lock in the process-wide order (main
 *   lock, a source's client-array lock, garbage lock, relay table lock): callers may hold engine
 *   locks, but nothing else is taken while it is held, and the callbacks given to Read, Update,
 *   ReadAll and UpdateAll run under it and must not take locks, block or call back into the
 *   table.
 * - m_saveLock serialises Load and Save (the file and its temporary file) and guards
 *   m_strDirectory. It is taken before m_lock and never while m_lock or an engine lock is held,
 *   so the disk writes and syncs of a save happen without holding m_lock.
 *
 * The file: one definition per line, 15 TAB-separated fields, CR LF line ends (a reader accepts
 * LF). It holds the remote casters' passwords in plain text, which the workers must send, so it
 * is created with owner-only permissions (0600). Save writes relaymnt.dat.tmp, syncs it and
 * renames it over relaymnt.dat, so a crash leaves either the old or the new file; when only the
 * temporary file exists (a crash between deleting and renaming in older installations, or during
 * the very first save) Load reads it, cuts off a last line without a line end (a write that was
 * interrupted) and renames it into place. */
#ifndef CORVANE_RELAY_RELAYTABLE_H
#define CORVANE_RELAY_RELAYTABLE_H

#include "RelayDefinition.h"

#include <cstddef>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

inline constexpr char kRelayFileName[] = "relaymnt.dat";
inline constexpr char kRelayTempFileName[] = "relaymnt.dat.tmp";

// What a Load found, for the caller's log.
struct RelayLoadReport {
    int nLoaded = 0;              // definitions in the table afterwards
    int nIgnored = 0;             // lines skipped because their reserved field is not 0
    int nOverlong = 0;            // lines longer than kRelayMaxLine, skipped
    int nDroppedUnterminated = 0; // cut-off last line of a temporary file, skipped
    bool bFromTemporary = false;  // read from relaymnt.dat.tmp because relaymnt.dat was missing
};

// One row of the relay list.
struct RelaySnapshotRow {
    std::string strKey;    // the relay key (shown as "RelayMountPoint")
    RelayDefinition def;   // copy of the fields and Status; its m_pWorker is always null
    bool bRunning = false; // a worker runs for it
};

class RelayTable {
public:
    // strDirectory: where relaymnt.dat lives; "" is the process's working directory.
    explicit RelayTable(std::string strDirectory = "");
    RelayTable(const RelayTable&) = delete;
    RelayTable& operator=(const RelayTable&) = delete;

    void SetDirectory(std::string strDirectory);
    std::string FilePath() const;
    std::string TempFilePath() const;

    // Replaces the whole table from relaymnt.dat (created empty, 0600, when neither it nor the
    // temporary file exists). RELAY_FILE_ERROR when the file cannot be read, RELAY_RUNNING while a
    // worker of the current table still runs (its definition must outlive it); in both cases the
    // table is left as it was.
    int Load(RelayLoadReport* pReport = nullptr);

    // Writes the whole table to relaymnt.dat through relaymnt.dat.tmp. RELAY_FILE_ERROR when any
    // step fails; relaymnt.dat is then unchanged and the table keeps its content. pError gets a
    // short reason for the operator.
    int Save(std::string* pError = nullptr);

    // Copy of the definition under key, or false. Shared lock.
    bool Find(std::string_view key, RelayDefinition* pOut) const;

    // Inserts def under "RELAY_" + its RelayMountPoint with Index set to now (seconds since 1970),
    // reserved 0, no worker, control 0 and an empty Status. Refused (RELAY_EXISTS) when the key
    // is present, RELAY_BAD_CHARACTER (field number in *pBadField) when a text holds TAB, CR or
    // LF, RELAY_TOO_LONG when its line would be too long. Exclusive lock.
    int Add(const RelayDefinition& def, int* pBadField = nullptr);

    // Updates the definition under oldKey from the stored fields of values and re-files it under
    // "RELAY_" + the new RelayMountPoint. Index becomes one more than the Index of the definition
    // with the greatest key. With Auth 0 the lists keep their previous text; otherwise they are
    // taken from values. Worker, control and Status are kept. Refused when oldKey is unknown, its
    // worker runs, the new key belongs to another definition (RELAY_EXISTS), or for the field
    // rules of Add. Exclusive lock.
    int Modify(std::string_view oldKey, const RelayDefinition& values, int* pBadField = nullptr);

    // Removes the definition under key; refused when unknown or while its worker runs. Exclusive.
    int Delete(std::string_view key);

    // Called by the engine when it moves a relay connection to its garbage list: the text of
    // strMount after its first "@" (all of it without one) is a relay key; if defined, its control
    // is set to RELAY_CONTROL_RECONNECT (unless a stop was requested, which is kept) and its
    // worker is woken to act on it at once. Returns
    // whether it was found. Exclusive lock.
    bool RequestReconnect(std::string_view strMount);

    // Every definition in key order, with its Status. Shared lock.
    std::vector<RelaySnapshotRow> Snapshot() const;

    // The relay-access rule of client admission (RelayAdmits) for the relay mountpoint named
    // exactly key; false when no such definition exists. Shared lock.
    bool AdmitsClient(std::string_view key, std::string_view user, std::string_view password) const;

    std::size_t Size() const;

    // Runs fn(const RelayDefinition&) on the definition under key with the shared lock held;
    // false when there is none.
    template <class Fn> bool Read(std::string_view key, Fn&& fn) const {
        std::shared_lock lock(m_lock);
        auto it = m_mapRelays.find(key);
        if (it == m_mapRelays.end()) return false;
        fn(static_cast<const RelayDefinition&>(it->second));
        return true;
    }

    // Runs fn(RelayDefinition&) on the definition under key with the exclusive lock held (worker
    // Status and control changes, Start, Stop); false when there is none. fn must not change
    // RelayMountPoint, which the key is made of.
    template <class Fn> bool Update(std::string_view key, Fn&& fn) {
        std::unique_lock lock(m_lock);
        auto it = m_mapRelays.find(key);
        if (it == m_mapRelays.end()) return false;
        fn(it->second);
        return true;
    }

    // fn(const std::string& key, const RelayDefinition&) for every definition in key order,
    // shared lock.
    template <class Fn> void ReadAll(Fn&& fn) const {
        std::shared_lock lock(m_lock);
        for (const auto& [key, def] : m_mapRelays)
            fn(key, def);
    }

    // fn(const std::string& key, RelayDefinition&) for every definition in key order, exclusive
    // lock (Start all, Stop all). fn must not change RelayMountPoint.
    template <class Fn> void UpdateAll(Fn&& fn) {
        std::unique_lock lock(m_lock);
        for (auto& [key, def] : m_mapRelays)
            fn(key, def);
    }

private:
    using RelayMap = std::map<std::string, RelayDefinition, std::less<>>;

    std::string _PathOf(const char* pszName) const; // m_saveLock held
    int _SaveLocked(std::string* pError);           // m_saveLock held, m_lock not held
    int _CheckValues(const RelayDefinition& def, bool bCheckLists, int* pBadField) const;

    mutable std::shared_mutex m_lock;
    RelayMap m_mapRelays; // m_lock

    mutable std::mutex m_saveLock;
    std::string m_strDirectory; // m_saveLock
};

#endif
