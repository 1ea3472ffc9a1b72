// The operator console: an HTTP server of its own (cpp-httplib) that serves the main window as a
// web page and turns the page's requests into the window's operations (CMainDlg) through a
// table of action routes (ConsoleActions.h). The caster's composition root starts and stops it.
//
// Access: nothing but the login page, its script and the style sheet is served without a
// session. A session is a random token in a cookie (HttpOnly, SameSite=Strict) given for the
// operator password (OperatorPassword.h); failed logins are slowed down (CLoginThrottle): per
// address, except for a browser that has logged in before, which shows a device cookie of its
// own and is slowed down only by its own failures, so that others failing from the operator's
// address (every local user shares 127.0.0.1) cannot keep the operator out.
// Connections, their number and their time-outs: CConsoleHttpServer. Every action is a POST that must also carry the header
// "X-Corvane-Console: 1", which the page sets and a foreign page cannot send without the
// browser asking first; GET requests only read.
//
// Threads: Start and Stop on the program's main thread; the requests on the server's own pool
// (a few threads), which act as operator threads of CMainDlg. The console holds no lock of its
// own while it calls into the window (its session and throttle tables are locked only inside
// their calls), so it takes no engine lock while holding a window lock, and no request waits for
// anything but the window's operator calls (Start, Stop, the tree selection).
#ifndef CORVANE_CASTER_CONSOLE_CCONSOLESERVER_H
#define CORVANE_CASTER_CONSOLE_CCONSOLESERVER_H

#include "ConsoleAuth.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

class CMainDlg;
class ICasterCommands;
class CConsoleHttpServer;
namespace httplib {
struct Request;
struct Response;
} // namespace httplib

// Where the console listens: loopback by default.
inline constexpr const char* CONSOLE_DEFAULT_ADDRESS = "127.0.0.1";
inline constexpr int CONSOLE_DEFAULT_PORT = 2180;

// The header every action must carry.
inline constexpr const char* CONSOLE_ACTION_HEADER = "X-Corvane-Console";
inline constexpr const char* CONSOLE_COOKIE = "corvane_console";
// The device cookie of a browser that has logged in (sent with logins only), and how long it
// stays known after its last login.
inline constexpr const char* CONSOLE_DEVICE_COOKIE = "corvane_device";
inline constexpr uint64_t DEVICE_IDLE_MS = 30ull * 24 * 3600 * 1000;

// A name that stands for one file directly inside a folder: no separators, no "." or "..",
// no hidden files, no control bytes.
bool PlainFileName(const std::string& name);

class CConsoleServer {
public:
    // The window of caster; the caster's home holds the password file, the count folder and the
    // log folder.
    CConsoleServer(CMainDlg& dlg, ICasterCommands& caster);
    ~CConsoleServer();
    CConsoleServer(const CConsoleServer&) = delete;
    CConsoleServer& operator=(const CConsoleServer&) = delete;

    // Binds address:port (0: any free port) and serves on a thread of its own. False with
    // *error when the address cannot be bound.
    bool Start(const std::string& address, int port, std::string* error);
    // Stops serving and joins the thread; requests under way finish first.
    void Stop();
    int BoundPort() const;

private:
    void _Routes();
    // Before any route: the security headers, the action header, and the session check.
    bool _PreRoute(const httplib::Request& req, httplib::Response& res);
    // True when the request carries a live session cookie.
    bool _LoggedIn(const httplib::Request& req);
    void _Login(const httplib::Request& req, httplib::Response& res);
    // POST /api/action: the request's envelope is parsed, its route's handler decides, and the
    // reply is sent.
    void _Action(const httplib::Request& req, httplib::Response& res);
    // The map page: BaiduNtripMarker.html from the program's folder when it is there, else the
    // console's own NtripMarker.html.
    void _MapPage(httplib::Response& res);
    // The map tile address template from map.ini in the home directory, or empty.
    std::string _MapTiles() const;
    void _RelayState(httplib::Response& res);
    void _State(httplib::Response& res);
    void _Folder(const httplib::Request& req, httplib::Response& res);
    void _File(const httplib::Request& req, httplib::Response& res);
    // The count folder or the log folder ("count", "log"), or empty for anything else.
    std::string _FolderPath(const std::string& which) const;

    CMainDlg& m_dlg;
    ICasterCommands& m_caster;
    std::string m_strHome;
    std::string m_strProgramDir; // the directory of the running executable
    std::unique_ptr<CConsoleHttpServer> m_pServer;
    CSessionTable m_sessions;
    CSessionTable m_devices; // browsers that have logged in
    CLoginThrottle m_throttle;
};

#endif
