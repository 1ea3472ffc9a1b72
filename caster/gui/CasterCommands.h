// What the main window asks of the caster it shows. The window owns no part of the caster: the
// program's composition root (caster/app/Caster.h) owns the engine, the NTRIP service and the
// console, and implements this for the window and the console.
//
// Threads: operator threads (the program's main, the console's request threads); the window
// serialises Start and Stop itself. Server() and Service() give the read access the window's
// lookups and dialogs need (tree selection, accounts, relay table); every change goes through
// the commands below.
#ifndef CORVANE_CASTER_GUI_CASTERCOMMANDS_H
#define CORVANE_CASTER_GUI_CASTERCOMMANDS_H

#include <string>

class CCasterServer;
class CNtripService;

class ICasterCommands {
public:
    virtual CCasterServer& Server() = 0;
    virtual CNtripService& Service() = 0;
    // The home directory (profile, count folder, log folder, caster.ini).
    virtual const std::string& Home() const = 0;

    // Binds port (0: any free port) and starts serving; false (said on standard error) when the
    // port is outside 0..65535 or the engine cannot start.
    virtual bool StartEngine(int port) = 0;
    virtual void StopEngine() = 0;
    // The account table (with the disable list) is read again; live counts follow the
    // connections, none is dropped.
    virtual void ReloadUsers() = 0;
    // caster.ini is read again.
    virtual void ReloadIni() = 0;
    // The next supervision pass flushes the statistics.
    virtual void FlushStatisticsSoon() = 0;
    // Appends key to the disable list; false when the file cannot be written.
    virtual bool DisableAccount(const std::string& key) = 0;
    // Whether a watchdog runs (Exit is refused then), and the program's end after Exit.
    virtual bool WatchdogRunning() = 0;
    virtual void Exit() = 0;

protected:
    ~ICasterCommands() = default;
};

#endif
