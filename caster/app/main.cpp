// CorvaneNtripCaster: the NTRIP caster program. It runs in the foreground until SIGTERM or SIGINT
// (or Exit in the operator console), which stop it gracefully (engine stopped, statistics
// written). SIGHUP reads the accounts, the disable list and caster.ini again, as the console's
// "Reload User" and "Reload INI" do.
//
//   CorvaneNtripCaster [--home DIR] [--port N] [--console-address ADDR] [--console-port N]
//                      [--no-console] [--metrics-port N] [--backend B] [restart-marker]
//   CorvaneNtripCaster [--home DIR] --set-console-password   (reads the password from stdin)
//   CorvaneNtripCaster --help | --version
//
// A plain word sets the restarted flag (a watchdog restarts the caster with one); a wrong option
// prints the usage and exits 2.
#include "caster/app/Caster.h"
#include "caster/app/CasterApp.h"
#include "caster/console/CConsoleServer.h"
#include "caster/console/OperatorPassword.h"
#include "caster/engine/CCasterServer.h"
#include "caster/exporter/CMetricsServer.h"
#include "caster/geo/MapOffset.h"
#include "caster/gui/CMainDlg.h"
#include "caster/ntrip/CNtripService.h"
#include "corvane_version.h"

#include <getopt.h>
#include <signal.h>
#include <sys/stat.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <optional>
#include <string>

#ifdef CORVANE_JEMALLOC
// jemalloc reads its options from this symbol at the first allocation: every arena's memory on
// transparent huge pages where the kernel offers them (madvise), and a background thread that
// gives memory freed and left unused for a few seconds back to the system even while the
// program is quiet (one such thread is enough for a program that allocates this little).
extern "C" {
extern const char* malloc_conf;
const char* malloc_conf = "thp:always,background_thread:true,max_background_threads:1";
}
#endif

namespace {

// The usage text: on standard output for --help, as error lines after a wrong option.
void Usage(FILE* out) {
    char text[1536];
    snprintf(text, sizeof(text),
            "usage: CorvaneNtripCaster [options] [restart-marker]\n"
            "  --home DIR              home directory (default /var/lib/corvane): caster.ini, count/, #log/\n"
            "  --port N                listening port, kept for the next start (default: the kept one, 2101;\n"
            "                          0: any free port, not kept)\n"
            "  --console-address ADDR  address of the operator console (default %s)\n"
            "  --console-port N        port of the operator console (default %d; 0: any free port)\n"
            "  --no-console            run without the operator console\n"
            "  --metrics-port N        port of the metrics endpoint instead of caster.ini's [METRICS] PORT\n"
            "                          (0: any free port)\n"
            "  --backend B             auto, epoll or iouring: the engine's backend instead of caster.ini's\n"
            "                          [ENGINE] BACKEND\n"
            "  --set-console-password  read the operator password from standard input (one line),\n"
            "                          keep its salted hash in the home directory, and exit\n"
            "  -h, --help              this text\n"
            "  -V, --version           the program's version\n"
            "Account, relay and statistics files are read from the working directory.",
            CONSOLE_DEFAULT_ADDRESS, CONSOLE_DEFAULT_PORT);
    if (out == stderr)
        StderrLine(LINE_ERR, "%s", text);
    else
        fprintf(out, "%s\n", text);
}

bool ParsePort(const char* text, int* port) {
    char* end = nullptr;
    errno = 0;
    long p = strtol(text, &end, 10);
    if (errno != 0 || !end || end == text || *end || p < 0 || p > 65535) return false;
    *port = int(p);
    return true;
}

int SetConsolePassword(const std::string& home) {
    std::string password;
    if (!std::getline(std::cin, password)) {
        StderrLine(LINE_ERR, "CorvaneNtripCaster: no password on standard input");
        return 2;
    }
    if (!password.empty() && password.back() == '\r') password.pop_back();
    std::string error;
    if (!operator_password::Set(home, password, &error)) {
        StderrLine(LINE_ERR, "CorvaneNtripCaster: console password not set: %s", error.c_str());
        return 1;
    }
    StderrLine(LINE_INFO, "CorvaneNtripCaster: console password kept in %s",
               operator_password::PathIn(home).c_str());
    return 0;
}

// The operator console, when a password is set for it.
void StartConsole(Caster& caster, const std::string& address, int port) {
    if (!operator_password::IsSet(caster.Home())) {
        StderrLine(LINE_WARNING,
                   "Operator console off: no console password is set. Set one with\n"
                   "  CorvaneNtripCaster --home %s --set-console-password   (reads it from standard input)\n"
                   "and start the caster again.",
                   caster.Home().c_str());
        return;
    }
    std::string error;
    if (!caster.StartConsole(address, port, &error)) {
        StderrLine(LINE_ERR, "Operator console off: %s", error.c_str());
        return;
    }
    std::string host = address.find(':') != std::string::npos ? "[" + address + "]" : address;
    StderrLine(LINE_INFO, "Operator console: http://%s:%d/", host.c_str(), caster.ConsolePort());
}

// The metrics endpoint, unless caster.ini (or --metrics-port) turns it off.
void StartMetrics(Caster& caster, int optionPort) {
    MetricsConfig config = ReadMetricsConfig(caster.Home());
    if (optionPort >= 0) config.m_nPort = optionPort == 0 ? MetricsConfig::ANY_PORT : optionPort;
    if (config.m_nPort == 0) return;
    std::string error;
    if (!caster.StartMetrics(config, &error)) {
        StderrLine(LINE_ERR, "Metrics endpoint off: %s", error.c_str());
        return;
    }
    const std::string& a = config.m_strAddress;
    StderrLine(LINE_INFO, "Metrics endpoint: http://%s:%d/metrics%s",
               (a.find(':') != std::string::npos ? "[" + a + "]" : a).c_str(), caster.MetricsPort(),
               config.m_strToken.empty() ? "" : " (bearer token required)");
}

// The command line.
struct Options {
    std::string m_strHome = "/var/lib/corvane";
    int m_nPort = -1; // -1: the kept port
    std::string m_strConsoleAddress = CONSOLE_DEFAULT_ADDRESS;
    int m_nConsolePort = CONSOLE_DEFAULT_PORT;
    bool m_bConsole = true;
    int m_nMetricsPort = -1; // -1: caster.ini's
    std::optional<IoBackend> m_backend; // --backend: instead of caster.ini's [ENGINE] BACKEND
    bool m_bSetPassword = false;
    bool m_bRestarted = false;
};

// Reads the command line into *o: -1 to go on, else the exit code (help, version, a wrong
// option). A wrong option is an error; a plain word (what a watchdog passes) is the restart
// marker.
int ParseOptions(int argc, char** argv, Options* o) {
    enum { OPT_HOME = 1000, OPT_PORT, OPT_CONSOLE_ADDRESS, OPT_CONSOLE_PORT, OPT_NO_CONSOLE, OPT_METRICS_PORT, OPT_BACKEND, OPT_SET_PASSWORD, OPT_HELP,
           OPT_VERSION };
    static const option kOptions[] = {
        {"home", required_argument, nullptr, OPT_HOME},
        {"port", required_argument, nullptr, OPT_PORT},
        {"console-address", required_argument, nullptr, OPT_CONSOLE_ADDRESS},
        {"console-port", required_argument, nullptr, OPT_CONSOLE_PORT},
        {"no-console", no_argument, nullptr, OPT_NO_CONSOLE},
        {"metrics-port", required_argument, nullptr, OPT_METRICS_PORT},
        {"backend", required_argument, nullptr, OPT_BACKEND},
        {"set-console-password", no_argument, nullptr, OPT_SET_PASSWORD},
        {"help", no_argument, nullptr, OPT_HELP},
        {"version", no_argument, nullptr, OPT_VERSION},
        {nullptr, 0, nullptr, 0},
    };
    opterr = 0;
    int c;
    while ((c = getopt_long(argc, argv, "hV", kOptions, nullptr)) != -1) {
        switch (c) {
        case OPT_HOME:
            o->m_strHome = optarg;
            break;
        case OPT_PORT:
        case OPT_CONSOLE_PORT:
        case OPT_METRICS_PORT:
            if (!ParsePort(optarg, c == OPT_PORT ? &o->m_nPort : c == OPT_CONSOLE_PORT ? &o->m_nConsolePort : &o->m_nMetricsPort)) {
                StderrLine(LINE_ERR, "CorvaneNtripCaster: bad port \"%s\"", optarg);
                return 2;
            }
            break;
        case OPT_BACKEND: {
            IoBackend backend;
            if (!ParseIoBackend(optarg, &backend)) {
                StderrLine(LINE_ERR, "CorvaneNtripCaster: bad backend \"%s\" (auto, epoll or iouring)", optarg);
                return 2;
            }
            o->m_backend = backend;
            break;
        }
        case OPT_CONSOLE_ADDRESS:
            o->m_strConsoleAddress = optarg;
            break;
        case OPT_NO_CONSOLE:
            o->m_bConsole = false;
            break;
        case OPT_SET_PASSWORD:
            o->m_bSetPassword = true;
            break;
        case 'h':
        case OPT_HELP:
            Usage(stdout);
            return 0;
        case 'V':
        case OPT_VERSION:
            printf("CorvaneNtripCaster (Corvane) %s\n", CORVANE_VERSION);
            return 0;
        default: // an unknown option, or one without its value
            StderrLine(LINE_ERR, "CorvaneNtripCaster: bad option \"%s\"", argv[optind - 1]);
            Usage(stderr);
            return 2;
        }
    }
    o->m_bRestarted = optind < argc;
    while (o->m_strHome.size() > 1 && o->m_strHome.back() == '/')
        o->m_strHome.pop_back();
    return -1;
}

// The window and the caster it shows, from the first Start until a stop signal (SIGHUP
// reloads meanwhile). The exit code: 0 after a stop, 1 when the first Start failed.
int Serve(const Options& o, const sigset_t& waitedSignals) {
    const std::string& home = o.m_strHome;
    int rc = 0;
    CMainDlg dlg;
    Caster caster(home, dlg);
    // Exit from the console ends the program as a stop signal does.
    caster.m_fnExit = [] { kill(getpid(), SIGTERM); };
    InstallCrashRoutine(home + "/CorvaneNtripCaster.dmp", &caster);
    LaunchWatchdog();
    caster.OpenLog();
    caster.Server().m_forcedBackend = o.m_backend;
    if (!dlg.OnInitDialog(o.m_nPort)) {
        rc = 1;
    } else {
        StderrLine(LINE_INFO, "CorvaneNtripCaster listening on port %d", caster.Server().BoundPort());
        if (o.m_bConsole)
            StartConsole(caster, o.m_strConsoleAddress, o.m_nConsolePort);
        else
            StderrLine(LINE_INFO, "Operator console off (--no-console)");
        // The metrics endpoint reads the engine and the service, which the caster keeps.
        StartMetrics(caster, o.m_nMetricsPort);
        // Whoever started the caster learns the ports it bound from one line on standard
        // output (flushed: a pipe is block-buffered) or from the file in the home; a Start
        // from the console publishes them again.
        if (!caster.PublishPorts())
            StderrLine(LINE_ERR, "CorvaneNtripCaster: cannot write %s: %s", BoundPortsPath(home).c_str(),
                       strerror(errno));
        std::string ports = BoundPortsText(caster.Server().BoundPort(), caster.ConsolePort(), caster.MetricsPort());
        std::replace(ports.begin(), ports.end(), '\n', ' ');
        ports.pop_back();
        printf("CorvaneNtripCaster ports: %s\n", ports.c_str());
        fflush(stdout);
        // Under systemd (Type=notify) the unit is ready once the port is open.
        sd_notifyf(0, "READY=1\nSTATUS=listening on port %d", caster.Server().BoundPort());
        int sig = 0;
        while (sigwait(&waitedSignals, &sig) == 0 && sig == SIGHUP)
            caster.ReloadBySignal();
        sd_notify(0, "STOPPING=1");
        StderrLine(LINE_INFO, "CorvaneNtripCaster: %s, stopping", strsignal(sig));
        caster.StopConsole();
        caster.StopMetrics();
        caster.UnpublishPorts();
    }
    // The crash routine lets go of the caster before it goes.
    InstallCrashRoutine(home + "/CorvaneNtripCaster.dmp", nullptr);
    return rc;
}

} // namespace

int main(int argc, char** argv) {
    Options o;
    if (int rc = ParseOptions(argc, argv, &o); rc >= 0) return rc;
    const std::string& home = o.m_strHome;
    if (mkdir(home.c_str(), 0755) != 0 && errno != EEXIST) {
        StderrLine(LINE_ERR, "CorvaneNtripCaster: cannot create home directory %s: %s", home.c_str(),
                   strerror(errno));
        return 1;
    }
    if (o.m_bSetPassword) return SetConsolePassword(home);

    // SIGTERM and SIGINT (stop) and SIGHUP (reload) are taken by sigwait in Serve; every thread
    // started from here inherits the mask. A closed peer must not kill the process.
    sigset_t waitedSignals;
    sigemptyset(&waitedSignals);
    sigaddset(&waitedSignals, SIGTERM);
    sigaddset(&waitedSignals, SIGINT);
    sigaddset(&waitedSignals, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &waitedSignals, nullptr);
    signal(SIGPIPE, SIG_IGN);

    // The default soft limit (often 1024) would stop all service at a thousand connections; the
    // engine keeps a reserve below whatever limit is in force (it logs both figures at Start).
    long hardLimit = 0;
    long softLimit = RaiseDescriptorLimit(&hardLimit);
    StderrLine(LINE_INFO, "CorvaneNtripCaster: descriptor limit %ld (hard limit %ld)", softLimit, hardLimit);

    int lock = AcquireInstanceLock(home);
    if (lock < 0) {
        StderrLine(LINE_ERR, "CorvaneNtripCaster: cannot open the instance lock in %s", home.c_str());
        return 1;
    }
    if (lock == 0) {
        StderrLine(LINE_ERR, "Failed to start because another CorvaneNtripCaster is running!");
        return 1;
    }
    // Whatever an earlier run published is stale from here on; the new ports follow the Start.
    RemoveBoundPorts(home);
    if (!CreateHeartbeat("/CorvaneNtripCaster")) {
        // The name is machine-wide: a semaphore left by a caster of another user cannot be
        // opened. The heartbeat only serves an optional watchdog, so the caster serves anyway.
        StderrLine(LINE_WARNING,
                   "Failed to create listen event (/dev/shm/sem.CorvaneNtripCaster: %s); running without "
                   "the watchdog heartbeat",
                   strerror(errno));
    }
    g_nRestarted.store(o.m_bRestarted ? 1 : 0);
    // The map offset applies inside the region only; without it every point of the box would
    // be offset (Korea, Mongolia and western Japan among them).
    BuildRegion();

    return Serve(o, waitedSignals);
}
