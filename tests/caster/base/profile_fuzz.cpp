// caster.ini as any text: the reader and the loader (with its statistics commands) must take it.
#include "caster/settings/CasterSettings.h"
#include "caster/base/Profile.h"
#include "caster/stats/Statistics.h"

#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <unistd.h>

namespace {

// Makes one scratch directory per fuzzing process on the first call; if mkdtemp fails, /tmp itself
// is used.
std::string& TempDir() {
    static std::string dir = [] {
        char tmpl[] = "/tmp/corvane_profile_fuzz_XXXXXX";
        const char* made = mkdtemp(tmpl);
        return std::string(made ? made : "/tmp");
    }();
    return dir;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    CProfile profile;
    profile.Parse(text);
    (void)profile.Get("API", "secretkey", "d");
    (void)profile.Get("set", "NUMS");

    const std::string dir = TempDir();
    int fd = ::open((dir + "/caster.ini").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) return 0;
    // A short write skips the loader, which would otherwise read a caster.ini that differs from
    // the fuzz input.
    if (::write(fd, data, size) != static_cast<ssize_t>(size)) {
        ::close(fd);
        return 0;
    }
    ::close(fd);
    std::shared_mutex lock;
    CStatistics stats(lock);
    // A fixed clock and two sessions opened under the exclusive lock give the loader's statistics
    // commands records to act on, the same way on every run.
    stats.SetClock([] { return int64_t{1741942800}; });
    {
        std::unique_lock<std::shared_mutex> g(lock);
        stats.BeginOnline("u@K", "M@K");
        stats.BeginOnline("u@K", "N@K");
    }
    CasterSettings settings;
    LoadSettings(dir, settings, stats);
    return 0;
}
