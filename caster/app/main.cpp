// CorvaneNtripCaster: the NTRIP caster program. It runs in the foreground until SIGTERM or SIGINT,
// which stop it gracefully (engine stopped, statistics written).
//
//   CorvaneNtripCaster [--home DIR] [--port N] [anything else]
//
// Any other argument sets the restarted flag (a watchdog restarts the caster with one).
#include "caster/gui/CMainDlg.h"
#include "caster/app/CasterApp.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

void Usage() {
    fprintf(stderr, "usage: CorvaneNtripCaster [--home DIR] [--port N] [restart-marker]\n"
                    "  --home DIR  home directory (default /var/lib/corvane): caster.ini, count/, #log/\n"
                    "  --port N    listening port, kept for the next start (default: the kept one, 2101)\n"
                    "Account, relay and statistics files are read from the working directory.\n");
}

} // namespace

int main(int argc, char** argv) {
    std::string home = "/var/lib/corvane";
    int port = 0;
    bool restarted = false;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if ((a == "--home" || a == "--port") && i + 1 < argc) {
            std::string v = argv[++i];
            if (a == "--home") {
                home = v;
            } else {
                char* end = nullptr;
                long p = strtol(v.c_str(), &end, 10);
                if (!end || *end || p < 0 || p > 65535) {
                    fprintf(stderr, "CorvaneNtripCaster: bad port \"%s\"\n", v.c_str());
                    return 2;
                }
                port = int(p);
            }
        } else if (a == "--help" || a == "-h") {
            Usage();
            return 0;
        } else {
            restarted = true;
        }
    }
    while (home.size() > 1 && home.back() == '/')
        home.pop_back();
    if (mkdir(home.c_str(), 0755) != 0 && errno != EEXIST) {
        fprintf(stderr, "CorvaneNtripCaster: cannot create home directory %s: %s\n", home.c_str(),
                strerror(errno));
        return 1;
    }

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
    if (!CreateHeartbeat("/CorvaneNtripCaster")) {
        fprintf(stderr, "Failed to create listen event\n");
        return 1;
    }
    g_nRestarted.store(restarted ? 1 : 0);

    int rc = 0;
    {
        CMainDlg dlg;
        InstallCrashRoutine(home + "/CorvaneNtripCaster.dmp", &dlg);
        LaunchWatchdog();
        if (!dlg.OnInitDialog(home, port)) {
            rc = 1;
        } else {
            fprintf(stderr, "CorvaneNtripCaster listening on port %d\n", dlg.Server().BoundPort());
            int sig = 0;
            sigwait(&stopSignals, &sig);
            fprintf(stderr, "CorvaneNtripCaster: %s, stopping\n", strsignal(sig));
        }
        InstallCrashRoutine(home + "/CorvaneNtripCaster.dmp", nullptr);
    }
    return rc;
}
