// The console's actions (POST /api/action, {"action": name, ...fields}): a table of routes from
// the action's name to its handler. The server parses the request's envelope and finds the
// route; the handler reads its fields, has the window (or its dialog) decide, and fills in the
// reply; the server then sends it. Handlers run on the console's request threads as operator
// threads of the window, and hold no lock of their own.
#ifndef CORVANE_CASTER_CONSOLE_CONSOLEACTIONS_H
#define CORVANE_CASTER_CONSOLE_CONSOLEACTIONS_H

#include <nlohmann/json.hpp>

#include <optional>
#include <string>

class CMainDlg;
class ICasterCommands;

// What the handlers act on.
struct ConsoleActionContext {
    CMainDlg& m_dlg;
    ICasterCommands& m_caster;
    const std::string& m_strHome;
};

// What a handler decided.
struct ConsoleActionReply {
    nlohmann::json m_out{{"ok", true}};
    // Non-zero: the request was malformed; the reply is this status with "bad request" instead.
    int m_nStatus = 0;

    // A message box: sets "message" unless text is empty.
    void Message(const std::string& text) {
        if (!text.empty()) m_out["message"] = text;
    }
    void BadRequest() { m_nStatus = 400; }
};

using ConsoleActionHandler = void (*)(ConsoleActionContext& ctx, const nlohmann::json& body,
                                      ConsoleActionReply& reply);

struct ConsoleActionRoute {
    const char* m_szName;
    ConsoleActionHandler m_fnHandler;
    // An action of the main window: a message box it raised carries its number ("messageSeq"),
    // so that the page, which also shows the pending box of the state it polls, shows it once.
    bool m_bWindow;
};

// The route of an action name, or null for an unknown action.
const ConsoleActionRoute* FindConsoleAction(const std::string& name);

// Field readers shared by the handlers: a string field, or empty / none when it is missing or
// not a string.
std::string BodyText(const nlohmann::json& body, const char* key);
std::optional<std::string> BodyOptText(const nlohmann::json& body, const char* key);

// The dialogs' handlers (CConsoleDialogs.cpp).
namespace console_dialogs {
void UserOpen(ConsoleActionContext& ctx, const nlohmann::json& body, ConsoleActionReply& reply);
void UserGenerate(ConsoleActionContext& ctx, const nlohmann::json& body, ConsoleActionReply& reply);
void UserRow(ConsoleActionContext& ctx, const nlohmann::json& body, ConsoleActionReply& reply);
void RelayOpen(ConsoleActionContext& ctx, const nlohmann::json& body, ConsoleActionReply& reply);
void RelayChoose(ConsoleActionContext& ctx, const nlohmann::json& body, ConsoleActionReply& reply);
void RelayAdd(ConsoleActionContext& ctx, const nlohmann::json& body, ConsoleActionReply& reply);
void RelayModify(ConsoleActionContext& ctx, const nlohmann::json& body, ConsoleActionReply& reply);
void RelayDelete(ConsoleActionContext& ctx, const nlohmann::json& body, ConsoleActionReply& reply);
void RelayStart(ConsoleActionContext& ctx, const nlohmann::json& body, ConsoleActionReply& reply);
void RelayStop(ConsoleActionContext& ctx, const nlohmann::json& body, ConsoleActionReply& reply);
void RelayGetTable(ConsoleActionContext& ctx, const nlohmann::json& body, ConsoleActionReply& reply);
void WhiteBlackOpen(ConsoleActionContext& ctx, const nlohmann::json& body, ConsoleActionReply& reply);
void WhiteBlackOk(ConsoleActionContext& ctx, const nlohmann::json& body, ConsoleActionReply& reply);
void MapCurrentBase(ConsoleActionContext& ctx, const nlohmann::json& body, ConsoleActionReply& reply);
void MapShowCircle(ConsoleActionContext& ctx, const nlohmann::json& body, ConsoleActionReply& reply);
void MapCountFile(ConsoleActionContext& ctx, const nlohmann::json& body, ConsoleActionReply& reply);
} // namespace console_dialogs

#endif
