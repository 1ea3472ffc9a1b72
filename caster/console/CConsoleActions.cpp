// The main window's actions and the table of every action's route.
#include "ConsoleActions.h"

#include "ConsoleText.h"

#include "caster/base/CrtNumber.h"
#include "caster/gui/CMainDlg.h"
#include "caster/gui/CasterCommands.h"
#include "caster/ntrip/CNtripService.h"

#include <cstring>

using json = nlohmann::json;

// Gives empty text both when key is absent and when its value is not a JSON string; BodyOptText
// keeps those cases apart from an empty string.
std::string BodyText(const json& body, const char* key) {
    auto it = body.find(key);
    return it != body.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::optional<std::string> BodyOptText(const json& body, const char* key) {
    auto it = body.find(key);
    if (it == body.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

namespace {

void Browse(ConsoleActionReply& reply, const MainDlgBrowse& b) {
    reply.Message(b.m_strMessage);
    // The url field is set only when the dialog gave one, so a reply with just a message carries
    // no url.
    if (!b.m_strUrl.empty()) reply.m_out["url"] = b.m_strUrl;
}

void Start(ConsoleActionContext& ctx, const json& body, ConsoleActionReply& reply) {
    // A port sent as a string is applied before starting, so the window starts on it; without one
    // the window's current port is used.
    if (auto port = BodyOptText(body, "port")) ctx.m_dlg.SetPort(CrtToInt32(*port));
    if (!ctx.m_dlg.OnStart()) reply.Message(console_text::kFailedToStart);
}

void Stop(ConsoleActionContext& ctx, const json&, ConsoleActionReply&) {
    ctx.m_dlg.OnStop();
}

void Select(ConsoleActionContext& ctx, const json& body, ConsoleActionReply& reply) {
    auto root = BodyOptText(body, "root");
    // A missing or non-string root is a bad request; child is optional and passed on as it is.
    if (!root) return reply.BadRequest();
    ctx.m_dlg.SelectTreeItem(*root, BodyOptText(body, "child"));
}

void Check(ConsoleActionContext& ctx, const json& body, ConsoleActionReply& reply) {
    auto id = body.find("id");
    auto on = body.find("on");
    // Both fields must have the exact JSON type: "on": 1 or a quoted id is refused.
    if (id == body.end() || !id->is_number_integer() || on == body.end() || !on->is_boolean())
        return reply.BadRequest();
    ctx.m_dlg.OnCheckBox(id->get<int>(), on->get<bool>());
}

void DisableUser(ConsoleActionContext& ctx, const json& body, ConsoleActionReply& reply) {
    reply.Message(ctx.m_dlg.OnDisableUser(BodyOptText(body, "user")));
}

void AckMessage(ConsoleActionContext& ctx, const json& body, ConsoleActionReply& reply) {
    auto seq = body.find("seq");
    // nlohmann::json parses a non-negative integer as unsigned, so a negative or fractional seq is
    // refused.
    if (seq == body.end() || !seq->is_number_unsigned()) return reply.BadRequest();
    ctx.m_dlg.AcknowledgeMessage(seq->get<uint64_t>());
}

void ReloadUser(ConsoleActionContext& ctx, const json&, ConsoleActionReply&) {
    ctx.m_dlg.OnReloadUser();
}

void ReloadIni(ConsoleActionContext& ctx, const json&, ConsoleActionReply&) {
    ctx.m_dlg.OnReloadIni();
}

void StatisticsNow(ConsoleActionContext& ctx, const json&, ConsoleActionReply&) {
    ctx.m_dlg.OnStatisticsNow();
}

void WebBrowserConnection(ConsoleActionContext& ctx, const json&, ConsoleActionReply& reply) {
    Browse(reply, ctx.m_dlg.OnWebBrowserConnection());
}

void WebBrowserUser(ConsoleActionContext& ctx, const json& body, ConsoleActionReply& reply) {
    Browse(reply, ctx.m_dlg.OnWebBrowserUser(BodyOptText(body, "user")));
}

// Unconfirmed: the watchdog's message, or the question the page asks. Confirmed: the window
// checks the watchdog again, stops and ends the program.
void Exit(ConsoleActionContext& ctx, const json& body, ConsoleActionReply& reply) {
    // The first request returns either the watchdog's message or the confirmation question, never
    // both; only a request with confirmed set goes on to close.
    if (!body.value("confirmed", false)) {
        std::string text = ctx.m_dlg.OnExitRequest();
        if (!text.empty())
            reply.Message(text);
        else
            reply.m_out["confirm"] = kMsgConfirmClose;
    } else if (!ctx.m_dlg.OnExitConfirmed()) {
        // A confirmed exit that the watchdog still blocks answers with this message and does not
        // close.
        reply.Message(kMsgQuitWatchdog);
    } else {
        reply.m_out["closing"] = true;
    }
}

json SlotArray(const std::vector<std::optional<uint32_t>>& slots) {
    json out = json::array();
    // An empty slot becomes null so positions stay aligned with seconds: slots 5, none, 7 give
    // [5,null,7].
    for (const auto& v : slots) out.push_back(v ? json(*v) : json(nullptr));
    return out;
}

// Read only: every mountpoint's health mark, and with "mount" the last hour of that
// mountpoint's bytes in per second and rovers, oldest second first (null: no sample).
void LiveSeries(ConsoleActionContext& ctx, const json& body, ConsoleActionReply& reply) {
    auto mountField = body.find("mount");
    // A mount of the wrong type is refused before any health is gathered; without mount only
    // health is returned.
    if (mountField != body.end() && !mountField->is_string()) return reply.BadRequest();
    const CLiveSeries& live = ctx.m_caster.Service().LiveSeries();
    json health = json::array();
    for (const LiveHealth& h : live.Health())
        health.push_back(json{{"mount", h.m_strMount},
                              {"online", h.m_bOnline},
                              {"ageMs", h.m_nLastBlockAgeMs},
                              {"errorRate", h.m_dErrorRate},
                              {"level", LiveHealthLevel(h)}});
    reply.m_out["health"] = std::move(health);
    if (mountField == body.end()) return;
    const std::string mount = mountField->get<std::string>();
    auto series = live.Series(mount);
    // An unknown mountpoint still gets the health list, with a null series rather than an error.
    if (!series) {
        reply.m_out["series"] = nullptr;
        return;
    }
    reply.m_out["series"] = json{{"mount", mount},
                                 {"seconds", series->m_arrBytesIn.size()},
                                 {"bytesIn", SlotArray(series->m_arrBytesIn)},
                                 {"rovers", SlotArray(series->m_arrRovers)}};
}

namespace dlg = console_dialogs;

// Each route pairs the name the page sends with its handler and a flag that is true for the
// main-window actions listed first and false for liveSeries and every dialog action.
constexpr ConsoleActionRoute kRoutes[] = {
    // The main window.
    {"start", Start, true},
    {"stop", Stop, true},
    {"select", Select, true},
    {"check", Check, true},
    {"disableUser", DisableUser, true},
    {"ackMessage", AckMessage, true},
    {"reloadUser", ReloadUser, true},
    {"reloadIni", ReloadIni, true},
    {"statisticsNow", StatisticsNow, true},
    {"webBrowserConnection", WebBrowserConnection, true},
    {"webBrowserUser", WebBrowserUser, true},
    {"exit", Exit, true},
    {"liveSeries", LiveSeries, false},
    // User Manage.
    {"userOpen", dlg::UserOpen, false},
    {"userGenerate", dlg::UserGenerate, false},
    {"userRow", dlg::UserRow, false},
    // Relay Config and its White/Black List.
    {"relayOpen", dlg::RelayOpen, false},
    {"relayChoose", dlg::RelayChoose, false},
    {"relayAdd", dlg::RelayAdd, false},
    {"relayModify", dlg::RelayModify, false},
    {"relayDelete", dlg::RelayDelete, false},
    {"relayStart", dlg::RelayStart, false},
    {"relayStop", dlg::RelayStop, false},
    {"relayGetTable", dlg::RelayGetTable, false},
    {"wbOpen", dlg::WhiteBlackOpen, false},
    {"wbOk", dlg::WhiteBlackOk, false},
    // Base Map.
    {"mapCurrentBase", dlg::MapCurrentBase, false},
    {"mapShowCircle", dlg::MapShowCircle, false},
    {"mapCountFile", dlg::MapCountFile, false},
};

} // namespace

// A linear scan with exact, case-sensitive comparison; an unknown name gives null, and if a name
// were listed twice the first route would win.
const ConsoleActionRoute* FindConsoleAction(const std::string& name) {
    for (const ConsoleActionRoute& route : kRoutes)
        if (name == route.m_szName) return &route;
    return nullptr;
}
