// drel: the log collector program. Parses the command line (getopt_long; a wrong option
// prints the usage and exits 2), drives systemctl for "install", "remove" and "start", and
// otherwise runs the worker in the foreground: as the systemd service "corvanelogd" with no
// argument (readiness and stopping are reported to systemd), as a console program with any
// other operand.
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
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <getopt.h>
#include <spawn.h>
#include <string>
#include <strings.h>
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
#include "corvane_version.h"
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

void usage(FILE* out) {
    std::fprintf(out,
                 "usage: drel [--home DIR] [command]\n"
                 "Receives log records from the Corvane programs and files them into daily files\n"
                 "under DIR/#log/<category>/.\n"
                 "  --home DIR     home directory: mlog.conf, #log/, var/ (default %s)\n"
                 "  -h, --help     show this help and exit\n"
                 "  -V, --version  show the version and exit\n"
                 "commands (also written with \"/\" or \"--\" in front, in any case):\n"
                 "  (none)         run in the foreground as the systemd service %s\n"
                 "  console        run in the foreground as a console program (any other word too)\n"
                 "  -install       write %s\n"
                 "                 for this program and home directory and enable it\n"
                 "  -remove        stop, disable and delete that unit\n"
                 "  -start         start the service\n",
                 kDefaultHome, kServiceName, kUnitPath);
}

// The service command named by text ("install", "remove", "start" in any case), or null.
const char* service_command(const char* text) {
    for (const char* name : {"install", "remove", "start"})
        if (strcasecmp(text, name) == 0) return name;
    return nullptr;
}

// Parses the command line with getopt_long. The service commands keep their historical forms
// "-install" and "/install" (any case) besides "--install": dash forms in any case are
// rewritten to the long option before getopt sees them (not the value of --home), and an
// operand starting with "/" is a command when it is the first operand. false on a wrong
// option, a missing value or two commands.
bool parse_command_line(int argc, char** argv, std::string& home, const char*& command) {
    std::vector<std::string> rewritten;
    rewritten.reserve(static_cast<size_t>(argc));
    for (int i = 0; i < argc; ++i) {
        const char* a = argv[i];
        const char* name = nullptr;
        const bool home_value = i > 1 && std::strcmp(argv[i - 1], "--home") == 0;
        if (i > 0 && a[0] == '-' && !home_value) name = service_command(a[1] == '-' ? a + 2 : a + 1);
        rewritten.push_back(name != nullptr ? std::string("--") + name : std::string(a));
    }
    std::vector<char*> args;
    for (std::string& a : rewritten)
        args.push_back(a.data());
    args.push_back(nullptr);

    enum { OPT_HOME = 256, OPT_INSTALL, OPT_REMOVE, OPT_START };
    static const option kOptions[] = {
        {"home", required_argument, nullptr, OPT_HOME},
        {"help", no_argument, nullptr, 'h'},
        {"version", no_argument, nullptr, 'V'},
        {"install", no_argument, nullptr, OPT_INSTALL},
        {"remove", no_argument, nullptr, OPT_REMOVE},
        {"start", no_argument, nullptr, OPT_START},
        {nullptr, 0, nullptr, 0},
    };
    optind = 1;
    int opt;
    while ((opt = getopt_long(argc, args.data(), "hV", kOptions, nullptr)) != -1) {
        switch (opt) {
        case OPT_HOME:
            home = optarg;
            break;
        case 'h':
            usage(stdout);
            std::exit(0);
        case 'V':
            std::printf("drel (Corvane) %s\n", CORVANE_VERSION);
            std::exit(0);
        case OPT_INSTALL:
        case OPT_REMOVE:
        case OPT_START: {
            const char* name = opt == OPT_INSTALL ? "install" : opt == OPT_REMOVE ? "remove" : "start";
            if (command != nullptr) return false;
            command = name;
            break;
        }
        default:
            return false;
        }
    }
    if (optind < argc && args[static_cast<size_t>(optind)][0] == '/') {
        const char* name = service_command(args[static_cast<size_t>(optind)] + 1);
        if (name != nullptr) {
            if (command != nullptr) return false;
            command = name;
        }
    }
    return true;
}

} // namespace

int main(int argc, char** argv) {
    std::string home = kDefaultHome;
    const char* command = nullptr; // "install", "remove", "start" or null
    if (!parse_command_line(argc, argv, home, command)) {
        usage(stderr);
        return 2;
    }
    if (home.empty()) home = ".";
    nt_init();
    if (nt_set_home(home.c_str()) != 0) {
        std::fprintf(stderr, "drel: home directory name too long\n");
        return 2;
    }

    if (command != nullptr) {
        if (std::strcmp(command, "install") == 0) return install(home);
        if (std::strcmp(command, "remove") == 0) return remove_service();
        return start_service();
    }
    // No argument at all: the systemd service's foreground run; any operand: a console run.
    return run_foreground(optind >= argc);
}
