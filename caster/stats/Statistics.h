// Per-mountpoint online statistics: the statistics table (user key -> records in creation
// order), the hourly table (mountpoint key -> 72 hourly snapshots), their derived values, the
// statistics file totalpas.txt with its copies in the count folder, and the maintenance commands
// read from caster.ini.
//
// Threads and locks. Both tables live inside CStatistics but are guarded by the table lock of
// its owner (the NTRIP service's lock, which comes after the engine's locks), passed in at
// construction:
//   - BeginOnline and EndOnline: call with the table lock held exclusively (admission and
//     removal paths, completion workers and the supervision thread).
//   - FlushStatistics, LoadStatistics and the four maintenance commands take the table lock
//     exclusively themselves; call them with no engine lock held. FlushStatistics runs on the
//     supervision thread and, with takeLock=false, on the crashing thread (no lock at all).
//     Flushes are serialised by m_flushLock (taken before the table lock); the file is written
//     after the table lock is released, so disk I/O never stalls the workers.
//   - Table(), Hourly(), HourlyOf() and Find() are for walks with the table lock held shared (or
//     exclusively) by the caller: the status pages and the query API.
//   - UpdateFromStream runs on the completion worker that handles the record's source, with no
//     table lock; see StatRecord for how it stays consistent with a concurrent flush.
//   - SetPaths, SetClock and SetLog are called before the engine starts (operator thread).
#ifndef CORVANE_CASTER_STATS_STATISTICS_H
#define CORVANE_CASTER_STATS_STATISTICS_H

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "logging/mlog.h"

// Number of hourly snapshots kept per mountpoint key; slot 0 is the newest hour.
inline constexpr int HOURLY_SLOTS = 72;

// One hourly snapshot: the first eight fields of a StatRecord as they were at an hourly flush.
// An empty slot is all zero. Guarded by the table lock.
struct HourlyRecord {
    int64_t ORIGINTIME = 0;
    int64_t BEGIN = 0;
    int64_t END = 0;
    int64_t FLUSHTIME = 0; // the snapshot time
    uint64_t SHUTDOWN = 0;
    uint64_t VALID = 0;
    uint64_t ERROR = 0;
    uint64_t TOTAL = 0;
};

using HourlyHistory = std::array<HourlyRecord, HOURLY_SLOTS>;

// A plain copy of a record's values, for callers that format them (pages, API, tests).
struct StatValues {
    int64_t ORIGINTIME = 0;
    int64_t BEGIN = 0;
    int64_t END = 0;
    int64_t FLUSHTIME = 0;
    uint64_t SHUTDOWN = 0;
    uint64_t VALID = 0;
    uint64_t ERROR = 0;
    uint64_t TOTAL = 0;
    double LAT = 0;
    double LNG = 0;
    double HEIGHT = 0;
    int16_t PRIOR = 0;
    uint8_t DEL = 0;
    int64_t PADDING = 0;
};

// Statistics of one mountpoint key under one user key. Allocated by CStatistics, owned by the
// statistics table (stable address until the next LoadStatistics or destruction), pointed to by
// the NTRIP session of the source connection (m_pStatNode).
//
// Guarding:
//   - plain fields: the table lock (written exclusively, read shared or exclusively).
//   - the stream group LAT, LNG, HEIGHT, VALID, ERROR: written by UpdateFromStream on the
//     source's worker without the table lock. Each field is atomic, so no reader ever sees a torn
//     value, and every writer and every consistent reader (Snapshot) also takes m_streamLock, so
//     a flush never sees a position or a counter pair half-updated. The crash flush reads the
//     atomics without the lock.
//   - PRIOR is atomic: admission writes it, and a page build (table lock shared) may replace 0 by
//     2 (EffectiveWeight) while another page build reads it.
struct StatRecord {
    int64_t ORIGINTIME = 0; // first time online; 0 until then
    int64_t BEGIN = 0;      // begin of the current (END == 0) or last online period; 0 = never
    int64_t END = 0;        // end of the last online period; 0 while online
    int64_t FLUSHTIME = 0;  // time of the latest flush that wrote this record
    uint64_t SHUTDOWN = 0;  // online periods that ended
    std::atomic<uint64_t> VALID{0};
    std::atomic<uint64_t> ERROR{0};
    uint64_t TOTAL = 0;     // seconds online in completed periods of at least 60 s
    std::string m_strMount; // mountpoint key (mount@accountkey) or relay name
    std::atomic<double> LAT{0};
    std::atomic<double> LNG{0};
    std::atomic<double> HEIGHT{0};
    std::atomic<int16_t> PRIOR{0}; // PAS units per online hour; 0 means 2
    uint8_t DEL = 0;               // nonzero: hidden from pages and the query API
    int64_t PADDING = 0;           // manual addition to the PAS count

    mutable std::mutex m_streamLock; // see above; never held together with another lock taken after it

    StatRecord() = default;
    StatRecord(const StatRecord&) = delete;
    StatRecord& operator=(const StatRecord&) = delete;

    // Consistent copy of every field (takes m_streamLock; plain fields need the table lock held).
    StatValues Snapshot() const;
};

// Records of one user key in order of creation; mountpoint keys are unique within a list.
using StatList = std::list<StatRecord>;
// User key (user@accountkey, user in lower case, or "VOLTHERN") -> its records.
using StatTable = std::map<std::string, StatList>;
// Mountpoint key -> hourly history.
using HourlyTable = std::map<std::string, HourlyHistory>;

// Values of a RECAL command, as read from caster.ini; an empty text leaves the field alone.
struct RecalValues {
    std::string ORIGINTIME, TOTAL, LAT, LNG, HEIGHT, BEGIN, END, DEL, SHUTDOWN, ERROR, VALID, PRIOR;
};

// One record line of totalpas.txt or a count file, as parsed.
struct StatLine {
    std::string m_strUserKey; // field 0, user part lower-cased
    std::string m_strMount;   // field 1
    int64_t ORIGINTIME = 0, BEGIN = 0, END = 0;
    uint64_t TOTAL = 0, SHUTDOWN = 0, ERROR = 0, VALID = 0;
    double LAT = 0, LNG = 0, HEIGHT = 0;
    int16_t PRIOR = 2;
    uint8_t DEL = 0;
    int64_t PADDING = 0;
};

// Reads one line (without its line end) of a statistics file. Returns false for lines that are
// not records: "#" lines (a "#flushtime=" line sets *flushTime, any case), blank lines and lines
// without a user key or a mountpoint key. Missing fields read as empty (0). Pure; safe on any input.
bool ParseStatLine(std::string_view line, StatLine& out, int64_t* flushTime);

// Derived values at the moment now (table lock held by the caller, shared is enough).
// online = TOTAL plus the running period; a clock that went back counts the running part as 0.
uint64_t OnlineSeconds(const StatRecord& record, int64_t now);
// span = now - ORIGINTIME when ORIGINTIME is set, else 0 (never negative).
uint64_t SpanSeconds(const StatRecord& record, int64_t now);
// online / span * 100 in single precision; 0 when span is 0.
float OnlineRate(const StatRecord& record, int64_t now);
// PRIOR, with 0 replaced by 2 and stored back into the record.
int EffectiveWeight(StatRecord& record);
// Whole part of online / 3600 * weight, and of span / 3600 * weight.
uint64_t PasCount(StatRecord& record, int64_t now);
uint64_t IdealCount(StatRecord& record, int64_t now);
// The pages' PAS cell: "%llu(+%llu)/%llu" (PAS + PADDING, PADDING, ideal) when PADDING > 0,
// else "%llu/%llu" (PAS, ideal).
std::string PasText(StatRecord& record, int64_t now);

class CStatistics {
public:
    explicit CStatistics(std::shared_mutex& tableLock);
    CStatistics(const CStatistics&) = delete;
    CStatistics& operator=(const CStatistics&) = delete;

    // Folder of totalpas.txt ("" = the working directory) and the count folder (<home>/count).
    void SetPaths(std::string workDir, std::string countDir);
    // Wall clock in seconds since 1970; local time for file names derives from it.
    void SetClock(std::function<int64_t()> wallNow);
    // Handle for the statistics log lines (codes 135 and 369); null = don't log.
    void SetLog(MlogHandle* log);

    // --- Main lock held exclusively by the caller ---

    // Finds or creates the record of (userKey, mountKey) and opens its online period. An earlier
    // period that was never closed is logged (code 369) and counted. Never returns null.
    StatRecord* BeginOnline(const std::string& userKey, const std::string& mountKey);
    // Closes the online period of a record whose BEGIN is set: END = now, a period of at least
    // 60 s is added to TOTAL, SHUTDOWN + 1. logLine: write the removal line (code 135) for a
    // counted period (the connection removal does, RemoveAllMounts does not); userKey names the
    // record's account in that line. Null is ignored.
    void EndOnline(StatRecord* record, bool logLine = true, std::string_view userKey = {});

    // --- Take the locks themselves; call with no engine lock held ---

    // Writes totalpas.txt (replaced atomically) and a copy in the count folder named from local
    // time: "%y%m%d_%H0000.txt" when hourly (which also shifts the hourly table), else
    // "%y%m%d_%H%M%S.txt". takeLock=false is the crash path: no lock is taken at all.
    // Returns false when the statistics file could not be written.
    bool FlushStatistics(bool hourly, int64_t flushTime, bool takeLock = true);
    // The light flush: totalpas.txt alone, replaced atomically as above; no copy in the count
    // folder and no hourly shift. Records of sources still online keep END 0, so that a load
    // after a crash counts their period up to flushTime.
    bool LightFlush(int64_t flushTime);
    // Rebuilds both tables from totalpas.txt (or totalpas.txt.tmp when only that exists) and the
    // hourly count files of the last 72 hours. restarted: the program was started with a
    // command-line argument (open periods are closed at now instead of at the flush time); the
    // caller clears its flag afterwards. Only at Start, while no source holds a record.
    // Returns false when no statistics file could be opened (tables unchanged).
    bool LoadStatistics(bool restarted);

    // Maintenance commands from caster.ini (user key exact, mountpoint keys without regard to
    // ASCII case; an unknown user key does nothing).
    void ToggleDisplay(const std::string& userKey, const std::string& mountKey);
    void ResetRecords(const std::string& userKey, const std::string& mountKey);
    void Recalibrate(const std::string& userKey, const std::string& mountKey, const RecalValues& values);
    void SetPadding(const std::string& userKey, const std::string& mountKey, const std::string& paddingText);

    // --- Source admission: PRIOR from the source's weight; PRIOR is atomic, any hold of the main
    // lock (shared is enough) keeps the record alive ---
    static void SetPrior(StatRecord* record, int weight) {
        record->PRIOR.store(static_cast<int16_t>(weight));
    }

    // --- Data path: the source's completion worker, no table lock ---
    // Copies the analyser's position (when any of the three is non-zero) and its valid and error
    // counts into the source's own record. Null is ignored.
    static void UpdateFromStream(StatRecord* record, double lat, double lng, double height, uint64_t valid,
                                 uint64_t error);

    // --- Walks, table lock held shared (or exclusively) by the caller ---
    const StatTable& Table() const { return m_table; }
    const HourlyTable& Hourly() const { return m_hourly; }
    // The history of a mountpoint key, or a shared all-empty history when it has none (nothing is
    // created, so a page build under the shared lock writes nothing).
    const HourlyHistory& HourlyOf(const std::string& mountKey) const;
    // The record of (userKey, mountKey), both compared exactly; null when absent.
    StatRecord* Find(const std::string& userKey, const std::string& mountKey);

    int64_t Now() const { return m_fnNow(); }
    std::string StatFilePath() const;
    std::string CountDir() const { return m_strCountDir; }

private:
    StatRecord* FindRecordNoCase(const std::string& userKey, const std::string& mountKey);
    bool LoadStatFile(const std::string& path, bool restarted, StatTable& table, bool partial);
    void LoadHourlyFiles(HourlyTable& hourly) const;
    std::string CountName(bool hourly) const;
    bool _Flush(bool hourly, int64_t flushTime, bool takeLock, bool countCopy);

    std::shared_mutex& m_tableLock;
    std::mutex m_flushLock;           // serialises flushes; taken before the table lock
    StatTable m_table;                // table lock
    HourlyTable m_hourly;             // table lock
    std::string m_strWorkDir;         // set before start, read without lock
    std::string m_strCountDir;        // set before start, read without lock
    std::function<int64_t()> m_fnNow; // set before start
    MlogHandle* m_pLog = nullptr;     // set before start
};

#endif
