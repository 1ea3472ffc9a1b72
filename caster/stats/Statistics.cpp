#include "Statistics.h"

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

#include "caster/base/AsciiCase.h"
#include "caster/base/AtomicFile.h"
#include "caster/base/CrtNumber.h"
#include "caster/base/LogText.h"

namespace {

constexpr const char* STAT_FILE = "totalpas.txt";
constexpr const char* FLUSH_PREFIX = "#flushtime=";
constexpr size_t FLUSH_PREFIX_LEN = 11;
constexpr int STAT_FIELDS = 15;
// Longest line of a statistics file we read; longer lines are hand-made damage and skipped.
constexpr size_t MAX_LINE = 8192;

// Keys are written between commas on one line: a comma or a line end inside a key would shift
// every later field of the record when the file is read back.
std::string SafeKey(const std::string& key) {
    std::string out = key;
    for (char& c : out)
        if (c == ',' || c == '\r' || c == '\n') c = '_';
    return out;
}

// Whole part of a non-negative count; negative weights or clock jumps give 0, not a wrapped value.
uint64_t WholeCount(double value) {
    if (!(value > 0)) return 0;
    if (value >= 18446744073709551615.0) return UINT64_MAX;
    return static_cast<uint64_t>(value);
}

// Time arithmetic on values read from files: hand-edited numbers may sit at the ends of the
// 64-bit range, so sums and differences saturate instead of overflowing.
int64_t SatAdd(int64_t a, int64_t b) {
    int64_t r;
    if (__builtin_add_overflow(a, b, &r)) return b > 0 ? INT64_MAX : INT64_MIN;
    return r;
}

int64_t SatSub(int64_t a, int64_t b) {
    int64_t r;
    if (__builtin_sub_overflow(a, b, &r)) return b < 0 ? INT64_MAX : INT64_MIN;
    return r;
}

// later - earlier as an unsigned count, for later > earlier (always representable).
uint64_t Elapsed(int64_t later, int64_t earlier) {
    return static_cast<uint64_t>(later) - static_cast<uint64_t>(earlier);
}

std::string Format(const char* format, auto... args) {
    int n = std::snprintf(nullptr, 0, format, args...);
    if (n <= 0) return {};
    std::string out(static_cast<size_t>(n) + 1, '\0');
    std::snprintf(out.data(), out.size(), format, args...);
    out.resize(static_cast<size_t>(n));
    return out;
}

// One statistics log line (level 5). Mountpoint names come from requests: no control byte of
// theirs reaches the log.
void LogLine(MlogHandle* log, int code, const std::string& text) {
    mlog(log, 5, code, "%s", DotControlBytes(text).c_str());
}

// Calls fn(line) for every line of the file (LF or CR LF, line end removed). Lines longer than
// MAX_LINE are skipped whole, and so is a last line without a line end when dropUnterminated is
// set. Returns false when the file cannot be opened.
template <typename Fn> bool ForEachLine(const std::string& path, Fn&& fn, bool dropUnterminated = false) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    std::string line;
    bool overlong = false;
    char buf[65536];
    auto finish = [&]() {
        if (!overlong) {
            if (!line.empty() && line.back() == '\r') line.pop_back();
            fn(std::string_view(line));
        }
        line.clear();
        overlong = false;
    };
    for (;;) {
        ssize_t got = ::read(fd, buf, sizeof buf);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        for (ssize_t i = 0; i < got; ++i) {
            char c = buf[i];
            if (c == '\n') {
                finish();
            } else if (!overlong) {
                if (line.size() >= MAX_LINE) {
                    overlong = true;
                    line.clear();
                } else {
                    line.push_back(c);
                }
            }
        }
    }
    if ((!line.empty() || overlong) && !dropUnterminated) finish();
    ::close(fd);
    return true;
}

// Private to the caster's user, like the account files: the user and mountpoint keys of the
// records carry the account keys, which are the users' passwords.
int CreateFile(const std::string& path) {
    return ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
}

// Writes all of text to fd and closes it; with sync, the data is on disk on success.
bool WriteAndClose(int fd, const std::string& text, bool sync) {
    if (fd < 0) return false;
    bool ok = WriteAll(fd, text);
    if (ok && sync && ::fsync(fd) != 0) ok = false;
    if (::close(fd) != 0) ok = false;
    return ok;
}

std::tm LocalTime(int64_t t) {
    std::tm tm{};
    time_t tt = static_cast<time_t>(t);
    localtime_r(&tt, &tm);
    return tm;
}

HourlyRecord ToHourly(const StatValues& v) {
    HourlyRecord h;
    h.ORIGINTIME = v.ORIGINTIME;
    h.BEGIN = v.BEGIN;
    h.END = v.END;
    h.FLUSHTIME = v.FLUSHTIME;
    h.SHUTDOWN = v.SHUTDOWN;
    h.VALID = v.VALID;
    h.ERROR = v.ERROR;
    h.TOTAL = v.TOTAL;
    return h;
}

// Copy of a record's values. lockStream=false only on the crash path, where the stream lock may
// be held by the failing thread; the atomics still never give torn values.
StatValues ReadValues(const StatRecord& r, bool lockStream) {
    std::unique_lock<std::mutex> guard(r.m_streamLock, std::defer_lock);
    if (lockStream) guard.lock();
    StatValues v;
    v.ORIGINTIME = r.ORIGINTIME;
    v.BEGIN = r.BEGIN;
    v.END = r.END;
    v.FLUSHTIME = r.FLUSHTIME;
    v.SHUTDOWN = r.SHUTDOWN;
    v.VALID = r.VALID.load(std::memory_order_relaxed);
    v.ERROR = r.ERROR.load(std::memory_order_relaxed);
    v.TOTAL = r.TOTAL;
    v.LAT = r.LAT.load(std::memory_order_relaxed);
    v.LNG = r.LNG.load(std::memory_order_relaxed);
    v.HEIGHT = r.HEIGHT.load(std::memory_order_relaxed);
    v.PRIOR = r.PRIOR.load(std::memory_order_relaxed);
    v.DEL = r.DEL;
    v.PADDING = r.PADDING;
    return v;
}

void AppendLine(std::string& out, const std::string& userKey, const StatRecord& r, const StatValues& v) {
    out += Format("%s,%s,%" PRId64 ",%" PRId64 ",%" PRId64 ",%" PRIu64 ",%" PRIu64 ",%" PRIu64 ",%" PRIu64
                  ",%.7f,%.7f,%.4f,%d,%d,%" PRId64 "\r\n",
                  SafeKey(userKey).c_str(), SafeKey(r.m_strMount).c_str(), v.ORIGINTIME, v.BEGIN, v.END,
                  v.TOTAL, v.SHUTDOWN, v.ERROR, v.VALID, v.LAT, v.LNG, v.HEIGHT, static_cast<int>(v.PRIOR),
                  static_cast<int>(v.DEL), v.PADDING);
}

} // namespace

StatValues StatRecord::Snapshot() const {
    return ReadValues(*this, true);
}

bool ParseStatLine(std::string_view line, StatLine& out, int64_t* flushTime) {
    if (line.empty()) return false;
    if (line[0] == '#') {
        if (line.size() >= FLUSH_PREFIX_LEN && EqualsNoCase(line.substr(0, FLUSH_PREFIX_LEN), FLUSH_PREFIX) &&
            flushTime != nullptr)
            *flushTime = CrtToInt64(line.substr(FLUSH_PREFIX_LEN));
        return false;
    }
    std::string_view field[STAT_FIELDS];
    size_t start = 0;
    for (int i = 0; i < STAT_FIELDS && start <= line.size(); ++i) {
        size_t comma = line.find(',', start);
        if (comma == std::string_view::npos) {
            field[i] = line.substr(start);
            break;
        }
        field[i] = line.substr(start, comma - start);
        start = comma + 1;
    }
    if (field[0].empty() || field[1].empty()) return false;

    out = StatLine{};
    out.m_strUserKey.assign(field[0]);
    size_t at = out.m_strUserKey.find('@');
    if (at != std::string::npos && at > 0)
        for (size_t i = 0; i < at; ++i)
            out.m_strUserKey[i] = LowerAscii(out.m_strUserKey[i]);
    out.m_strMount.assign(field[1]);
    out.ORIGINTIME = CrtToInt64(field[2]);
    out.BEGIN = CrtToInt64(field[3]);
    out.END = CrtToInt64(field[4]);
    out.TOTAL = CrtToUInt64(field[5]);
    out.SHUTDOWN = CrtToUInt64(field[6]);
    out.ERROR = CrtToUInt64(field[7]);
    out.VALID = CrtToUInt64(field[8]);
    out.LAT = CrtToDouble(field[9]);
    out.LNG = CrtToDouble(field[10]);
    out.HEIGHT = CrtToDouble(field[11]);
    out.PRIOR = field[12].empty() ? int16_t{2} : static_cast<int16_t>(CrtToInt32(field[12]));
    out.DEL = (!field[13].empty() && CrtToInt32(field[13]) != 0) ? 1 : 0;
    out.PADDING = CrtToInt64(field[14]);
    return true;
}

uint64_t OnlineSeconds(const StatRecord& record, int64_t now) {
    uint64_t online = record.TOTAL;
    if (record.END == 0 && record.BEGIN != 0 && now > record.BEGIN) online += Elapsed(now, record.BEGIN);
    return online;
}

uint64_t SpanSeconds(const StatRecord& record, int64_t now) {
    if (record.ORIGINTIME == 0 || now <= record.ORIGINTIME) return 0;
    return Elapsed(now, record.ORIGINTIME);
}

float OnlineRate(const StatRecord& record, int64_t now) {
    uint64_t span = SpanSeconds(record, now);
    if (span == 0) return 0.0f;
    return static_cast<float>(OnlineSeconds(record, now)) / static_cast<float>(span) * 100.0f;
}

int EffectiveWeight(StatRecord& record) {
    int16_t expected = 0;
    record.PRIOR.compare_exchange_strong(expected, int16_t{2});
    return record.PRIOR.load();
}

uint64_t PasCount(StatRecord& record, int64_t now) {
    int weight = EffectiveWeight(record);
    return WholeCount(static_cast<double>(OnlineSeconds(record, now)) / 3600.0 * weight);
}

uint64_t IdealCount(StatRecord& record, int64_t now) {
    int weight = EffectiveWeight(record);
    return WholeCount(static_cast<double>(SpanSeconds(record, now)) / 3600.0 * weight);
}

std::string PasText(StatRecord& record, int64_t now) {
    uint64_t pas = PasCount(record, now);
    uint64_t ideal = IdealCount(record, now);
    if (record.PADDING > 0) {
        uint64_t padding = static_cast<uint64_t>(record.PADDING);
        return Format("%" PRIu64 "(+%" PRIu64 ")/%" PRIu64, pas + padding, padding, ideal);
    }
    return Format("%" PRIu64 "/%" PRIu64, pas, ideal);
}

CStatistics::CStatistics(std::shared_mutex& tableLock)
    : m_tableLock(tableLock), m_fnNow([] { return static_cast<int64_t>(::time(nullptr)); }) {}

void CStatistics::SetPaths(std::string workDir, std::string countDir) {
    m_strWorkDir = std::move(workDir);
    m_strCountDir = std::move(countDir);
}

void CStatistics::SetClock(std::function<int64_t()> wallNow) {
    if (wallNow) m_fnNow = std::move(wallNow);
}

void CStatistics::SetLog(MlogHandle* log) {
    m_pLog = log;
}

std::string CStatistics::StatFilePath() const {
    if (m_strWorkDir.empty()) return STAT_FILE;
    return m_strWorkDir + "/" + STAT_FILE;
}

StatRecord* CStatistics::BeginOnline(const std::string& userKey, const std::string& mountKey) {
    StatList& list = m_table[SafeKey(userKey)];
    std::string mount = SafeKey(mountKey);
    StatRecord* record = nullptr;
    for (StatRecord& r : list)
        if (r.m_strMount == mount) {
            record = &r;
            break;
        }
    if (record == nullptr) {
        record = &list.emplace_back();
        record->m_strMount = mount;
    }

    int64_t now = m_fnNow();
    if (record->BEGIN != 0 && record->END != 0) {
        record->BEGIN = 0;
        record->END = 0;
    } else if (record->BEGIN != 0 && record->END == 0) {
        // The caster ended without closing this period (crash or kill): count it up to now.
        if (m_pLog != nullptr)
            LogLine(m_pLog, 369,
                    Format("[%s] lack end time when new connect. begin:%" PRIu64 " cur:%" PRIu64 ".",
                           MountLogName(record->m_strMount, userKey).c_str(),
                           static_cast<uint64_t>(record->BEGIN), static_cast<uint64_t>(now)));
        int64_t d = SatSub(now, record->BEGIN);
        if (d >= 60) record->TOTAL += static_cast<uint64_t>(d);
        record->BEGIN = 0;
        record->END = 0;
    }
    record->BEGIN = now;
    record->END = 0;
    if (record->ORIGINTIME == 0) record->ORIGINTIME = record->BEGIN;
    return record;
}

void CStatistics::EndOnline(StatRecord* record, bool logLine, std::string_view userKey) {
    if (record == nullptr || record->BEGIN == 0) return;
    record->END = m_fnNow();
    int64_t d = SatSub(record->END, record->BEGIN);
    if (d >= 60) {
        record->TOTAL += static_cast<uint64_t>(d);
        if (logLine && m_pLog != nullptr)
            LogLine(m_pLog, 135,
                    Format("[%s], _RemoveContext shutdowncnt=%" PRIu64 ", begintime = %" PRIu64
                           ", difftime = %" PRIu64 ", timenow = %" PRIu64 "\r\n",
                           MountLogName(record->m_strMount, userKey).c_str(), record->SHUTDOWN,
                           static_cast<uint64_t>(record->BEGIN), static_cast<uint64_t>(d), record->TOTAL));
    }
    record->SHUTDOWN += 1;
}

std::string CStatistics::CountName(bool hourly) const {
    std::tm tm = LocalTime(m_fnNow());
    char name[64];
    if (std::strftime(name, sizeof name, hourly ? "%y%m%d_%H0000.txt" : "%y%m%d_%H%M%S.txt", &tm) == 0)
        return {};
    return name;
}

bool CStatistics::FlushStatistics(bool hourly, int64_t flushTime, bool takeLock) {
    return _Flush(hourly, flushTime, takeLock, true);
}

bool CStatistics::LightFlush(int64_t flushTime) {
    return _Flush(false, flushTime, true, false);
}

bool CStatistics::_Flush(bool hourly, int64_t flushTime, bool takeLock, bool countCopy) {
    std::unique_lock<std::mutex> flushGuard(m_flushLock, std::defer_lock);
    if (takeLock) flushGuard.lock();

    const std::string statPath = StatFilePath();
    const std::string tmpPath = statPath + ".tmp";
    // Creating the temporary file first: when that fails nothing else changes (no flush times,
    // no hourly shift), and the statistics file stays as it was.
    int tmpFd = CreateFile(tmpPath);
    if (tmpFd < 0) return false;

    std::string text = Format("#flushtime=%" PRId64 "\r\n", flushTime);
    {
        std::unique_lock<std::shared_mutex> mainGuard(m_tableLock, std::defer_lock);
        if (takeLock) mainGuard.lock();
        for (auto& [userKey, list] : m_table) {
            for (StatRecord& r : list) {
                r.FLUSHTIME = flushTime;
                StatValues v = ReadValues(r, takeLock);
                AppendLine(text, userKey, r, v);
                if (!hourly) continue;
                auto [it, created] = m_hourly.try_emplace(r.m_strMount);
                HourlyHistory& history = it->second;
                if (!created) std::copy_backward(history.begin(), history.end() - 1, history.end());
                history[0] = ToHourly(v);
            }
        }
    }

    // The new file is complete and on disk before it replaces the old one, so a crash at any
    // point leaves either the old or the new statistics file, never none.
    if (!WriteAndClose(tmpFd, text, true)) return false;

    std::string name = countCopy ? CountName(hourly) : std::string();
    if (!name.empty() && !m_strCountDir.empty()) {
        std::error_code ec;
        std::filesystem::create_directories(m_strCountDir, ec);
        // A failed copy does not stop the replacement of the statistics file.
        WriteAndClose(CreateFile(m_strCountDir + "/" + name), text, false);
    }

    if (::rename(tmpPath.c_str(), statPath.c_str()) != 0) return false;
    SyncDirectoryOf(statPath);
    return true;
}

bool CStatistics::LoadStatFile(const std::string& path, bool restarted, StatTable& table, bool partial) {
    const int64_t now = m_fnNow();
    int64_t flushTime = 0;
    return ForEachLine(
        path,
        [&](std::string_view line) {
            StatLine in;
            if (!ParseStatLine(line, in, &flushTime)) return;
            StatRecord& r = table[in.m_strUserKey].emplace_back();
            r.m_strMount = std::move(in.m_strMount);
            r.ORIGINTIME = in.ORIGINTIME;
            r.BEGIN = in.BEGIN;
            r.END = in.END;
            r.TOTAL = in.TOTAL;
            r.SHUTDOWN = in.SHUTDOWN;
            r.ERROR.store(in.ERROR, std::memory_order_relaxed);
            r.VALID.store(in.VALID, std::memory_order_relaxed);
            r.LAT.store(in.LAT, std::memory_order_relaxed);
            r.LNG.store(in.LNG, std::memory_order_relaxed);
            r.HEIGHT.store(in.HEIGHT, std::memory_order_relaxed);
            r.FLUSHTIME = flushTime;
            r.PADDING = in.PADDING;
            r.PRIOR.store(in.PRIOR, std::memory_order_relaxed);
            r.DEL = in.DEL;

            // An open period means the caster ended without removing the source: close it at the
            // last flush (or at now after a restart with an argument).
            if (r.BEGIN != 0 && r.END == 0) {
                r.END = restarted ? now : r.FLUSHTIME;
                if (r.END <= r.BEGIN) r.END = SatAdd(r.BEGIN, 3600);
                int64_t d = SatSub(r.END, r.BEGIN);
                if (d >= 60) r.TOTAL += static_cast<uint64_t>(d);
            }
            // Online time cannot exceed the time since the first connection (when that is known).
            int64_t known = SatSub(r.FLUSHTIME, r.ORIGINTIME);
            if (known >= 0 && r.TOTAL > static_cast<uint64_t>(known)) r.TOTAL = static_cast<uint64_t>(known);
        },
        partial);
}

void CStatistics::LoadHourlyFiles(HourlyTable& hourly) const {
    const int64_t now = m_fnNow();
    for (int h = 0; h < HOURLY_SLOTS; ++h) {
        std::tm tm = LocalTime(SatSub(now, 3600 * static_cast<int64_t>(h)));
        char name[64];
        std::snprintf(name, sizeof name, "%02d%02d%02d_%02d0000.txt", (tm.tm_year + 1900) % 100,
                      tm.tm_mon + 1, tm.tm_mday, tm.tm_hour);
        int64_t flushTime = 0;
        ForEachLine(m_strCountDir + "/" + name, [&](std::string_view line) {
            StatLine in;
            if (!ParseStatLine(line, in, &flushTime)) return;
            HourlyHistory& H = hourly.try_emplace(in.m_strMount).first->second;
            HourlyRecord& slot = H[static_cast<size_t>(h)];
            slot.ORIGINTIME = in.ORIGINTIME;
            slot.BEGIN = in.BEGIN;
            slot.END = in.END;
            slot.TOTAL = in.TOTAL;
            slot.SHUTDOWN = in.SHUTDOWN;
            slot.ERROR = in.ERROR;
            slot.VALID = in.VALID;
            slot.FLUSHTIME = flushTime;
            // Hours without a file after this one get copies of it, as if the state had not
            // changed; an open period is closed at its snapshot time first.
            for (int k = h - 1; k >= 0; --k) {
                HourlyRecord& newer = H[static_cast<size_t>(k)];
                if (newer.ORIGINTIME != 0) break;
                if (slot.BEGIN != 0 && slot.END == 0) {
                    slot.END = slot.FLUSHTIME;
                    if (slot.END > slot.BEGIN) slot.TOTAL += Elapsed(slot.END, slot.BEGIN);
                }
                newer = slot;
                newer.FLUSHTIME = SatAdd(newer.FLUSHTIME, 3600 * static_cast<int64_t>(h - k));
            }
        });
    }
}

bool CStatistics::LoadStatistics(bool restarted) {
    const std::string statPath = StatFilePath();
    StatTable table;
    bool loaded = LoadStatFile(statPath, restarted, table, false);
    // A flush interrupted by an older build could leave only the temporary file behind. Every line
    // we write ends in CR LF, so a last line without one there was cut by the crash.
    struct stat st {};
    if (!loaded && ::stat(statPath.c_str(), &st) != 0 && errno == ENOENT)
        loaded = LoadStatFile(statPath + ".tmp", restarted, table, true);
    if (!loaded) return false;

    HourlyTable hourly;
    LoadHourlyFiles(hourly);

    std::unique_lock<std::shared_mutex> guard(m_tableLock);
    m_table.swap(table);
    m_hourly.swap(hourly);
    return true;
}

const HourlyHistory& CStatistics::HourlyOf(const std::string& mountKey) const {
    static const HourlyHistory empty{};
    auto it = m_hourly.find(mountKey);
    return it == m_hourly.end() ? empty : it->second;
}

StatRecord* CStatistics::Find(const std::string& userKey, const std::string& mountKey) {
    auto it = m_table.find(userKey);
    if (it == m_table.end()) return nullptr;
    for (StatRecord& r : it->second)
        if (r.m_strMount == mountKey) return &r;
    return nullptr;
}

StatRecord* CStatistics::FindRecordNoCase(const std::string& userKey, const std::string& mountKey) {
    auto it = m_table.find(userKey);
    if (it == m_table.end()) return nullptr;
    for (StatRecord& r : it->second)
        if (EqualsNoCase(r.m_strMount, mountKey)) return &r;
    return nullptr;
}

void CStatistics::ToggleDisplay(const std::string& userKey, const std::string& mountKey) {
    std::unique_lock<std::shared_mutex> guard(m_tableLock);
    if (mountKey.empty()) {
        auto it = m_table.find(userKey);
        if (it == m_table.end()) return;
        for (StatRecord& r : it->second)
            r.DEL = r.DEL ? 0 : 1;
        return;
    }
    if (StatRecord* r = FindRecordNoCase(userKey, mountKey)) r->DEL = r->DEL ? 0 : 1;
}

void CStatistics::ResetRecords(const std::string& userKey, const std::string& mountKey) {
    std::unique_lock<std::shared_mutex> guard(m_tableLock);
    auto reset = [](StatRecord& r) {
        std::lock_guard<std::mutex> stream(r.m_streamLock);
        r.ORIGINTIME = 0;
        r.BEGIN = 0;
        r.END = 0;
        r.SHUTDOWN = 0;
        r.TOTAL = 0;
        r.ERROR.store(0, std::memory_order_relaxed);
        r.VALID.store(0, std::memory_order_relaxed);
        r.LAT.store(0, std::memory_order_relaxed);
        r.LNG.store(0, std::memory_order_relaxed);
        r.HEIGHT.store(0, std::memory_order_relaxed);
    };
    if (mountKey.empty()) {
        auto it = m_table.find(userKey);
        if (it == m_table.end()) return;
        for (StatRecord& r : it->second)
            reset(r);
        return;
    }
    if (StatRecord* r = FindRecordNoCase(userKey, mountKey)) reset(*r);
}

void CStatistics::Recalibrate(const std::string& userKey, const std::string& mountKey,
                              const RecalValues& values) {
    std::unique_lock<std::shared_mutex> guard(m_tableLock);
    StatRecord* r = FindRecordNoCase(userKey, mountKey);
    if (r == nullptr) return;
    // Integers are 32-bit decimals widened to 64 bits, as the operator's command always was.
    auto wide = [](const std::string& text) { return static_cast<int64_t>(CrtToInt32(text)); };
    std::lock_guard<std::mutex> stream(r->m_streamLock);
    if (!values.ORIGINTIME.empty()) r->ORIGINTIME = wide(values.ORIGINTIME);
    if (!values.TOTAL.empty()) r->TOTAL = static_cast<uint64_t>(wide(values.TOTAL));
    if (!values.BEGIN.empty()) r->BEGIN = wide(values.BEGIN);
    if (!values.END.empty()) r->END = wide(values.END);
    if (!values.SHUTDOWN.empty()) r->SHUTDOWN = static_cast<uint64_t>(wide(values.SHUTDOWN));
    if (!values.ERROR.empty())
        r->ERROR.store(static_cast<uint64_t>(wide(values.ERROR)), std::memory_order_relaxed);
    if (!values.VALID.empty())
        r->VALID.store(static_cast<uint64_t>(wide(values.VALID)), std::memory_order_relaxed);
    if (!values.LAT.empty()) r->LAT.store(CrtToDouble(values.LAT), std::memory_order_relaxed);
    if (!values.LNG.empty()) r->LNG.store(CrtToDouble(values.LNG), std::memory_order_relaxed);
    if (!values.HEIGHT.empty()) r->HEIGHT.store(CrtToDouble(values.HEIGHT), std::memory_order_relaxed);
    if (!values.DEL.empty()) r->DEL = CrtToInt32(values.DEL) != 0 ? 1 : 0;
    if (!values.PRIOR.empty()) r->PRIOR.store(static_cast<int16_t>(CrtToInt32(values.PRIOR)));
}

void CStatistics::SetPadding(const std::string& userKey, const std::string& mountKey,
                             const std::string& paddingText) {
    std::unique_lock<std::shared_mutex> guard(m_tableLock);
    if (StatRecord* r = FindRecordNoCase(userKey, mountKey)) r->PADDING = CrtToInt64(paddingText);
}

void CStatistics::UpdateFromStream(StatRecord* record, double lat, double lng, double height, uint64_t valid,
                                   uint64_t error) {
    if (record == nullptr) return;
    std::lock_guard<std::mutex> stream(record->m_streamLock);
    if (lat != 0 || lng != 0 || height != 0) {
        record->LAT.store(lat, std::memory_order_relaxed);
        record->LNG.store(lng, std::memory_order_relaxed);
        record->HEIGHT.store(height, std::memory_order_relaxed);
    }
    record->VALID.store(valid, std::memory_order_relaxed);
    record->ERROR.store(error, std::memory_order_relaxed);
}
