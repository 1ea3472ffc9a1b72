#include "RelayTable.h"

#include "CRelayWorker.h"

#include "caster/base/AtomicFile.h"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace {

// Closes a descriptor once, on every path.
class FileDescriptor {
public:
    explicit FileDescriptor(int fd) : m_fd(fd) {}
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    ~FileDescriptor() {
        if (m_fd >= 0) ::close(m_fd);
    }
    int Get() const { return m_fd; }
    // Closes now and reports the result (a delayed write error can show up only here).
    int Close() {
        int rc = ::close(m_fd);
        m_fd = -1;
        return rc;
    }

private:
    int m_fd;
};

} // namespace

RelayTable::RelayTable(std::string strDirectory) : m_strDirectory(std::move(strDirectory)) {}

void RelayTable::SetDirectory(std::string strDirectory) {
    std::lock_guard save(m_saveLock);
    m_strDirectory = std::move(strDirectory);
}

std::string RelayTable::_PathOf(const char* pszName) const {
    if (m_strDirectory.empty()) return pszName;
    if (m_strDirectory.back() == '/') return m_strDirectory + pszName;
    return m_strDirectory + "/" + pszName;
}

std::string RelayTable::FilePath() const {
    std::lock_guard save(m_saveLock);
    return _PathOf(kRelayFileName);
}

std::string RelayTable::TempFilePath() const {
    std::lock_guard save(m_saveLock);
    return _PathOf(kRelayTempFileName);
}

int RelayTable::Load(RelayLoadReport* pReport) {
    std::lock_guard save(m_saveLock);
    const std::string strPath = _PathOf(kRelayFileName);
    const std::string strTemp = _PathOf(kRelayTempFileName);
    RelayLoadReport report;

    int fd = ::open(strPath.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT) {
        fd = ::open(strTemp.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd >= 0) {
            report.bFromTemporary = true;
        } else {
            fd = ::open(strPath.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0600);
        }
    }
    if (fd < 0) return RELAY_FILE_ERROR;
    FileDescriptor file(fd);

    // Parse into a fresh map without the table lock, then swap it in: lookups are not held up
    // by the disk, and a read error leaves the table as it was.
    RelayMap mapLoaded;
    RelayLineSplitter splitter([&](std::string_view line) {
        RelayDefinition def;
        if (ParseRelayLine(line, &def)) {
            std::string key = RelayKeyOf(def);
            mapLoaded.insert_or_assign(std::move(key), std::move(def)); // a later line wins
        } else if (!line.empty() && line[0] != '#') {
            ++report.nIgnored;
        }
    });
    char buffer[65536];
    off_t nOffset = 0;
    off_t nCompleteLines = 0; // length of the file up to and including its last LF
    for (;;) {
        ssize_t n = ::read(file.Get(), buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            return RELAY_FILE_ERROR;
        }
        if (n == 0) break;
        if (const void* pLf = ::memrchr(buffer, '\n', static_cast<std::size_t>(n)))
            nCompleteLines = nOffset + (static_cast<const char*>(pLf) - buffer) + 1;
        nOffset += n;
        splitter.Feed(buffer, static_cast<std::size_t>(n));
    }
    // Every complete line of a save ends with a line end, so in the temporary file a last line
    // without one is the remainder of a write that was cut off.
    splitter.Finish(report.bFromTemporary);
    report.nOverlong = splitter.Overlong();
    report.nDroppedUnterminated = splitter.DroppedUnterminated();
    file.Close();

    if (report.bFromTemporary) {
        // Finish the interrupted save: cut off the partial line and rename the temporary file
        // into place. The file is never rewritten here, so a failure at any step leaves it as it
        // was, to be read again by the next load.
        if (nCompleteLines == nOffset || ::truncate(strTemp.c_str(), nCompleteLines) == 0) {
            int fdTemp = ::open(strTemp.c_str(), O_RDONLY | O_CLOEXEC);
            if (fdTemp >= 0) {
                ::fchmod(fdTemp, 0600); // it may come from an installation that left it readable
                int rc = ::fsync(fdTemp);
                ::close(fdTemp);
                if (rc == 0 && ::rename(strTemp.c_str(), strPath.c_str()) == 0) SyncDirectoryOf(strPath);
            }
        }
    }

    {
        std::unique_lock lock(m_lock);
        // A worker finds its definition again by key at every step; replacing the definition
        // under a worker that still runs would hand it a stranger's record.
        for (const auto& [key, def] : m_mapRelays) {
            if (def.m_pWorker) return RELAY_RUNNING;
        }
        m_mapRelays.swap(mapLoaded);
        report.nLoaded = static_cast<int>(m_mapRelays.size());
    }
    mapLoaded.clear(); // old definitions are destroyed outside the lock
    if (pReport) *pReport = report;
    return RELAY_OK;
}

int RelayTable::Save(std::string* pError) {
    std::lock_guard save(m_saveLock);
    return _SaveLocked(pError);
}

int RelayTable::_SaveLocked(std::string* pError) {
    // ReplaceFileAtomically writes through "<path>.tmp", which is kRelayTempFileName.
    static_assert(std::string_view(kRelayTempFileName) == std::string_view("relaymnt.dat.tmp"));
    const std::string strPath = _PathOf(kRelayFileName);

    std::string text;
    {
        std::shared_lock lock(m_lock);
        for (const auto& [key, def] : m_mapRelays) {
            text += FormatRelayLine(def);
            text += "\r\n";
        }
    }

    // relaymnt.dat.tmp, synced, then renamed over relaymnt.dat: a crash leaves the old or the new
    // file; when only the rename failed the complete temporary file stays, and Load reads it.
    if (!ReplaceFileAtomically(strPath, text, 0600, pError)) return RELAY_FILE_ERROR;
    return RELAY_OK;
}

bool RelayTable::Find(std::string_view key, RelayDefinition* pOut) const {
    return Read(key, [pOut](const RelayDefinition& def) {
        if (pOut) *pOut = def;
    });
}

int RelayTable::_CheckValues(const RelayDefinition& def, bool bCheckLists, int* pBadField) const {
    int nField = FindForbiddenField(def, bCheckLists);
    if (nField >= 0) {
        if (pBadField) *pBadField = nField;
        return RELAY_BAD_CHARACTER;
    }
    if (FormatRelayLine(def).size() > kRelayMaxLine) return RELAY_TOO_LONG;
    return RELAY_OK;
}

int RelayTable::Add(const RelayDefinition& def, int* pBadField) {
    RelayDefinition added = def;
    added.m_strIndex = std::to_string(static_cast<int64_t>(::time(nullptr)));
    added.m_nReserved = 0;
    added.m_pWorker.reset();
    added.m_nControl = RELAY_CONTROL_RUN;
    added.m_strStatus.clear();
    if (int rc = _CheckValues(added, true, pBadField); rc != RELAY_OK) return rc;

    std::string key = RelayKeyOf(added);
    std::unique_lock lock(m_lock);
    if (m_mapRelays.find(key) != m_mapRelays.end()) return RELAY_EXISTS;
    m_mapRelays.emplace(std::move(key), std::move(added));
    return RELAY_OK;
}

int RelayTable::Modify(std::string_view oldKey, const RelayDefinition& values, int* pBadField) {
    const bool bTakeLists = values.m_nAuth != 0;
    if (int nField = FindForbiddenField(values, bTakeLists); nField >= 0) {
        if (pBadField) *pBadField = nField;
        return RELAY_BAD_CHARACTER;
    }
    std::string newKey = RelayKeyOf(values);

    std::unique_lock lock(m_lock);
    auto it = m_mapRelays.find(oldKey);
    if (it == m_mapRelays.end()) return RELAY_UNKNOWN;
    if (it->second.m_pWorker) return RELAY_RUNNING;
    // Filing over another relay would silently destroy it (and orphan its worker).
    if (newKey != it->first && m_mapRelays.find(newKey) != m_mapRelays.end()) return RELAY_EXISTS;

    // The Index of the last row of the list (greatest key), plus one.
    int64_t nIndex = int64_t{RelayTextToInt(m_mapRelays.rbegin()->second.m_strIndex)} + 1;

    RelayDefinition updated = it->second;
    updated.m_strIndex = std::to_string(nIndex);
    updated.m_strUser = values.m_strUser;
    updated.m_strPassword = values.m_strPassword;
    updated.m_strCasterHost = values.m_strCasterHost;
    updated.m_nCasterPort = values.m_nCasterPort;
    updated.m_strMountPoint = values.m_strMountPoint;
    updated.m_strRelayMountPoint = values.m_strRelayMountPoint;
    updated.m_strRequiredLat = values.m_strRequiredLat;
    updated.m_strRequiredLng = values.m_strRequiredLng;
    updated.m_strRequiredHeight = values.m_strRequiredHeight;
    updated.m_strFrequency = values.m_strFrequency;
    updated.m_nAuth = values.m_nAuth;
    updated.m_nReserved = 0;
    if (bTakeLists) {
        updated.m_strWhiteList = values.m_strWhiteList;
        updated.m_strBlackList = values.m_strBlackList;
    }
    if (FormatRelayLine(updated).size() > kRelayMaxLine) return RELAY_TOO_LONG;

    // Move the same node to its new key: the definition keeps its identity.
    auto node = m_mapRelays.extract(it);
    node.mapped() = std::move(updated);
    node.key() = std::move(newKey);
    m_mapRelays.insert(std::move(node));
    return RELAY_OK;
}

int RelayTable::Delete(std::string_view key) {
    RelayMap::node_type node;
    {
        std::unique_lock lock(m_lock);
        auto it = m_mapRelays.find(key);
        if (it == m_mapRelays.end()) return RELAY_UNKNOWN;
        if (it->second.m_pWorker) return RELAY_RUNNING;
        node = m_mapRelays.extract(it);
    }
    return RELAY_OK; // the definition is destroyed with node, outside the lock
}

bool RelayTable::RequestReconnect(std::string_view strMount) {
    std::size_t nAt = strMount.find('@');
    std::string_view key = nAt == std::string_view::npos ? strMount : strMount.substr(nAt + 1);
    return Update(key, [](RelayDefinition& def) {
        // A stop request wins: the worker would otherwise take the reconnect and go on running.
        if (def.m_nControl != RELAY_CONTROL_STOP) def.m_nControl = RELAY_CONTROL_RECONNECT;
        // The worker must stop feeding the removed context before the engine frees it.
        if (def.m_pWorker) def.m_pWorker->Wake();
    });
}

std::vector<RelaySnapshotRow> RelayTable::Snapshot() const {
    std::vector<RelaySnapshotRow> rows;
    std::shared_lock lock(m_lock);
    rows.reserve(m_mapRelays.size());
    for (const auto& [key, def] : m_mapRelays) {
        RelaySnapshotRow& row = rows.emplace_back();
        row.strKey = key;
        row.def = def;
        row.def.m_pWorker.reset();
        row.bRunning = def.m_pWorker != nullptr;
    }
    return rows;
}

bool RelayTable::AdmitsClient(std::string_view key, std::string_view user, std::string_view password) const {
    bool bAdmitted = false;
    Read(key, [&](const RelayDefinition& def) { bAdmitted = RelayAdmits(def, user, password); });
    return bAdmitted;
}

std::size_t RelayTable::Size() const {
    std::shared_lock lock(m_lock);
    return m_mapRelays.size();
}
