// Process-wide start-up pieces of the caster program: the single-instance lock, the heartbeat a
// watchdog waits on, the crash routine and the watchdog's launch.
#ifndef CORVANE_CASTER_APP_CASTERAPP_H
#define CORVANE_CASTER_APP_CASTERAPP_H

#include <string>

class Caster;

// Takes an exclusive lock on "CorvaneNtripCaster.lock" in the home directory, held until the
// process ends. 1 taken, 0 another caster holds it, -1 the file cannot be opened.
int AcquireInstanceLock(const std::string& homeDir);

// Opens (creating it when needed) the named semaphore the watchdog waits on and hands it to the
// supervision thread. name: e.g. "/CorvaneNtripCaster". false when it cannot be opened.
bool CreateHeartbeat(const std::string& name);

// Installs the crash routine for SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT and std::terminate:
// it writes a text report to dumpPath, signals the heartbeat once and stops signalling it,
// flushes the statistics of caster without locks, then lets the default action happen. Called
// again with null before the caster goes.
void InstallCrashRoutine(const std::string& dumpPath, Caster* caster);

// True when the watchdog holds its lock file in the home directory.
bool WatchdogRunning(const std::string& homeDir);

// Raises the soft limit of open descriptors to the hard limit, so that the caster can hold as
// many connections as the system allows it. Returns the soft limit in force afterwards (-1 when
// it cannot be read); *hard gets the hard limit.
long RaiseDescriptorLimit(long* hard);

// The ports the running caster bound, for whoever started it (scripts, tests; "--port 0" and
// "--console-port 0" let the kernel choose): the file "ports" in the home directory holds
// "ntrip=N" and, while the console runs, "console=M", one a line. It is replaced atomically
// after each Start and removed when the caster starts and when it ends, so it never names a
// port of an earlier run. console 0: the console is off. metrics: the metrics endpoint's port
// ("metrics=P"), 0 when it is off.
std::string BoundPortsPath(const std::string& homeDir);
std::string BoundPortsText(int ntrip, int console, int metrics = 0);
bool WriteBoundPorts(const std::string& homeDir, int ntrip, int console, int metrics = 0);
void RemoveBoundPorts(const std::string& homeDir);

// The program's own lines on standard error. Under systemd, where standard error is the
// journal's stream (JOURNAL_STREAM names its device and inode), every line starts with the
// journal's level prefix ("<3>" error ... "<6>" information), so that the journal files it at
// that priority. format: printf-style; a text of several lines gets the prefix on each.
enum : int { LINE_ERR = 3, LINE_WARNING = 4, LINE_NOTICE = 5, LINE_INFO = 6 };
void StderrLine(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));
// Whether standard error is the journal's stream; read once.
bool StderrIsJournal();

// Starts the executable "Quenby" in the program's own directory, detached; failures are ignored.
void LaunchWatchdog();

#endif
