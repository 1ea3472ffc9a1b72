// Statistics files as hand edits or a crash may leave them: every line must load or be skipped,
// and a load must close and cap periods without overflow.
#include "caster/base/CrtNumber.h"
#include "caster/stats/Statistics.h"

#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

std::string& TempDir() {
    static std::string dir = [] {
        char tmpl[] = "/tmp/corvane_statline_fuzz_XXXXXX";
        const char* made = mkdtemp(tmpl);
        return std::string(made ? made : "/tmp");
    }();
    return dir;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    (void)CrtToInt32(text);
    (void)CrtToInt64(text);
    (void)CrtToUInt64(text);
    (void)CrtToDouble(text);

    int64_t flushTime = 0;
    size_t start = 0;
    while (start <= text.size()) {
        size_t eol = text.find('\n', start);
        std::string_view line =
            text.substr(start, eol == std::string_view::npos ? std::string_view::npos : eol - start);
        StatLine out;
        (void)ParseStatLine(line, out, &flushTime);
        if (eol == std::string_view::npos) break;
        start = eol + 1;
    }

    // The same bytes as totalpas.txt: load, derive the page values, flush and load again.
    const std::string dir = TempDir();
    int fd = ::open((dir + "/totalpas.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) return 0;
    if (::write(fd, data, size) != static_cast<ssize_t>(size)) {
        ::close(fd);
        return 0;
    }
    ::close(fd);
    std::shared_mutex lock;
    CStatistics stats(lock);
    stats.SetPaths(dir, dir + "/count");
    stats.SetClock([] { return int64_t{1741942800}; });
    stats.LoadStatistics(size % 2 == 0);
    std::unique_lock<std::shared_mutex> g(lock);
    std::vector<std::pair<std::string, std::string>> keys;
    for (const auto& [user, list] : stats.Table())
        for (const StatRecord& r : list)
            keys.emplace_back(user, r.m_strMount);
    for (const auto& [user, mount] : keys) {
        StatRecord* r = stats.Find(user, mount);
        if (r == nullptr) continue;
        (void)PasText(*r, INT64_MAX);
        (void)OnlineRate(*r, INT64_MIN);
        stats.EndOnline(r, false);
        stats.BeginOnline(user, mount);
    }
    return 0;
}
