// CorvaneNtripCaster: the NTRIP caster program. It runs in the foreground until SIGTERM or SIGINT
// (or Exit in the operator console), which stop it gracefully (engine stopped, statistics
// written).
//
//   CorvaneNtripCaster [--home DIR] [--port N] [--console-address ADDR] [--console-port N]
//                      [--no-console] [--metrics-port N] [restart-marker]
//   CorvaneNtripCaster [--home DIR] --set-console-password   (reads the password from stdin)
//   CorvaneNtripCaster --help | --version
//
// A plain word sets the restarted flag (a watchdog restarts the caster with one); a wrong option
// prints the usage and exits 2.
#include "caster/app/CasterApp.h"
#include "caster/console/CConsoleServer.h"
#include "caster/console/OperatorPassword.h"
#include "caster/exporter/CMetricsServer.h"
#include "caster/geo/MapOffset.h"
#include "caster/gui/CMainDlg.h"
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

void Usage(FILE* out) {
    fprintf(out,
            "usage: CorvaneNtripCaster [options] [restart-marker]\n"
            "  --home DIR              home directory (default /var/lib/corvane): caster.ini, count/, #log/\n"
            "  --port N                listening port, kept for the next start (default: the kept one, 2101;\n"
            "                          0: any free port, not kept)\n"
            "  --console-address ADDR  address of the operator console (default %s)\n"
            "  --console-port N        port of the operator console (default %d; 0: any free port)\n"
            "  --no-console            run without the operator console\n"
            "  --metrics-port N        port of the metrics endpoint instead of caster.ini's [METRICS] PORT\n"
            "                          (0: any free port)\n"
            "  --set-console-password  read the operator password from standard input (one line),\n"
            "                          keep its salted hash in the home directory, and exit\n"
            "  -h, --help              this text\n"
            "  -V, --version           the program's version\n"
            "Account, relay and statistics files are read from the working directory.\n",
            CONSOLE_DEFAULT_ADDRESS, CONSOLE_DEFAULT_PORT);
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
        fprintf(stderr, "CorvaneNtripCaster: no password on standard input\n");
        return 2;
    }
    if (!password.empty() && password.back() == '\r') password.pop_back();
    std::string error;
    if (!operator_password::Set(home, password, &error)) {
        fprintf(stderr, "CorvaneNtripCaster: console password not set: %s\n", error.c_str());
        return 1;
    }
    fprintf(stderr, "CorvaneNtripCaster: console password kept in %s\n", operator_password::PathIn(home).c_str());
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    std::string home = "/var/lib/corvane";
    int port = -1; // -1: the kept port
    std::string consoleAddress = CONSOLE_DEFAULT_ADDRESS;
    int consolePort = CONSOLE_DEFAULT_PORT;
    bool console = true;
    int metricsPort = -1; // -1: caster.ini's
    bool setPassword = false;
    bool restarted = false;

    enum { OPT_HOME = 1000, OPT_PORT, OPT_CONSOLE_ADDRESS, OPT_CONSOLE_PORT, OPT_NO_CONSOLE, OPT_METRICS_PORT, OPT_SET_PASSWORD, OPT_HELP,
           OPT_VERSION };
    static const option kOptions[] = {
        {"home", required_argument, nullptr, OPT_HOME},
        {"port", required_argument, nullptr, OPT_PORT},
        {"console-address", required_argument, nullptr, OPT_CONSOLE_ADDRESS},
        {"console-port", required_argument, nullptr, OPT_CONSOLE_PORT},
        {"no-console", no_argument, nullptr, OPT_NO_CONSOLE},
        {"metrics-port", required_argument, nullptr, OPT_METRICS_PORT},
        {"set-console-password", no_argument, nullptr, OPT_SET_PASSWORD},
        {"help", no_argument, nullptr, OPT_HELP},
        {"version", no_argument, nullptr, OPT_VERSION},
        {nullptr, 0, nullptr, 0},
    };
    // A wrong option is an error; a plain word (what a watchdog passes) is the restart marker.
    opterr = 0;
    int c;
    while ((c = getopt_long(argc, argv, "hV", kOptions, nullptr)) != -1) {
        switch (c) {
        case OPT_HOME:
            home = optarg;
            break;
        case OPT_PORT:
        case OPT_CONSOLE_PORT:
        case OPT_METRICS_PORT:
            if (!ParsePort(optarg, c == OPT_PORT ? &port : c == OPT_CONSOLE_PORT ? &consolePort : &metricsPort)) {
                fprintf(stderr, "CorvaneNtripCaster: bad port \"%s\"\n", optarg);
                return 2;
            }
            break;
        case OPT_CONSOLE_ADDRESS:
            consoleAddress = optarg;
            break;
        case OPT_NO_CONSOLE:
            console = false;
            break;
        case OPT_SET_PASSWORD:
            setPassword = true;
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
            fprintf(stderr, "CorvaneNtripCaster: bad option \"%s\"\n", argv[optind - 1]);
            Usage(stderr);
            return 2;
        }
    }
    if (optind < argc) restarted = true;

    while (home.size() > 1 && home.back() == '/')
        home.pop_back();
    if (mkdir(home.c_str(), 0755) != 0 && errno != EEXIST) {
        fprintf(stderr, "CorvaneNtripCaster: cannot create home directory %s: %s\n", home.c_str(),
                strerror(errno));
        return 1;
    }
    if (setPassword) return SetConsolePassword(home);

    // SIGTERM and SIGINT are taken by sigwait below; every thread started from here inherits
    // the mask. A closed peer must not kill the process.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    signal(SIGPIPE, SIG_IGN);

    // The default soft limit (often 1024) would stop all service at a thousand connections; the
    // engine keeps a reserve below whatever limit is in force (it logs both figures at Start).
    long hardLimit = 0;
    long softLimit = RaiseDescriptorLimit(&hardLimit);
    fprintf(stderr, "CorvaneNtripCaster: descriptor limit %ld (hard limit %ld)\n", softLimit, hardLimit);

    int lock = AcquireInstanceLock(home);
    if (lock < 0) {
        fprintf(stderr, "CorvaneNtripCaster: cannot open the instance lock in %s\n", home.c_str());
        return 1;
    }
    if (lock == 0) {
        fprintf(stderr, "Failed to start because another CorvaneNtripCaster is running!\n");
        return 1;
    }
    // Whatever an earlier run published is stale from here on; the new ports follow the Start.
    RemoveBoundPorts(home);
    if (!CreateHeartbeat("/CorvaneNtripCaster")) {
        // The name is machine-wide: a semaphore left by a caster of another user cannot be
        // opened. The heartbeat only serves an optional watchdog, so the caster serves anyway.
        fprintf(stderr, "Failed to create listen event (/dev/shm/sem.CorvaneNtripCaster: %s); running without "
                        "the watchdog heartbeat\n",
                strerror(errno));
    }
    g_nRestarted.store(restarted ? 1 : 0);
    // The map offset applies inside the region only; without it every point of the box would
    // be offset (Korea, Mongolia and western Japan among them).
    BuildRegion();

    int rc = 0;
    {
        CMainDlg dlg;
        dlg.m_fnWatchdogRunning = [home] { return WatchdogRunning(home); };
        // Exit from the console ends the program as a stop signal does.
        dlg.m_fnExit = [] { kill(getpid(), SIGTERM); };
        InstallCrashRoutine(home + "/CorvaneNtripCaster.dmp", &dlg);
        LaunchWatchdog();
        if (!dlg.OnInitDialog(home, port)) {
            rc = 1;
        } else {
            fprintf(stderr, "CorvaneNtripCaster listening on port %d\n", dlg.Server().BoundPort());
            std::unique_ptr<CConsoleServer> server;
            // A Start from the console (after a Stop) may bind another port: publish it again.
            std::atomic<int> consoleBound{0};
            std::atomic<int> metricsBound{0};
            dlg.m_fnStarted = [&] {
                WriteBoundPorts(home, dlg.Server().BoundPort(), consoleBound.load(), metricsBound.load());
            };
            // The metrics endpoint is independent of the console; it reads the engine and the
            // service, which live as long as dlg.
            std::unique_ptr<CMetricsServer> metrics;
            MetricsConfig metricsConfig = ReadMetricsConfig(home);
            if (metricsPort >= 0) metricsConfig.m_nPort = metricsPort == 0 ? MetricsConfig::ANY_PORT : metricsPort;
            if (metricsConfig.m_nPort != 0) {
                metrics = std::make_unique<CMetricsServer>(dlg.Server(), dlg.Service());
                std::string error;
                if (metrics->Start(metricsConfig, &error)) {
                    metricsBound.store(metrics->BoundPort());
                    const std::string& a = metricsConfig.m_strAddress;
                    fprintf(stderr, "Metrics endpoint: http://%s:%d/metrics%s\n",
                            (a.find(':') != std::string::npos ? "[" + a + "]" : a).c_str(), metrics->BoundPort(),
                            metricsConfig.m_strToken.empty() ? "" : " (bearer token required)");
                } else {
                    fprintf(stderr, "Metrics endpoint off: %s\n", error.c_str());
                    metrics.reset();
                }
            }
            if (!console) {
                fprintf(stderr, "Operator console off (--no-console)\n");
            } else if (!operator_password::IsSet(home)) {
                fprintf(stderr,
                        "Operator console off: no console password is set. Set one with\n"
                        "  CorvaneNtripCaster --home %s --set-console-password   (reads it from standard input)\n"
                        "and start the caster again.\n",
                        home.c_str());
            } else {
                server = std::make_unique<CConsoleServer>(dlg, home);
                std::string error;
                if (server->Start(consoleAddress, consolePort, &error)) {
                    std::string host = consoleAddress.find(':') != std::string::npos ? "[" + consoleAddress + "]" : consoleAddress;
                    fprintf(stderr, "Operator console: http://%s:%d/\n", host.c_str(), server->BoundPort());
                    consoleBound.store(server->BoundPort());
                } else {
                    fprintf(stderr, "Operator console off: %s\n", error.c_str());
                    server.reset();
                }
            }
            // Whoever started the caster learns the ports it bound from one line on standard
            // output (flushed: a pipe is block-buffered) or from the file in the home.
            if (!WriteBoundPorts(home, dlg.Server().BoundPort(), consoleBound.load(), metricsBound.load()))
                fprintf(stderr, "CorvaneNtripCaster: cannot write %s: %s\n", BoundPortsPath(home).c_str(),
                        strerror(errno));
            std::string ports = BoundPortsText(dlg.Server().BoundPort(), consoleBound.load(), metricsBound.load());
            std::replace(ports.begin(), ports.end(), '\n', ' ');
            ports.pop_back();
            printf("CorvaneNtripCaster ports: %s\n", ports.c_str());
            fflush(stdout);
            // Under systemd (Type=notify) the unit is ready once the port is open.
            sd_notifyf(0, "READY=1\nSTATUS=listening on port %d", dlg.Server().BoundPort());
            int sig = 0;
            sigwait(&stopSignals, &sig);
            sd_notify(0, "STOPPING=1");
            fprintf(stderr, "CorvaneNtripCaster: %s, stopping\n", strsignal(sig));
            if (server) server->Stop();
            if (metrics) metrics->Stop();
            dlg.m_fnStarted = nullptr;
            RemoveBoundPorts(home);
        }
        InstallCrashRoutine(home + "/CorvaneNtripCaster.dmp", nullptr);
    }
    return rc;
}
