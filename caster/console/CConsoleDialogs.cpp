// The console's side of the dialogs: each action's handler reads the page's fields, hands them
// to the dialog's logic in caster/gui (which checks them again, whatever the page checked) and returns
// what the dialog shows. Outside texts travel as JSON strings; the page puts them on screen as
// text only.
#include "CConsoleServer.h"

#include "ConsoleActions.h"
#include "ConsoleFiles.h"
#include "ConsoleText.h"

#include "caster/base/CrtNumber.h"
#include "caster/base/Profile.h"
#include "caster/gui/CMainDlg.h"
#include "caster/ntrip/CNtripService.h"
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
    f.m_strHost = BodyText(body, "host");
    f.m_strPort = BodyText(body, "port");
    f.m_strUser = BodyText(body, "user");
    f.m_strPassword = BodyText(body, "password");
    f.m_strMount = BodyText(body, "mount");
    f.m_strRelayMount = BodyText(body, "relayMount");
    f.m_strLat = BodyText(body, "lat");
    f.m_strLng = BodyText(body, "lng");
    f.m_strHeight = BodyText(body, "height");
    f.m_strFrequency = BodyText(body, "frequency");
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

namespace console_dialogs {

void UserOpen(ConsoleActionContext& ctx, const json&, ConsoleActionReply& reply) {
    UserManageOpen o = ctx.m_dlg.UserManage().Open();
    reply.Message(o.m_strMessage);
    json& out = reply.m_out;
    out["index"] = o.m_strIndex;
    out["user"] = o.m_strUser;
    out["desc"] = o.m_strDesc;
    out["list"] = o.m_bList;
    out["columns"] = std::vector<std::string>(std::begin(kUserManageColumns), std::end(kUserManageColumns));
    out["rows"] = RowsJson(o.m_arrRows);
}

void UserGenerate(ConsoleActionContext& ctx, const json& body, ConsoleActionReply& reply) {
    UserManageForm f;
    f.m_strUser = BodyText(body, "user");
    f.m_strClientLimit = BodyText(body, "clientLimit");
    f.m_strMountLimit = BodyText(body, "mountLimit");
    f.m_strExpiry = BodyText(body, "expiry");
    f.m_bSuper = body.value("super", false);
    f.m_strDesc = BodyText(body, "desc");
    f.m_strBeginSeq = BodyText(body, "beginSeq");
    f.m_strTotal = BodyText(body, "total");
    auto pad = body.find("padding");
    f.m_nPadding = pad != body.end() && pad->is_number_integer() ? pad->get<int>() : -1;
    UserManageResult r = ctx.m_dlg.UserManage().Generate(f);
    reply.Message(r.m_strMessage);
    json& out = reply.m_out;
    out["output"] = r.m_strOutput;
    out["index"] = r.m_strIndex;
    out["beginSeq"] = r.m_strBeginSeq;
    out["finished"] = r.m_bFinished;
    out["created"] = r.m_nCreated;
    if (r.m_bFinished) out["rows"] = RowsJson(r.m_arrRows);
}

void UserRow(ConsoleActionContext&, const json& body, ConsoleActionReply& reply) {
    reply.m_out["output"] = UserRowOutput(BodyText(body, "row"));
}

void RelayOpen(ConsoleActionContext& ctx, const json&, ConsoleActionReply&) {
    ctx.m_dlg.RelayWindow().Refresh();
}

void RelayChoose(ConsoleActionContext& ctx, const json& body, ConsoleActionReply& reply) {
    auto form = ctx.m_dlg.RelayWindow().Choose(BodyText(body, "key"));
    if (form) reply.m_out["form"] = FormJson(*form);
}

void RelayAdd(ConsoleActionContext& ctx, const json& body, ConsoleActionReply& reply) {
    ReplyJson(reply.m_out, ctx.m_dlg.RelayWindow().Add(FormOf(body)));
}

void RelayModify(ConsoleActionContext& ctx, const json& body, ConsoleActionReply& reply) {
    ReplyJson(reply.m_out, ctx.m_dlg.RelayWindow().Modify(FormOf(body)));
}

void RelayDelete(ConsoleActionContext& ctx, const json& body, ConsoleActionReply& reply) {
    ReplyJson(reply.m_out, ctx.m_dlg.RelayWindow().Delete(body.value("confirmed", false)));
}

void RelayStart(ConsoleActionContext& ctx, const json& body, ConsoleActionReply& reply) {
    reply.Message(ctx.m_dlg.RelayWindow().Start(BodyOptText(body, "key")));
}

void RelayStop(ConsoleActionContext& ctx, const json& body, ConsoleActionReply& reply) {
    reply.Message(ctx.m_dlg.RelayWindow().Stop(BodyOptText(body, "key")));
}

void RelayGetTable(ConsoleActionContext& ctx, const json& body, ConsoleActionReply& reply) {
    RelayForm f = FormOf(body);
    // Only what the table request carries is checked: it goes into the request as it is.
    for (const std::string* t : {&f.m_strHost, &f.m_strUser, &f.m_strPassword})
        if (t->find_first_of(std::string_view("\r\n\t\0", 4)) != std::string::npos)
            return reply.Message(console_text::kRelayTableFieldBreak);
    RemoteTableResult r = FetchRemoteTable(f.m_strHost, CrtToInt32(f.m_strPort), f.m_strUser,
                                           ctx.m_dlg.RelayWindow().PasswordFor(f));
    reply.Message(r.strMessage);
    reply.m_out["connected"] = r.bConnected;
    reply.m_out["mounts"] = r.arrMounts;
}

// The user list: every account with an index, inserted at the top in key order (so shown last
// key first); the remembered lists likewise.
void WhiteBlackOpen(ConsoleActionContext& ctx, const json&, ConsoleActionReply& reply) {
    json users = json::array();
    {
        CNtripService& service = ctx.m_caster.Service();
        auto hold = service.ReadLock();
        for (const auto& [key, r] : service.Accounts().Table())
            if (!r.m_strIndex.empty()) users.insert(users.begin(), r.m_strUser + "@" + r.m_strKey);
    }
    std::string white, black;
    ctx.m_dlg.RelayWindow().RememberedLists(&white, &black);
    auto reversed = [](std::vector<std::string> v) {
        std::reverse(v.begin(), v.end());
        return v;
    };
    reply.m_out["users"] = users;
    reply.m_out["white"] = reversed(SplitRelayList(white));
    reply.m_out["black"] = reversed(SplitRelayList(black));
}

void WhiteBlackOk(ConsoleActionContext& ctx, const json& body, ConsoleActionReply& reply) {
    const std::string text =
        ctx.m_dlg.RelayWindow().SetLists(TextList(body, "white"), TextList(body, "black"));
    reply.Message(text);
    reply.m_out["accepted"] = text.empty();
}

void MapCurrentBase(ConsoleActionContext& ctx, const json&, ConsoleActionReply& reply) {
    DrawingJson(reply.m_out, ctx.m_dlg.ViewMap().CurrentBase(ctx.m_caster.Server()));
}

void MapShowCircle(ConsoleActionContext& ctx, const json&, ConsoleActionReply& reply) {
    DrawingJson(reply.m_out, ctx.m_dlg.ViewMap().ShowCircle());
}

void MapCountFile(ConsoleActionContext& ctx, const json& body, ConsoleActionReply& reply) {
    const std::string name = BodyText(body, "name");
    if (!PlainFileName(name)) return reply.Message(kMsgCountFileOpen);
    // Only a regular file directly in the count folder, never through a link.
    int fd = open((ctx.m_strHome + "/count/" + name).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    struct stat st {};
    if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        if (fd >= 0) close(fd);
        return reply.Message(kMsgCountFileOpen);
    }
    std::string data(std::min<size_t>(size_t(st.st_size), kMaxCountFileBytes), '\0');
    ssize_t n = pread(fd, data.data(), data.size(), 0);
    close(fd);
    data.resize(n > 0 ? size_t(n) : 0);
    DrawingJson(reply.m_out, ctx.m_dlg.ViewMap().CountFile(data));
}

} // namespace console_dialogs
