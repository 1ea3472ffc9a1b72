/*
 * Serves the operator console over HTTP. The constructor registers every route on the owned
 * CConsoleHttpServer, and each request first passes _PreRoute, which adds the security headers,
 * demands the action header on every POST and checks the session cookie before any handler runs.
 * _Login trades the operator password for a session token, throttled per known device cookie or
 * else per remote address. The API routes then read one window snapshot, run a named action route
 * against the window, or read listings and file tails from the count and log folders under the
 * home directory.
 */
#include "CConsoleServer.h"

#include "ConsoleActions.h"
#include "ConsoleFiles.h"
#include "ConsoleText.h"
#include "OperatorPassword.h"

#include "caster/base/Clock.h"
#include "caster/base/CrtNumber.h"
#include "caster/gui/CMainDlg.h"
#include "caster/stats/FolderListing.h"

// After the engine's headers: httplib defines INVALID_SOCKET as a macro.
#include "ConsoleHttpServer.h"

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <vector>

using json = nlohmann::json;

namespace {

// A file served for reading is cut to its last this many bytes.
constexpr off_t kMaxFileBytes = 4 * 1024 * 1024;
// A folder listing names at most this many files, the newest.
constexpr size_t kMaxListedFiles = 5000;

// Every time handed to the session, device and throttle tables comes from here, so stored times
// and the "now" they are compared with share one source.
uint64_t NowMs() {
    return TickNow();
}

// Outside text (labels, log lines, file names) may hold any bytes: invalid UTF-8 is replaced,
// never an exception.
std::string Dump(const json& j) {
    // Compact output (indent -1) with non-ASCII kept as raw UTF-8 rather than escaped; the replace
    // handler substitutes invalid sequences instead of throwing.
    return j.dump(-1, ' ', false, json::error_handler_t::replace);
}

void SendJson(httplib::Response& res, const json& j, int status = 200) {
    res.status = status;
    res.set_content(Dump(j), "application/json; charset=utf-8");
}

// Every error body has the one shape {"error": text}, whatever the status.
void SendError(httplib::Response& res, int status, const std::string& text) {
    SendJson(res, json{{"error", text}}, status);
}

// False leaves res untouched when the name is not embedded; the route lambdas below ignore the
// result.
bool ServeEmbedded(httplib::Response& res, const char* name, const char* type) {
    const console_files::EmbeddedFile* f = console_files::Find(name);
    if (!f) return false;
    // The length is passed explicitly, so the embedded bytes need no terminator and may contain
    // NULs.
    res.set_content(std::string(f->m_pData, f->m_nSize), type);
    return true;
}

// Walks the "name=value" pairs of the Cookie header, split by ';' and optional spaces, and returns
// the value of the first pair whose name matches exactly; empty when none does. Example: "a=1;
// corvane_console=ab12" skips "a=1", steps past "; ", matches "corvane_console=" and returns
// "ab12".
std::string CookieToken(const httplib::Request& req, const char* cookie = CONSOLE_COOKIE) {
    const std::string cookies = req.get_header_value("Cookie");
    const std::string name = std::string(cookie) + "=";
    size_t pos = 0;
    while (pos < cookies.size()) {
        while (pos < cookies.size() && (cookies[pos] == ' ' || cookies[pos] == ';'))
            ++pos;
        size_t end = cookies.find(';', pos);
        if (end == std::string::npos) end = cookies.size();
        // The prefix compared includes '=', and pos always sits at a pair's start, so
        // "xcorvane_console=" or "corvane_console_x=" never match.
        if (cookies.compare(pos, name.size(), name) == 0) return cookies.substr(pos + name.size(), end - pos - name.size());
        pos = end;
    }
    return {};
}

} // namespace

// A leading '.' rejects ".", ".." and hidden names at once; bytes from 0x80 up pass, so UTF-8
// names are accepted. Example: "a/b" fails on '/', "log.txt" passes.
bool PlainFileName(const std::string& name) {
    if (name.empty() || name.size() > 255 || name[0] == '.') return false;
    for (unsigned char c : name)
        if (c == '/' || c == '\\' || c < 0x20 || c == 0x7f) return false;
    return true;
}

// The device table is given DEVICE_IDLE_MS (30 days); the session table keeps its own default.
CConsoleServer::CConsoleServer(CMainDlg& dlg, ICasterCommands& caster)
    : m_dlg(dlg), m_caster(caster), m_strHome(caster.Home()),
      m_pServer(std::make_unique<CConsoleHttpServer>()), m_devices(DEVICE_IDLE_MS) {
    char exe[4096];
    // readlink writes no terminator, hence the explicit length and the one byte kept spare; on
    // failure the program folder stays empty.
    ssize_t n = readlink("/proc/self/exe", exe, sizeof(exe) - 1);
    if (n > 0) {
        std::string path(exe, size_t(n));
        // Keeps the trailing slash: "/opt/caster/bin/caster" becomes "/opt/caster/bin/".
        m_strProgramDir = path.substr(0, path.rfind('/') + 1);
    }
    _Routes();
}

CConsoleServer::~CConsoleServer() {
    // Serving ends here, before the tables and window references the handlers use through this are
    // destroyed.
    Stop();
}

bool CConsoleServer::Start(const std::string& address, int port, std::string* error) {
    // Success only when Serve reports a positive value; anything else yields the CannotListen text
    // when the caller asked for it.
    if (m_pServer->Serve(address, port) > 0) return true;
    if (error) *error = console_text::CannotListen(address, port);
    return false;
}

void CConsoleServer::Stop() {
    m_pServer->EndServing();
}

int CConsoleServer::BoundPort() const {
    return m_pServer->BoundPort();
}

bool CConsoleServer::_LoggedIn(const httplib::Request& req) {
    // Touch refreshes the session's last use, so every authenticated request, state polling
    // included, keeps it alive; a missing cookie gives an empty token, which Touch rejects.
    return m_sessions.Touch(CookieToken(req), NowMs());
}

std::string CConsoleServer::_FolderPath(const std::string& which) const {
    // Only these two fixed names map to paths, so a query string never chooses a folder itself.
    if (which == "count") return m_strHome + "/count";
    if (which == "log") return m_strHome + "/#log/NTRIP";
    return {};
}

void CConsoleServer::_Routes() {
    CConsoleHttpServer& s = *m_pServer;
    // Requests are small; the connections, their number and their time-outs are bounded by
    // CConsoleHttpServer.
    s.set_payload_max_length(64 * 1024);
    // Every route marks its connection as served, so making room never cuts a running handler.
    auto get = [&s](const char* path, auto fn) { s.Get(path, CConsoleHttpServer::Served(std::move(fn))); };
    auto post = [&s](const char* path, auto fn) { s.Post(path, CConsoleHttpServer::Served(std::move(fn))); };
    // An exception escaping any handler becomes a 500 with the generic text, so no exception
    // detail reaches the client.
    s.set_exception_handler([](const httplib::Request&, httplib::Response& res, std::exception_ptr) {
        SendError(res, 500, console_text::kInternalError);
    });
    // Handled means _PreRoute already wrote the final response and no route runs.
    s.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
        return _PreRoute(req, res) ? httplib::Server::HandlerResponse::Handled
                                   : httplib::Server::HandlerResponse::Unhandled;
    });

    get("/login", [](const httplib::Request&, httplib::Response& res) {
        ServeEmbedded(res, "login.html", "text/html; charset=utf-8");
    });
    get("/login.js", [](const httplib::Request&, httplib::Response& res) {
        ServeEmbedded(res, "login.js", "text/javascript; charset=utf-8");
    });
    get("/console.css", [](const httplib::Request&, httplib::Response& res) {
        ServeEmbedded(res, "console.css", "text/css; charset=utf-8");
    });
    // One handler shared by "/" and "/index.html".
    auto index = [](const httplib::Request&, httplib::Response& res) {
        ServeEmbedded(res, "index.html", "text/html; charset=utf-8");
    };
    get("/", index);
    get("/index.html", index);
    get("/console.js", [](const httplib::Request&, httplib::Response& res) {
        ServeEmbedded(res, "console.js", "text/javascript; charset=utf-8");
    });
    get("/help", [](const httplib::Request&, httplib::Response& res) {
        ServeEmbedded(res, "readme.txt", "text/plain; charset=utf-8");
    });
    get("/api/state", [this](const httplib::Request&, httplib::Response& res) { _State(res); });
    get("/api/folder", [this](const httplib::Request& req, httplib::Response& res) { _Folder(req, res); });
    get("/api/file", [this](const httplib::Request& req, httplib::Response& res) { _File(req, res); });
    get("/api/relay", [this](const httplib::Request&, httplib::Response& res) { _RelayState(res); });
    get("/api/mapconfig", [this](const httplib::Request&, httplib::Response& res) {
        // The tile template may be empty when map.ini gives none.
        SendJson(res, json{{"tiles", _MapTiles()}});
    });
    get("/NtripMarker.html", [this](const httplib::Request&, httplib::Response& res) { _MapPage(res); });
    get("/ntripmarker.js", [](const httplib::Request&, httplib::Response& res) {
        ServeEmbedded(res, "ntripmarker.js", "text/javascript; charset=utf-8");
    });
    post("/api/login", [this](const httplib::Request& req, httplib::Response& res) { _Login(req, res); });
    post("/api/logout", [this](const httplib::Request& req, httplib::Response& res) {
        // Logout is not an open path, so only a live session reaches it; the cookie is then
        // overwritten empty with Max-Age=0 so the browser drops it.
        m_sessions.Remove(CookieToken(req));
        res.set_header("Set-Cookie", std::string(CONSOLE_COOKIE) + "=; Path=/; Max-Age=0; HttpOnly; SameSite=Strict");
        SendJson(res, json{{"ok", true}});
    });
    post("/api/action", [this](const httplib::Request& req, httplib::Response& res) { _Action(req, res); });
}

// Returns true when it has written the final response. The headers come first so refusals carry
// them too; the action header is checked before the session, so a POST without it is refused even
// for /api/login or a logged-in browser.
bool CConsoleServer::_PreRoute(const httplib::Request& req, httplib::Response& res) {
    // The page loads nothing from elsewhere and runs no inline script; no other site may frame
    // it, and nothing of it is cached.
    res.set_header("Content-Security-Policy",
                   "default-src 'self'; img-src 'self' data:; frame-ancestors 'none'; form-action 'self'");
    res.set_header("X-Frame-Options", "DENY");
    res.set_header("X-Content-Type-Options", "nosniff");
    res.set_header("Referrer-Policy", "no-referrer");
    res.set_header("Cache-Control", "no-store");
    if (req.method == "POST" && req.get_header_value(CONSOLE_ACTION_HEADER) != "1") {
        SendError(res, 403, console_text::kMissingHeader);
        return true;
    }
    // Matched exactly against the path, which holds no query string; everything else needs a
    // session.
    static const char* const kOpen[] = {"/login", "/login.js", "/console.css", "/api/login"};
    for (const char* open : kOpen)
        if (req.path == open) return false;
    if (_LoggedIn(req)) return false;
    // A browser opening the page is sent to the login page; any other request gets a 401 JSON body
    // its script can read.
    if (req.method == "GET" && (req.path == "/" || req.path == "/index.html")) {
        res.status = 303;
        res.set_header("Location", "/login");
        return true;
    }
    SendError(res, 401, console_text::kLoginRequired);
    return true;
}

void CConsoleServer::_Login(const httplib::Request& req, httplib::Response& res) {
    // A browser that has logged in before is throttled by its own failures; anyone else by the
    // address, which all local users share.
    std::string device = CookieToken(req, CONSOLE_DEVICE_COOKIE);
    // An unknown or expired device cookie is dropped, so an invented value gets no throttle key of
    // its own; a known one is refreshed here.
    if (!m_devices.Touch(device, NowMs())) device.clear();
    // The "device " prefix keeps device keys apart from plain addresses in the one throttle table.
    const std::string address = device.empty() ? req.remote_addr : "device " + device;
    uint64_t wait = m_throttle.WaitMs(address, NowMs());
    if (wait > 0) {
        // Milliseconds rounded up to whole seconds: a wait of 1500 gives (1500+999)/1000 = 2.
        res.set_header("Retry-After", std::to_string((wait + 999) / 1000));
        SendError(res, 429, console_text::TooManyLogins((wait + 999) / 1000));
        return;
    }
    // Without exceptions, bad JSON yields a discarded value that is no object, so the password
    // stays empty.
    json body = json::parse(req.body, nullptr, false);
    std::string password;
    if (body.is_object() && body.contains("password") && body["password"].is_string())
        password = body["password"].get<std::string>();
    if (!operator_password::Verify(m_strHome, password)) {
        // The failure is recorded before replying, so the next attempt from this key already
        // waits.
        m_throttle.Failed(address, NowMs());
        SendError(res, 401, console_text::kWrongPassword);
        return;
    }
    // Success forgets this key's failures entirely.
    m_throttle.Succeeded(address);
    std::string token = m_sessions.Create(NowMs());
    // Create returns empty when the random source fails.
    if (token.empty()) {
        SendError(res, 500, console_text::kNoSession);
        return;
    }
    res.set_header("Set-Cookie", std::string(CONSOLE_COOKIE) + "=" + token + "; Path=/; HttpOnly; SameSite=Strict");
    // A device already known keeps its cookie; a new one is issued only when none was valid.
    if (device.empty()) device = m_devices.Create(NowMs());
    if (!device.empty())
        res.set_header("Set-Cookie", std::string(CONSOLE_DEVICE_COOKIE) + "=" + device + "; Path=/api/login; Max-Age=" +
                                         std::to_string(DEVICE_IDLE_MS / 1000) + "; HttpOnly; SameSite=Strict");
    SendJson(res, json{{"ok", true}});
}

void CConsoleServer::_State(httplib::Response& res) {
    // One snapshot, so every part of the reply describes the same moment of the window.
    MainDlgState st = m_dlg.Snapshot();
    json tree = json::array();
    for (const MainDlgTreeItem& item : st.m_arrTree)
        tree.push_back(json{{"label", item.m_strLabel}, {"children", item.m_arrChildren}, {"expanded", item.m_bExpanded}});
    json info = json::array();
    for (const MainDlgConnectInfo& row : st.m_arrConnectInfo)
        info.push_back(std::vector<std::string>(row.begin(), row.end()));
    json users = json::array();
    // Counts are sent as strings, so each user row is an array of strings matching userColumns.
    for (const MainDlgUserRow& u : st.m_arrUsers)
        users.push_back(json::array({u.m_strUser, std::to_string(u.m_nClients), std::to_string(u.m_nSources),
                                     std::to_string(u.m_nMaxClients), std::to_string(u.m_nMaxSources)}));
    // Null when nothing is selected; child is null when only a root is.
    json selected = nullptr;
    if (!st.m_strSelectedRoot.empty())
        selected = json{{"root", st.m_strSelectedRoot},
                        {"child", st.m_strSelectedChild ? json(*st.m_strSelectedChild) : json(nullptr)}};
    json j{{"title", st.m_strTitle},
           {"localIp", st.m_strLocalIp},
           {"port", st.m_nPort},
           {"startEnabled", st.m_bStartEnabled},
           {"stopEnabled", st.m_bStopEnabled},
           {"logConsole", st.m_bLogConsole},
           {"detail", st.m_bDetail},
           {"openSourceTable", st.m_bOpenSourceTable},
           {"tree", tree},
           {"selected", selected},
           {"connectionSelected", st.m_bConnectionSelected},
           {"connectInfoColumns", std::vector<std::string>(std::begin(kConnectInfoColumns), std::end(kConnectInfoColumns))},
           {"connectInfo", info},
           {"userColumns", std::vector<std::string>(std::begin(kLoginUserColumns), std::end(kLoginUserColumns))},
           {"users", users},
           {"consoleColumn", kLogConsoleColumn},
           {"console", std::vector<std::string>(st.m_arrConsole.begin(), st.m_arrConsole.end())},
           {"message", st.m_strMessage},
           {"messageSeq", st.m_nMessageSeq},
           {"messageAcked", st.m_nMessageAcked},
           {"countDir", _FolderPath("count") + "/"},
           {"logDir", _FolderPath("log") + "/"}};
    SendJson(res, j);
}

void CConsoleServer::_Action(const httplib::Request& req, httplib::Response& res) {
    // Parse: the envelope and its route.
    json body = json::parse(req.body, nullptr, false);
    if (!body.is_object() || !body.contains("action") || !body["action"].is_string()) {
        SendError(res, 400, console_text::kBadRequest);
        return;
    }
    const ConsoleActionRoute* route = FindConsoleAction(body["action"].get<std::string>());
    if (!route) {
        SendError(res, 400, console_text::kUnknownAction);
        return;
    }
    // Decide.
    const uint64_t seqBefore = m_dlg.MessageSeq();
    ConsoleActionContext ctx{m_dlg, m_caster, m_strHome};
    ConsoleActionReply reply;
    route->m_fnHandler(ctx, body, reply);
    // Reply.
    if (reply.m_nStatus != 0) {
        SendError(res, reply.m_nStatus, console_text::kBadRequest);
        return;
    }
    if (route->m_bWindow && reply.m_out.contains("message")) {
        const uint64_t seq = m_dlg.MessageSeq();
        // The number is added only when the sequence moved during this handler.
        if (seq > seqBefore) reply.m_out["messageSeq"] = seq;
    }
    SendJson(res, reply.m_out);
}

void CConsoleServer::_Folder(const httplib::Request& req, httplib::Response& res) {
    const std::string which = req.get_param_value("which");
    const std::string dir = _FolderPath(which);
    if (dir.empty()) {
        SendError(res, 400, console_text::kUnknownFolder);
        return;
    }
    json files = json::array();
    // Names the file route would refuse are left out of the listing, and at most kMaxListedFiles
    // newest are returned.
    for (const ListedFile& f : ListNewestFiles(dir, kMaxListedFiles, PlainFileName))
        files.push_back(json{{"name", f.m_strName}, {"size", f.m_nSize}, {"mtime", f.m_nMtime}});
    SendJson(res, json{{"folder", dir + "/"}, {"files", files}});
}

void CConsoleServer::_File(const httplib::Request& req, httplib::Response& res) {
    const std::string dir = _FolderPath(req.get_param_value("which"));
    const std::string name = req.get_param_value("name");
    // Both the folder key and the file name are checked before any path is built.
    if (dir.empty() || !PlainFileName(name)) {
        SendError(res, 400, console_text::kBadFileName);
        return;
    }
    // Only a regular file directly in the folder, never through a link.
    int fd = open((dir + "/" + name).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    struct stat st {};
    if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        if (fd >= 0) close(fd);
        SendError(res, 404, console_text::kNoSuchFile);
        return;
    }
    // Only the tail is sent: a 10 MiB file reads from 6 MiB on, the last 4 MiB; a smaller file
    // reads from 0.
    off_t from = st.st_size > kMaxFileBytes ? st.st_size - kMaxFileBytes : 0;
    std::string data(size_t(st.st_size - from), '\0');
    // A single pread; a short read keeps only the bytes read, and an error (-1) leaves an empty
    // body.
    ssize_t n = pread(fd, data.data(), data.size(), from);
    close(fd);
    data.resize(n > 0 ? size_t(n) : 0);
    res.set_content(data, "text/plain; charset=utf-8");
}
