// drel: the log collector program. Parses the command line, drives systemctl for "install",
// "remove" and "start", and otherwise runs the worker in the foreground: as the systemd
// service "corvanelogd" with no argument (readiness and stopping are reported to systemd),
// as a console program with any other argument.
//
// Threads: main() runs on the main thread, which waits for SIGINT or SIGTERM (blocked in every
// thread, taken with sigtimedwait) and stops the worker; CollectorWorker::run() owns the
// worker thread. The only shared state is the worker's stop request and the done flag.
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#ifdef CORVANE_HAVE_SYSTEMD
#include <systemd/sd-daemon.h>
#endif

#include "collector/worker.h"
#include "logging/runtime/ntrt.h"
#include "unit_template.h"

extern char** environ;

namespace {

using corvane::collector::CollectorWorker;

constexpr const char* kServiceName = "corvanelogd";
constexpr const char* kDisplayName = "Corvane LOG Service";
constexpr const char* kUnitPath = "/etc/systemd/system/corvanelogd.service";
constexpr const char* kDefaultHome = "/var/lib/corvane";

void notify(const char* state) {
#ifdef CORVANE_HAVE_SYSTEMD
    sd_notify(0, state);
#else
    (void)state;
#endif
}

bool systemd_runs() {
#ifdef CORVANE_HAVE_SYSTEMD
    return sd_booted() > 0;
#else
    return access("/run/systemd/system", F_OK) == 0;
#endif
}

// Runs systemctl with fixed arguments (no shell). Returns its exit status, or -1 with errno
// when it could not be run.
int systemctl(std::vector<const char*> args, bool quiet = false) {
    args.insert(args.begin(), "systemctl");
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (quiet) {
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    }
    pid_t pid = 0;
    int rc =
        posix_spawnp(&pid, "systemctl", &actions, nullptr, const_cast<char* const*>(args.data()), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        errno = rc;
        return -1;
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0)
        if (errno != EINTR) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
}

bool no_systemd(const char* command) {
    if (systemd_runs()) return false;
    std::printf(
        "systemd is not running on this machine, so \"%s\" is not available for %s; run \"drel console\" "
        "to collect in the foreground.\n",
        command, kDisplayName);
    return true;
}

// Quotes a path for an ExecStart= line: within double quotes, backslash and quote are escaped,
// "%" and "$" are doubled so that systemd expands nothing. Control characters are refused.
bool quote_for_unit(const std::string& value, std::string& out) {
    out = "\"";
    for (char c : value) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return false;
        if (c == '\\' || c == '"') out += '\\';
        if (c == '%' || c == '$') out += c;
        out += c;
    }
    out += '"';
    return true;
}

void replace_all(std::string& text, const std::string& from, const std::string& to) {
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
}

int install(const std::string& home) {
    if (no_systemd("install")) return 1;
    char exe[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    std::string abs_home = home;
    if (n > 0 && home.front() != '/') {
        char cwd[PATH_MAX];
        if (getcwd(cwd, sizeof cwd) == nullptr)
            n = -1;
        else
            abs_home = std::string(cwd) + "/" + home;
    }
    std::string quoted_exe, quoted_home;
    if (n <= 0 || !quote_for_unit(std::string(exe, static_cast<size_t>(n)), quoted_exe) ||
        !quote_for_unit(abs_home, quoted_home)) {
        std::printf("Unable to install %s - %u\n", kDisplayName,
                    static_cast<unsigned>(n <= 0 ? errno : EINVAL));
        return 1;
    }
    std::string unit = kUnitTemplate;
    replace_all(unit, "@DREL_PATH@", quoted_exe);
    replace_all(unit, "@DREL_HOME@", quoted_home);
    // Written beside and renamed, so that an interrupted install never leaves a cut unit.
    std::string tmp = std::string(kUnitPath) + ".tmp";
    FILE* f = std::fopen(tmp.c_str(), "w");
    bool ok = f != nullptr && std::fputs(unit.c_str(), f) >= 0;
    if (f != nullptr && std::fclose(f) != 0) ok = false;
    if (!ok || std::rename(tmp.c_str(), kUnitPath) != 0) {
        unsigned err = static_cast<unsigned>(errno);
        std::remove(tmp.c_str());
        std::printf("CreateService failed - %u\n", err);
        return 1;
    }
    int rc = systemctl({"daemon-reload"});
    if (rc == 0) rc = systemctl({"enable", kServiceName});
    if (rc != 0) {
        std::printf("CreateService failed - %u\n", static_cast<unsigned>(rc < 0 ? errno : rc));
        return 1;
    }
    std::printf("%s installed.\n", kDisplayName);
    return 0;
}

int remove_service() {
    if (no_systemd("remove")) return 1;
    if (access(kUnitPath, F_OK) != 0) {
        std::printf("OpenService failed - %u\n", static_cast<unsigned>(errno));
        return 1;
    }
    if (systemctl({"is-active", "--quiet", kServiceName}, true) == 0) {
        std::printf("Stopping %s.", kDisplayName);
        std::fflush(stdout);
        systemctl({"stop", "--no-block", kServiceName}, true);
        bool stopped = false;
        for (int i = 0; i < 30 && !stopped; ++i) {
            std::this_thread::sleep_for(std::chrono::seconds(1));
            stopped = systemctl({"is-active", "--quiet", kServiceName}, true) != 0;
            if (!stopped) {
                std::printf(".");
                std::fflush(stdout);
            }
        }
        std::printf(stopped ? "\n%s stopped.\n" : "\n%s failed to stop.\n", kDisplayName);
    }
    systemctl({"disable", kServiceName}, true);
    if (std::remove(kUnitPath) != 0) {
        std::printf("DeleteService failed - %x\n", static_cast<unsigned>(errno));
        return 1;
    }
    systemctl({"daemon-reload"});
    std::printf("%s removed.\n", kDisplayName);
    return 0;
}

int start_service() {
    if (no_systemd("start")) return 1;
    if (access(kUnitPath, F_OK) != 0) {
        std::printf("%s open failed.\n", kDisplayName);
        return 1;
    }
    if (systemctl({"start", kServiceName}) != 0) {
        std::printf("%s start failed.\n", kDisplayName);
        return 1;
    }
    return 0;
}

// Enough descriptors for 4095 writers, the listener and 50 daily files.
void raise_descriptor_limit() {
    rlimit lim{};
    if (getrlimit(RLIMIT_NOFILE, &lim) != 0) return;
    rlim_t want = 8192;
    if (lim.rlim_max != RLIM_INFINITY && lim.rlim_max < want) want = lim.rlim_max;
    if (lim.rlim_cur < want) {
        lim.rlim_cur = want;
        setrlimit(RLIMIT_NOFILE, &lim);
    }
}

// The category root, the diagnostic writer's folder and the pid file's folder, so that a
// fresh home directory collects from the first line on. Existing directories are kept.
void make_home_folders() {
    for (const char* dir : {"/#log", "/var", "/var/log", "/var/log/system", "/var/run"})
        nt_mkdir(dir);
}

int run_foreground(bool service) {
    raise_descriptor_limit();
    // Everything the collector creates (category folders 0750, daily, diagnostic and pid files
    // 0640) is for its own user and group: log lines carry user names and peer addresses.
    umask(027);
    make_home_folders();

    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
    std::signal(SIGPIPE, SIG_IGN);

    CollectorWorker worker([service] {
        if (service) notify("READY=1\nSTATUS=collecting");
    });
    std::atomic<bool> done{false};
    std::thread thread([&] {
        worker.run();
        done.store(true);
    });

    timespec tick{0, 200 * 1000 * 1000};
    bool asked = false;
    while (!done.load()) {
        int sig = sigtimedwait(&stop_signals, nullptr, &tick);
        if (sig == SIGINT || sig == SIGTERM) {
            asked = true;
            break;
        }
    }
    if (!asked) {
        // The worker ended by itself: the listening address could not be taken.
        thread.join();
        return 1;
    }
    if (service) notify("STOPPING=1");
    worker.stop();
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(7000);
    while (!done.load() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (!done.load()) {
        // The worker is stuck (a file system that does not answer): leave without it.
        std::fflush(stdout);
        _exit(0);
    }
    thread.join();
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    std::string home = kDefaultHome;
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--home") {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "drel: --home needs a directory\n");
                return 2;
            }
            home = argv[++i];
        } else if (a.rfind("--home=", 0) == 0) {
            home = a.substr(7);
        } else {
            args.push_back(a);
        }
    }
    if (home.empty()) home = ".";
    nt_init();
    if (nt_set_home(home.c_str()) != 0) {
        std::fprintf(stderr, "drel: home directory name too long\n");
        return 2;
    }

    if (!args.empty() && (args[0][0] == '-' || args[0][0] == '/')) {
        std::string command = args[0].substr(1);
        for (char& c : command)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (command == "install") return install(home);
        if (command == "remove") return remove_service();
        if (command == "start") return start_service();
    }
    return run_foreground(args.empty());
}
