#include "AccountStore.h"

#include "caster/base/CrtNumber.h"

#include "AccountKey.h"
#include "BlockCipher.h"

#include <cassert>
#include <cerrno>
#include <climits>
#include <ctime>
#include <fcntl.h>
#include <mutex>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr const char* kLicFile = "lic.dat";
constexpr const char* kDisableFile = "licdisablelist.dat";
constexpr const char* kVirtualFile = "licvirtual.dat";

// Longest line the loader takes from an account file; longer lines are skipped whole, so a
// damaged file cannot make the loader hold an unbounded line.
constexpr size_t kMaxLine = 16 * 1024;
constexpr size_t kMaxFields = 9;

// Characters [from, from + count) of d, or an empty view when the range starts past the end.
std::string_view Slice(std::string_view d, size_t from, size_t count = std::string_view::npos) {
    if (from >= d.size()) return {};
    return d.substr(from, count);
}

int LocalToday() {
    const time_t now = time(nullptr);
    struct tm t {};
    localtime_r(&now, &t);
    return (t.tm_year + 1900) * 10000 + (t.tm_mon + 1) * 100 + t.tm_mday;
}

// Calls onLine for each line of the file behind fd (LF or CR LF ends; a last line without an
// end counts). Lines longer than kMaxLine are skipped.
template <typename F> void ForEachLine(int fd, F onLine) {
    std::string line;
    bool overlong = false;
    char buf[8192];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        for (ssize_t i = 0; i < n; ++i) {
            if (buf[i] == '\n') {
                if (!overlong) {
                    if (!line.empty() && line.back() == '\r') line.pop_back();
                    onLine(std::string_view(line));
                }
                line.clear();
                overlong = false;
            } else if (!overlong) {
                if (line.size() < kMaxLine) {
                    line += buf[i];
                } else {
                    overlong = true;
                    line.clear();
                }
            }
        }
    }
    if (!overlong && !line.empty()) {
        if (line.back() == '\r') line.pop_back();
        onLine(std::string_view(line));
    }
}

// The account files hold the account keys, which are the users' passwords: files the caster
// creates are readable by its own user only. Existing files keep their mode.
constexpr mode_t kFileMode = 0600;

// Opens a file for reading; with create, a missing file is created empty (never truncated).
int OpenForRead(const std::string& path, bool create) {
    int flags = O_RDONLY | O_CLOEXEC;
    if (create) flags |= O_CREAT;
    int fd;
    do {
        fd = ::open(path.c_str(), flags, kFileMode);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

bool WriteAll(int fd, const std::string& data) {
    size_t done = 0;
    while (done < data.size()) {
        const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// Appends one CR LF terminated line at the end of the file, creating it when missing. When a
// hand-edited file lacks the line end of its last line, one is written first, so the new line
// never runs into the previous one.
bool AppendLine(const std::string& path, std::string_view text) {
    int fd;
    do {
        fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, kFileMode);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return false;
    std::string out;
    struct stat st {};
    if (::fstat(fd, &st) == 0 && st.st_size > 0) {
        char last = '\n';
        if (::pread(fd, &last, 1, st.st_size - 1) == 1 && last != '\n') out += "\r\n";
    }
    out.append(text);
    out += "\r\n";
    const bool ok = WriteAll(fd, out);
    return ::close(fd) == 0 && ok;
}

bool IsOneLine(std::string_view s) {
    return s.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

AccountRecord RelayAccount() {
    AccountRecord r;
    r.m_strUser = RELAY_ACCOUNT;
    r.m_strKey = RELAY_ACCOUNT;
    r.m_strKeyField = RELAY_ACCOUNT;
    return r;
}

} // namespace

bool IsAccountKeyText(std::string_view key) {
    if (key.empty() || key.size() > ACCOUNT_KEY_MAX) return false;
    for (unsigned char c : key)
        if (c <= 0x20 || c == 0x7f) return false;
    return true;
}

bool ParseAccountLine(std::string_view line, AccountRecord* record) {
    std::string_view fields[kMaxFields];
    size_t count = 0;
    size_t i = 0;
    while (count < kMaxFields) {
        while (i < line.size() && line[i] == ' ')
            ++i;
        if (i >= line.size()) break;
        const size_t end = std::min(line.find(' ', i), line.size());
        fields[count++] = line.substr(i, end - i);
        i = end;
    }
    if (count == 0) return false;
    // Without a key field the account key would be empty, and an empty key would let empty
    // credentials log in: such a line carries no account.
    if (fields[2].empty()) return false;

    AccountRecord r;
    r.m_strIndex = fields[0];
    r.m_strUser = fields[1];
    r.m_strKeyField = fields[2];
    r.m_strDesc = fields[7];
    r.m_strKey = fields[2].size() < 9 ? fields[2] : fields[2].substr(0, 8);

    // Enciphered defaults: authority code, client limit, mountpoint limit, expiry.
    const std::string keyText = std::string(fields[0]) + std::string(fields[3]) + std::string(fields[1]);
    std::string d;
    if (fields[2].size() >= 24 && CipherRounds(keyText.size()) != 0) d = DecodeAccountKey(fields[2], keyText);
    const std::string_view dv(d);
    r.m_nAuthority = dv.substr(0, 2) == "SR" ? 1 : 0;
    r.m_nClientLimit = CrtToInt32(Slice(dv, 2, 5));
    r.m_nMountLimit = CrtToInt32(Slice(dv, 7, 3));
    r.m_nExpireDate = CrtToInt32(Slice(dv, 10));

    if (const int32_t v = CrtToInt32(fields[4]); v != 0) r.m_nExpireDate = v;
    if (const int32_t v = CrtToInt32(fields[5]); v != 0) r.m_nClientLimit = v;
    if (const int32_t v = CrtToInt32(fields[6]); v != 0) r.m_nMountLimit = v;
    *record = std::move(r);
    return true;
}

CAccountStore::CAccountStore(std::shared_mutex& tableLock) : m_tableLock(tableLock), m_fnToday(LocalToday) {}

void CAccountStore::SetWorkDir(std::string dir) {
    m_strWorkDir = std::move(dir);
}

void CAccountStore::SetToday(std::function<int()> yyyymmdd) {
    m_fnToday = yyyymmdd ? std::move(yyyymmdd) : std::function<int()>(LocalToday);
}

std::string CAccountStore::_Path(const char* name) const {
    if (m_strWorkDir.empty()) return name;
    std::string p = m_strWorkDir;
    if (p.back() != '/') p += '/';
    return p + name;
}

bool CAccountStore::_ReadAccountFile(const std::string& path, bool create,
                                     std::map<std::string, AccountRecord>* table) {
    const int fd = OpenForRead(path, create);
    if (fd < 0) return false;
    ForEachLine(fd, [table](std::string_view line) {
        AccountRecord r;
        if (ParseAccountLine(line, &r)) (*table)[r.m_strKey] = std::move(r);
    });
    ::close(fd);
    return true;
}

void CAccountStore::LoadAccounts() {
    // The new table is built from the files first and swapped in under one exclusive hold, so a
    // login sees either the old table or the whole new one.
    std::map<std::string, AccountRecord> table;
    if (!_ReadAccountFile(_Path(kLicFile), true, &table)) return;

    const int fd = OpenForRead(_Path(kDisableFile), true);
    if (fd >= 0) {
        ForEachLine(fd, [&table](std::string_view key) {
            const auto it = table.find(std::string(key));
            if (it != table.end()) it->second.m_bDisabled = 1;
        });
        ::close(fd);
        table[RELAY_ACCOUNT] = RelayAccount();
        _ReadAccountFile(_Path(kVirtualFile), false, &table);
    }

    std::unique_lock lock(m_tableLock);
    m_mapAccounts.swap(table);
    // The counters of the new table count the connections that are online now.
    for (const auto& [id, live] : m_mapLive) {
        const auto it = m_mapAccounts.find(live.m_strKey);
        if (it == m_mapAccounts.end()) continue;
        ++(live.m_bClient ? it->second.m_nOnlineClients : it->second.m_nMountedSources);
    }
    lock.unlock();
    // The old records are freed here, outside the lock.
}

int CAccountStore::CheckAccount(const std::string& user, const std::string& password) {
    std::shared_lock lock(m_tableLock);
    const auto it = m_mapAccounts.find(password);
    if (it == m_mapAccounts.end()) return -1;
    const AccountRecord& r = it->second;
    if (r.m_bDisabled == 1) return -3;
    if (r.m_nExpireDate != 0 && m_fnToday() >= r.m_nExpireDate) return -2;
    if (user.size() != r.m_strUser.size() || strncasecmp(user.c_str(), r.m_strUser.c_str(), user.size()) != 0)
        return -1;
    return 0;
}

void CAccountStore::_AssertHeldExclusively() const {
#ifndef NDEBUG
    // Cheap debug check of the calling convention: while anyone holds the lock exclusively, a
    // shared try-lock fails.
    if (m_tableLock.try_lock_shared()) {
        m_tableLock.unlock_shared();
        assert(!"table lock must be held exclusively");
    }
#endif
}

void CAccountStore::ForgetConnections() {
    std::unique_lock lock(m_tableLock);
    m_mapLive.clear();
    for (auto& [key, r] : m_mapAccounts)
        r.m_nOnlineClients = r.m_nMountedSources = 0;
}

int CAccountStore::ReserveSource(const std::string& accountKey, uint64_t connId, int* newCount) {
    _AssertHeldExclusively();
    if (newCount) *newCount = 0;
    const auto it = m_mapAccounts.find(accountKey);
    if (it != m_mapAccounts.end()) {
        AccountRecord& r = it->second;
        if (r.m_nMountLimit > 0 && r.m_nMountedSources >= r.m_nMountLimit) return r.m_nMountLimit;
        ++r.m_nMountedSources;
        if (newCount) *newCount = r.m_nMountedSources;
    }
    m_mapLive[connId] = LiveConnection{accountKey, {}, false};
    return 0;
}

int CAccountStore::AdmitClient(const std::string& accountKey, uint64_t connId, const std::string& mountKey,
                               int* newCount) {
    _AssertHeldExclusively();
    if (newCount) *newCount = 0;
    const auto it = m_mapAccounts.find(accountKey);
    if (it != m_mapAccounts.end()) {
        AccountRecord& r = it->second;
        if (r.m_nClientLimit > 0 && r.m_nOnlineClients >= r.m_nClientLimit) return r.m_nClientLimit;
        ++r.m_nOnlineClients;
        if (newCount) *newCount = r.m_nOnlineClients;
    }
    m_mapLive[connId] = LiveConnection{accountKey, mountKey, true};
    return 0;
}

int CAccountStore::_Release(uint64_t connId, bool client) {
    const auto live = m_mapLive.find(connId);
    if (live == m_mapLive.end() || live->second.m_bClient != client) return 0;
    const auto it = m_mapAccounts.find(live->second.m_strKey);
    m_mapLive.erase(live);
    if (it == m_mapAccounts.end()) return 0;
    // Never below 0 (the counters are rebuilt from the same records, so this is a guard only).
    int32_t& count = client ? it->second.m_nOnlineClients : it->second.m_nMountedSources;
    if (count > 0) --count;
    return count;
}

int CAccountStore::ReleaseClient(uint64_t connId) {
    _AssertHeldExclusively();
    return _Release(connId, true);
}

int CAccountStore::ReleaseSource(uint64_t connId) {
    _AssertHeldExclusively();
    return _Release(connId, false);
}

int CAccountStore::ReleaseClientsOf(const std::string& mountKey) {
    _AssertHeldExclusively();
    std::vector<uint64_t> ids;
    for (const auto& [id, live] : m_mapLive)
        if (live.m_bClient && live.m_strMount == mountKey) ids.push_back(id);
    int count = 0;
    for (uint64_t id : ids)
        count = _Release(id, true);
    return count;
}

bool CAccountStore::DisableAccount(const std::string& accountKey) {
    // Only a key the table can hold is written: a line break would add a second key to the
    // file, and an overlong one could never match.
    if (!IsAccountKeyText(accountKey)) return false;
    {
        std::unique_lock lock(m_tableLock);
        const auto it = m_mapAccounts.find(accountKey);
        if (it != m_mapAccounts.end()) it->second.m_bDisabled = 1;
    }
    return AppendLine(_Path(kDisableFile), accountKey);
}

bool CAccountStore::AddAccount(const std::string& line, const AccountRecord& record) {
    std::string_view text(line);
    if (text.ends_with('\n')) text.remove_suffix(1);
    if (text.ends_with('\r')) text.remove_suffix(1);
    if (text.empty() || !IsOneLine(text) || record.m_strKey.empty()) return false;
    {
        std::shared_lock lock(m_tableLock);
        if (m_mapAccounts.count(record.m_strKey) != 0) return false;
    }
    // The file is written without the lock; logins are not held up by disk writes.
    if (!AppendLine(_Path(kLicFile), text)) return false;
    std::unique_lock lock(m_tableLock);
    // A reload between the check and here has already read the new line from lic.dat.
    m_mapAccounts.emplace(record.m_strKey, record);
    return true;
}

bool CAccountStore::HasAccount(const std::string& accountKey) {
    std::shared_lock lock(m_tableLock);
    return m_mapAccounts.count(accountKey) != 0;
}
