// The console's side of the dialogs: each action reads the page's fields, hands them to the
// dialog's logic in caster/gui (which checks them again, whatever the page checked) and returns
// what the dialog shows. Outside texts travel as JSON strings; the page puts them on screen as
// text only.
#include "CConsoleServer.h"

#include "ConsoleFiles.h"

#include "caster/base/CrtNumber.h"
#include "caster/base/Profile.h"
#include "caster/gui/CMainDlg.h"
#include "caster/relay/RemoteTableFetch.h"

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>

using json = nlohmann::json;

namespace {

// A count file larger than this is read only up to here.
constexpr size_t kMaxCountFileBytes = 16u << 20;

std::string Text(const json& body, const char* key) {
    auto it = body.find(key);
    return it != body.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::optional<std::string> OptText(const json& body, const char* key) {
    auto it = body.find(key);
    if (it == body.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

std::vector<std::string> TextList(const json& body, const char* key) {
    std::vector<std::string> out;
    auto it = body.find(key);
    if (it == body.end() || !it->is_array()) return out;
    for (const json& e : *it)
        if (e.is_string()) out.push_back(e.get<std::string>());
    return out;
}

json RowsJson(const std::vector<UserManageRow>& rows) {
    json out = json::array();
    for (const UserManageRow& r : rows)
        out.push_back(json::array({r.m_strIndex, r.m_strUserKey, r.m_strClientLimit, r.m_strExpiry,
                                   r.m_strMountLimit, r.m_strDesc}));
    return out;
}

RelayForm FormOf(const json& body) {
    RelayForm f;
    f.m_strHost = Text(body, "host");
    f.m_strPort = Text(body, "port");
    f.m_strUser = Text(body, "user");
    f.m_strPassword = Text(body, "password");
    f.m_strMount = Text(body, "mount");
    f.m_strRelayMount = Text(body, "relayMount");
    f.m_strLat = Text(body, "lat");
    f.m_strLng = Text(body, "lng");
    f.m_strHeight = Text(body, "height");
    f.m_strFrequency = Text(body, "frequency");
    auto it = body.find("auth");
    f.m_nAuth = it != body.end() && it->is_number_integer() && it->get<int>() == 1 ? 1 : 0;
    return f;
}

json FormJson(const RelayForm& f) {
    // The password is never sent back: the form shows it empty.
    return json{{"host", f.m_strHost},     {"port", f.m_strPort},
                {"user", f.m_strUser},     {"password", ""},
                {"mount", f.m_strMount},   {"relayMount", f.m_strRelayMount},
                {"lat", f.m_strLat},       {"lng", f.m_strLng},
                {"height", f.m_strHeight}, {"frequency", f.m_strFrequency},
                {"auth", f.m_nAuth}};
}

void ReplyJson(json& out, const RelayReply& r) {
    if (!r.m_strMessage.empty()) out["message"] = r.m_strMessage;
    if (!r.m_strConfirm.empty()) {
        out["confirm"] = r.m_strConfirm;
        out["caption"] = r.m_strCaption;
    }
    if (!r.m_strStartKey.empty()) out["startKey"] = r.m_strStartKey;
    out["clearForm"] = r.m_bClearForm;
}

json CallsJson(const std::vector<MapPageCall>& calls) {
    json out = json::array();
    for (const MapPageCall& c : calls)
        out.push_back(json{{"fn", c.m_strFunction}, {"args", c.m_arrArgs}});
    return out;
}

// "calls" for a page on a BD-09 map (the operator's own page), "wgsCalls" for a page that
// declares a WGS-84 map (the built-in page).
void DrawingJson(json& out, const MapDrawing& d) {
    out["calls"] = CallsJson(d.m_arrBd09);
    out["wgsCalls"] = CallsJson(d.m_arrWgs84);
}

// A tile address template that can stand in a page's security policy: http(s), a plain host
// (and port), and only characters of a URL path; {z}, {x} and {y} are filled in by the page.
// Its origin goes to *pOrigin.
bool TileTemplate(const std::string& url, std::string* pOrigin) {
    size_t scheme = url.starts_with("https://") ? 8 : url.starts_with("http://") ? 7 : 0;
    if (scheme == 0 || url.size() > 512) return false;
    size_t slash = url.find('/', scheme);
    if (slash == std::string::npos || slash == scheme) return false;
    for (size_t i = scheme; i < slash; ++i) {
        char c = url[i];
        if (!(isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == ':')) return false;
    }
    for (size_t i = slash; i < url.size(); ++i) {
        char c = url[i];
        if (!(isalnum(static_cast<unsigned char>(c)) ||
              std::string_view("/._-~{}=&?%").find(c) != std::string_view::npos))
            return false;
    }
    *pOrigin = url.substr(0, slash);
    return true;
}

} // namespace

std::string CConsoleServer::_MapTiles() const {
    CProfile profile;
    profile.Load(m_strHome + "/map.ini");
    std::string url = profile.Get("MAP", "TILES", "");
    std::string origin;
    return TileTemplate(url, &origin) ? url : std::string();
}

void CConsoleServer::_MapPage(httplib::Response& res) {
    // The map page is shown inside the console's own frame: it may be framed by the console.
    res.headers.erase("X-Frame-Options");
    res.headers.erase("Content-Security-Policy");
    res.set_header("X-Frame-Options", "SAMEORIGIN");
    const std::string operatorPage = m_strProgramDir + "BaiduNtripMarker.html";
    int fd = m_strProgramDir.empty() ? -1 : open(operatorPage.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    struct stat st {};
    if (fd >= 0 && fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size < (8 << 20)) {
        std::string data(size_t(st.st_size), '\0');
        ssize_t n = pread(fd, data.data(), data.size(), 0);
        close(fd);
        data.resize(n > 0 ? size_t(n) : 0);
        // The operator's page loads its map service from elsewhere; it may still only be framed
        // by the console.
        res.set_header("Content-Security-Policy", "frame-ancestors 'self'");
        res.set_content(data, "text/html; charset=utf-8");
        return;
    }
    if (fd >= 0) close(fd);
    std::string origin;
    std::string imgSrc = "img-src 'self' data:";
    if (TileTemplate(_MapTiles(), &origin)) imgSrc += " " + origin;
    res.set_header("Content-Security-Policy", "default-src 'self'; " + imgSrc + "; frame-ancestors 'self'");
    const console_files::EmbeddedFile* f = console_files::Find("NtripMarker.html");
    if (f) res.set_content(std::string(f->m_pData, f->m_nSize), "text/html; charset=utf-8");
}

void CConsoleServer::_RelayState(httplib::Response& res) {
    json rows = json::array();
    for (const RelayRow& r : m_dlg.RelayWindow().Rows())
        rows.push_back(std::vector<std::string>(r.begin(), r.end()));
    json j{{"columns", std::vector<std::string>(std::begin(kRelayColumns), std::end(kRelayColumns))},
           {"hidden", json::array({RC_INDEX, RC_PASSWORD})},
           {"keyColumn", RC_RELAY_MOUNT},
           {"statusColumn", RC_STATUS},
           {"rows", rows}};
    res.status = 200;
    res.set_content(j.dump(-1, ' ', false, json::error_handler_t::replace),
                    "application/json; charset=utf-8");
}

bool CConsoleServer::_DialogAction(const std::string& action, const json& body, json& out, int* status) {
    auto message = [&](const std::string& text) {
        if (!text.empty()) out["message"] = text;
    };
    // --- User Manage ---
    if (action == "userOpen") {
        UserManageOpen o = m_dlg.UserManage().Open();
        message(o.m_strMessage);
        out["index"] = o.m_strIndex;
        out["user"] = o.m_strUser;
        out["desc"] = o.m_strDesc;
        out["list"] = o.m_bList;
        out["columns"] =
            std::vector<std::string>(std::begin(kUserManageColumns), std::end(kUserManageColumns));
        out["rows"] = RowsJson(o.m_arrRows);
    } else if (action == "userGenerate") {
        UserManageForm f;
        f.m_strUser = Text(body, "user");
        f.m_strClientLimit = Text(body, "clientLimit");
        f.m_strMountLimit = Text(body, "mountLimit");
        f.m_strExpiry = Text(body, "expiry");
        f.m_bSuper = body.value("super", false);
        f.m_strDesc = Text(body, "desc");
        f.m_strBeginSeq = Text(body, "beginSeq");
        f.m_strTotal = Text(body, "total");
        auto pad = body.find("padding");
        f.m_nPadding = pad != body.end() && pad->is_number_integer() ? pad->get<int>() : -1;
        UserManageResult r = m_dlg.UserManage().Generate(f);
        message(r.m_strMessage);
        out["output"] = r.m_strOutput;
        out["index"] = r.m_strIndex;
        out["beginSeq"] = r.m_strBeginSeq;
        out["finished"] = r.m_bFinished;
        out["created"] = r.m_nCreated;
        if (r.m_bFinished) out["rows"] = RowsJson(r.m_arrRows);
    } else if (action == "userRow") {
        out["output"] = UserRowOutput(Text(body, "row"));
        // --- Relay Config ---
    } else if (action == "relayOpen") {
        m_dlg.RelayWindow().Refresh();
    } else if (action == "relayChoose") {
        auto form = m_dlg.RelayWindow().Choose(Text(body, "key"));
        if (form) out["form"] = FormJson(*form);
    } else if (action == "relayAdd" || action == "relayModify") {
        RelayForm f = FormOf(body);
        ReplyJson(out, action == "relayAdd" ? m_dlg.RelayWindow().Add(f) : m_dlg.RelayWindow().Modify(f));
    } else if (action == "relayDelete") {
        ReplyJson(out, m_dlg.RelayWindow().Delete(body.value("confirmed", false)));
    } else if (action == "relayStart") {
        message(m_dlg.RelayWindow().Start(OptText(body, "key")));
    } else if (action == "relayStop") {
        message(m_dlg.RelayWindow().Stop(OptText(body, "key")));
    } else if (action == "relayGetTable") {
        RelayForm f = FormOf(body);
        // Only what the table request carries is checked: it goes into the request as it is.
        for (const std::string* t : {&f.m_strHost, &f.m_strUser, &f.m_strPassword})
            if (t->find_first_of(std::string_view("\r\n\t\0", 4)) != std::string::npos) {
                message("Host, User and Password must not hold line breaks, tabs or NUL characters.");
                return true;
            }
        RemoteTableResult r = FetchRemoteTable(f.m_strHost, CrtToInt32(f.m_strPort), f.m_strUser,
                                               m_dlg.RelayWindow().PasswordFor(f));
        message(r.strMessage);
        out["connected"] = r.bConnected;
        out["mounts"] = r.arrMounts;
    } else if (action == "wbOpen") {
        // The user list: every account with an index, inserted at the top in key order (so
        // shown last key first); the remembered lists likewise.
        json users = json::array();
        {
            auto hold = m_dlg.Service().ReadLock();
            for (const auto& [key, r] : m_dlg.Service().Accounts().Table())
                if (!r.m_strIndex.empty()) users.insert(users.begin(), r.m_strUser + "@" + r.m_strKey);
        }
        std::string white, black;
        m_dlg.RelayWindow().RememberedLists(&white, &black);
        auto reversed = [](std::vector<std::string> v) {
            std::reverse(v.begin(), v.end());
            return v;
        };
        out["users"] = users;
        out["white"] = reversed(SplitRelayList(white));
        out["black"] = reversed(SplitRelayList(black));
    } else if (action == "wbOk") {
        const std::string text =
            m_dlg.RelayWindow().SetLists(TextList(body, "white"), TextList(body, "black"));
        message(text);
        out["accepted"] = text.empty();
        // --- Base Map ---
    } else if (action == "mapCurrentBase") {
        DrawingJson(out, m_dlg.ViewMap().CurrentBase(m_dlg.Server()));
    } else if (action == "mapShowCircle") {
        DrawingJson(out, m_dlg.ViewMap().ShowCircle());
    } else if (action == "mapCountFile") {
        const std::string name = Text(body, "name");
        if (!PlainFileName(name)) {
            message(kMsgCountFileOpen);
            return true;
        }
        // Only a regular file directly in the count folder, never through a link.
        int fd = open((m_strHome + "/count/" + name).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
        struct stat st {};
        if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
            if (fd >= 0) close(fd);
            message(kMsgCountFileOpen);
            return true;
        }
        std::string data(std::min<size_t>(size_t(st.st_size), kMaxCountFileBytes), '\0');
        ssize_t n = pread(fd, data.data(), data.size(), 0);
        close(fd);
        data.resize(n > 0 ? size_t(n) : 0);
        DrawingJson(out, m_dlg.ViewMap().CountFile(data));
    } else {
        return false;
    }
    (void)status;
    return true;
}
