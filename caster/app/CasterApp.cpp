/*
 * Process-level support for the caster: a single-instance lock, a named-semaphore heartbeat, a
 * crash routine, watchdog detection and launch, the descriptor limit, the "ports" file and
 * standard-error lines. InstallCrashRoutine fills the shared state (g_szDumpPath, g_pCaster,
 * g_bCrashing) that the signal and terminate handlers later read. On a crash, the handler writes a
 * backtrace to the dump file, sends one last heartbeat, flushes the statistics without locks and
 * then ends the process with the default action.
 */
#include "caster/app/CasterApp.h"

#include "caster/app/Caster.h"
#include "caster/base/AtomicFile.h"
#include "caster/engine/CCasterServer.h"
#include "caster/ntrip/CNtripService.h"

#include <execinfo.h>
#include <fcntl.h>
#include <semaphore.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>
#include <mutex>
#include <string>

extern char** environ;

namespace {

// A named semaphore posted auto-reset style: only when it is not signalled already.
class CSemaphoreHeartbeat : public CHeartbeat {
public:
    explicit CSemaphoreHeartbeat(sem_t* sem) : m_sem(sem) {}
    // A value above zero already means signalled, so repeated calls before the waiter takes the
    // signal do not pile up posts.
    void Signal() override {
        int value = 0;
        if (sem_getvalue(m_sem, &value) == 0 && value > 0) return;
        sem_post(m_sem);
    }

private:
    sem_t* m_sem;
};

// Filled ahead of time, so the crash routine can find its path without allocating.
char g_szDumpPath[PATH_MAX];
std::atomic<Caster*> g_pCaster{nullptr};
std::atomic<bool> g_bCrashing{false};

void WriteText(int fd, const char* text) {
    size_t n = strlen(text);
    while (n > 0) {
        ssize_t w = write(fd, text, n);
        if (w <= 0) return;
        text += w;
        n -= size_t(w);
    }
}

// Truncates the dump file (mode 0600), then writes one line with the reason, the kernel thread id
// and the Unix time, followed by up to 64 frames sent straight to the descriptor.
void CrashRoutine(const char* what) {
    // A second fault inside the routine goes straight to the default action.
    if (g_bCrashing.exchange(true)) return;
    int fd = open(g_szDumpPath, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd >= 0) {
        char line[160];
        snprintf(line, sizeof(line), "CorvaneNtripCaster crash: %s, thread %ld, time %lld\n", what,
                 long(syscall(SYS_gettid)), (long long)time(nullptr));
        WriteText(fd, line);
        void* frames[64];
        int n = backtrace(frames, 64);
        backtrace_symbols_fd(frames, n, fd);
        close(fd);
    }
    // One last signal; later passes of the supervision thread find no heartbeat.
    if (CHeartbeat* h = TakeHeartbeat()) h->Signal();
    // The failing thread may hold the main lock: flush without locks.
    if (Caster* caster = g_pCaster.load())
        caster->Service().Statistics().FlushStatistics(false, int64_t(time(nullptr)), false);
}

// Restores the default disposition and raises the signal again, so the process ends with the
// original signal.
void OnFatalSignal(int sig) {
    CrashRoutine(strsignal(sig));
    signal(sig, SIG_DFL);
    raise(sig);
}

// SIGABRT goes back to its default first, so abort ends the process instead of entering
// OnFatalSignal.
void OnTerminate() {
    CrashRoutine("std::terminate");
    signal(SIGABRT, SIG_DFL);
    abort();
}

} // namespace

// Returns -1 when the lock file cannot be opened, 0 when another process holds the lock, and 1
// when this process now holds it; the descriptor is never closed, so the lock lasts until exit.
int AcquireInstanceLock(const std::string& homeDir) {
    std::string path = homeDir + "/CorvaneNtripCaster.lock";
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return -1;
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        close(fd);
        return 0;
    }
    return 1; // the descriptor stays open for the life of the process
}

// The semaphore starts at 0 when it is created; the heartbeat object is static, so it stays valid
// for the crash routine after this function returns.
bool CreateHeartbeat(const std::string& name) {
    sem_t* sem = sem_open(name.c_str(), O_CREAT, 0600, 0);
    if (sem == SEM_FAILED) return false;
    static CSemaphoreHeartbeat heartbeat(sem);
    SetHeartbeat(&heartbeat);
    return true;
}

void InstallCrashRoutine(const std::string& dumpPath, Caster* caster) {
    snprintf(g_szDumpPath, sizeof(g_szDumpPath), "%s", dumpPath.c_str());
    g_pCaster.store(caster);
    std::set_terminate(OnTerminate);
    struct sigaction sa {};
    sa.sa_handler = OnFatalSignal;
    sigemptyset(&sa.sa_mask);
    // SA_RESETHAND runs the handler once per signal; a repeat of that signal gets the default
    // action.
    sa.sa_flags = SA_RESETHAND;
    for (int sig : {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT})
        sigaction(sig, &sa, nullptr);
}

// A failing shared, non-blocking lock means some process holds the file exclusively; a missing
// file means false.
bool WatchdogRunning(const std::string& homeDir) {
    std::string path = homeDir + "/CASTER_WATCHDOG.lock";
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    bool held = flock(fd, LOCK_SH | LOCK_NB) != 0;
    close(fd);
    return held;
}

// Looks for "Quenby" in this executable's own directory and starts it in a new session with an
// empty signal mask; any failure is ignored, and the child is never waited for.
void LaunchWatchdog() {
    char self[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
    if (n <= 0) return;
    self[n] = '\0';
    std::string dir(self);
    dir.resize(dir.rfind('/') + 1);
    std::string path = dir + "Quenby";
    if (access(path.c_str(), X_OK) != 0) return;
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr, &none);
    char* argv[] = {path.data(), nullptr};
    pid_t pid;
    posix_spawn(&pid, path.c_str(), nullptr, &attr, argv, environ);
    posix_spawnattr_destroy(&attr);
}

// Raises the soft limit to the hard one and returns the soft limit, clipped to 1073741824
// (infinity counts as that value); returns -1 when getrlimit fails, and keeps the old values when
// setrlimit fails.
long RaiseDescriptorLimit(long* hard) {
    rlimit rl{};
    if (getrlimit(RLIMIT_NOFILE, &rl) != 0) return -1;
    if (rl.rlim_cur < rl.rlim_max) {
        rlimit raised = rl;
        raised.rlim_cur = rl.rlim_max;
        if (setrlimit(RLIMIT_NOFILE, &raised) == 0) rl = raised;
    }
    auto clip = [](rlim_t v) {
        return v == RLIM_INFINITY ? long(1) << 30 : long(std::min<rlim_t>(v, rlim_t(1) << 30));
    };
    if (hard) *hard = clip(rl.rlim_max);
    return clip(rl.rlim_cur);
}

std::string BoundPortsPath(const std::string& homeDir) {
    return homeDir + "/ports";
}

// For example, (2101, 0, 9100) gives "ntrip=2101\nmetrics=9100\n", because ports of 0 are left
// out.
std::string BoundPortsText(int ntrip, int console, int metrics) {
    std::string text = "ntrip=" + std::to_string(ntrip) + "\n";
    if (console > 0) text += "console=" + std::to_string(console) + "\n";
    if (metrics > 0) text += "metrics=" + std::to_string(metrics) + "\n";
    return text;
}

bool WriteBoundPorts(const std::string& homeDir, int ntrip, int console, int metrics) {
    // A console Start may race the program's own write after start-up.
    static std::mutex lock;
    std::lock_guard<std::mutex> g(lock);
    return ReplaceFileAtomically(BoundPortsPath(homeDir), BoundPortsText(ntrip, console, metrics), 0644);
}

void RemoveBoundPorts(const std::string& homeDir) {
    unlink(BoundPortsPath(homeDir).c_str());
}

bool StderrIsJournal() {
    // Computed on the first call and cached for the life of the process.
    static const bool journal = [] {
        const char* stream = getenv("JOURNAL_STREAM");
        unsigned long long dev = 0, ino = 0;
        struct stat st {};
        // A child that inherited the variable with standard error sent elsewhere is not the
        // journal's: both numbers must match.
        return stream && sscanf(stream, "%llu:%llu", &dev, &ino) == 2 && fstat(STDERR_FILENO, &st) == 0 &&
               (unsigned long long)st.st_dev == dev && (unsigned long long)st.st_ino == ino;
    }();
    return journal;
}

// Text longer than 2047 characters is cut. When standard error is the journal, each line gets a
// "<level>" prefix; for example, level 3 with "a\nb" writes "<3>a\n<3>b\n".
void StderrLine(int level, const char* format, ...) {
    char text[2048];
    va_list args;
    va_start(args, format);
    int n = vsnprintf(text, sizeof(text), format, args);
    va_end(args);
    if (n < 0) return;
    std::string out;
    const bool journal = StderrIsJournal();
    for (const char* line = text; *line;) {
        const char* end = strchr(line, '\n');
        size_t length = end ? size_t(end - line) : strlen(line);
        if (journal) out += "<" + std::to_string(level) + ">";
        out.append(line, length);
        out += '\n';
        line += length + (end ? 1 : 0);
    }
    // One write: lines of other threads never land inside it.
    WriteText(STDERR_FILENO, out.c_str());
}
