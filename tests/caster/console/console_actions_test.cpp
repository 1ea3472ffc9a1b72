// The console's action requests against a real caster and its window: malformed and unknown
// actions, the access checks, and the reply shapes of window and dialog actions (a message box
// of the window carries its number, a dialog's message does not).
#include "caster/app/Caster.h"
#include "caster/console/CConsoleServer.h"
#include "caster/console/OperatorPassword.h"
#include "caster/gui/CMainDlg.h"

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace {

using json = nlohmann::json;

constexpr const char* kPassword = "console-actions-password";

class ConsoleActionsTest : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/corvane-console-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        m_strHome = tmpl;
        std::string error;
        ASSERT_TRUE(operator_password::Set(m_strHome, kPassword, &error)) << error;
        m_pDlg = std::make_unique<CMainDlg>();
        m_pCaster = std::make_unique<Caster>(m_strHome, *m_pDlg);
        m_pCaster->Service().SetWorkDir(m_strHome);
        ASSERT_TRUE(m_pCaster->StartConsole("127.0.0.1", 0, &error)) << error;
        m_pClient = std::make_unique<httplib::Client>("127.0.0.1", m_pCaster->ConsolePort());
        m_pClient->set_read_timeout(30, 0);
        auto res = m_pClient->Post("/api/login", {{CONSOLE_ACTION_HEADER, "1"}},
                                   json{{"password", kPassword}}.dump(), "application/json");
        ASSERT_TRUE(res);
        ASSERT_EQ(res->status, 200);
        const std::string cookie = res->get_header_value("Set-Cookie");
        m_strCookie = cookie.substr(0, cookie.find(';'));
        ASSERT_EQ(m_strCookie.rfind(std::string(CONSOLE_COOKIE) + "=", 0), 0u) << cookie;
    }
    void TearDown() override {
        m_pClient.reset();
        m_pCaster.reset();
        m_pDlg.reset();
        std::filesystem::remove_all(m_strHome);
    }
    // Status and body of an action request with the session and the console header.
    std::pair<int, std::string> Action(const std::string& body, bool header = true, bool session = true) {
        httplib::Headers headers;
        if (header) headers.emplace(CONSOLE_ACTION_HEADER, "1");
        if (session) headers.emplace("Cookie", m_strCookie);
        auto res = m_pClient->Post("/api/action", headers, body, "application/json");
        if (!res) return {0, "no reply"};
        return {res->status, res->body};
    }

    std::string m_strHome;
    std::string m_strCookie;
    std::unique_ptr<CMainDlg> m_pDlg;
    std::unique_ptr<Caster> m_pCaster; // destroyed before the window it notifies
    std::unique_ptr<httplib::Client> m_pClient;
};

TEST_F(ConsoleActionsTest, RequestsAreParsedRoutedAndAnsweredInTheirShapes) {
    const std::string breakMessage =
        "Host, User and Password must not hold line breaks, tabs or NUL characters.";
    const struct {
        const char* m_szName;
        std::string m_strBody;
        int m_nStatus;
        json m_expected;
    } cases[] = {
        {"NotJson", "action=start", 400, json{{"error", "bad request"}}},
        {"NoActionName", json{{"id", 1}}.dump(), 400, json{{"error", "bad request"}}},
        {"UnknownAction", json{{"action", "format"}}.dump(), 400, json{{"error", "unknown action"}}},
        {"SelectWithoutRoot", json{{"action", "select"}}.dump(), 400, json{{"error", "bad request"}}},
        {"CheckWithTextId", json{{"action", "check"}, {"id", "1004"}, {"on", true}}.dump(), 400,
         json{{"error", "bad request"}}},
        {"AckWithNegativeSeq", json{{"action", "ackMessage"}, {"seq", -1}}.dump(), 400,
         json{{"error", "bad request"}}},
        {"WindowMessageCarriesItsNumber", json{{"action", "disableUser"}}.dump(), 200,
         json{{"ok", true}, {"message", kMsgSelectItem}, {"messageSeq", 1}}},
        {"ExitAsksFirst", json{{"action", "exit"}}.dump(), 200,
         json{{"ok", true}, {"confirm", kMsgConfirmClose}}},
        {"DialogMessageCarriesNoNumber", json{{"action", "relayGetTable"}, {"host", "h\r\n"}}.dump(), 200,
         json{{"ok", true}, {"message", breakMessage}}},
        {"DialogOutput", json{{"action", "userRow"}, {"row", "x"}}.dump(), 200,
         json{{"ok", true}, {"output", UserRowOutput("x")}}},
    };
    for (const auto& c : cases) {
        auto [status, body] = Action(c.m_strBody);
        EXPECT_EQ(status, c.m_nStatus) << c.m_szName;
        EXPECT_EQ(json::parse(body, nullptr, false), c.m_expected) << c.m_szName << ": " << body;
    }
    EXPECT_EQ(Action(json{{"action", "stop"}}.dump(), false).first, 403) << "without the console header";
    EXPECT_EQ(Action(json{{"action", "stop"}}.dump(), true, false).first, 401) << "without a session";
}

} // namespace
