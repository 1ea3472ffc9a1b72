// The console's action requests against a real caster and its window: malformed and unknown
// actions, the access checks, and the reply shapes of window and dialog actions (a message box
// of the window carries its number, a dialog's message does not).
#include "caster/app/Caster.h"
#include "caster/console/CConsoleServer.h"
#include "caster/console/OperatorPassword.h"
#include "caster/engine/CCasterServer.h"
#include "caster/gui/CMainDlg.h"
#include "tests/support/LoopbackPeer.h"

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace {

using json = nlohmann::json;
using corvanetest::CPeer;
using corvanetest::WaitUntil;

constexpr const char* kPassword = "console-actions-password";

class ConsoleActionsTest : public ::testing::Test {
protected:
    // Each test gets a fresh home with an operator password, a caster whose console listens on an
    // ephemeral loopback port, and a logged-in session. The login carries the console header as
    // every action request does.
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
        // Keeps only the name=value part of Set-Cookie, because that is what a Cookie request
        // header sends back; the check below makes sure the cookie is the console's own.
        m_strCookie = cookie.substr(0, cookie.find(';'));
        ASSERT_EQ(m_strCookie.rfind(std::string(CONSOLE_COOKIE) + "=", 0), 0u) << cookie;
    }
    // Resets in dependence order: the client first, then the caster, then the window. Only after
    // that is the home deleted.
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
        // A missing reply, such as a connection or timeout failure, becomes status 0. No case
        // expects 0, so the comparison fails instead of dereferencing an empty result.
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
    // Bad requests all get 400 with one of two bodies. An unknown action name is told apart from a
    // malformed field, such as a text id, a negative seq or a select without a root.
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
        // Parsing with exceptions off turns a body that is not JSON into a discarded value. It
        // equals no expected object, so the case fails and shows the body.
        EXPECT_EQ(json::parse(body, nullptr, false), c.m_expected) << c.m_szName << ": " << body;
    }
    // A missing console header gives 403 and a missing session gives 401, each checked on its own
    // with the other one present.
    EXPECT_EQ(Action(json{{"action", "stop"}}.dump(), false).first, 403) << "without the console header";
    EXPECT_EQ(Action(json{{"action", "stop"}}.dump(), true, false).first, 401) << "without a session";
}

// The charts' route: read only, checked like every action, the health of every mountpoint, and
// the last hour of the one asked for.
TEST_F(ConsoleActionsTest, LiveSeriesGivesHealthAndTheLastHourOfAMountpoint) {
    // The engine has not started yet, so health is an empty array. Naming a mount adds series as
    // null when the mount is unknown, and a mount that is not text makes the request malformed.
    const struct {
        const char* m_szName;
        json m_body;
        int m_nStatus;
        json m_expected;
    } cases[] = {
        {"Nothing yet", json{{"action", "liveSeries"}}, 200, json{{"ok", true}, {"health", json::array()}}},
        {"Unknown mount", json{{"action", "liveSeries"}, {"mount", "NOPE"}}, 200,
         json{{"ok", true}, {"health", json::array()}, {"series", nullptr}}},
        {"Mount not text", json{{"action", "liveSeries"}, {"mount", 7}}, 400, json{{"error", "bad request"}}},
    };
    for (const auto& c : cases) {
        auto [status, body] = Action(c.m_body.dump());
        EXPECT_EQ(status, c.m_nStatus) << c.m_szName;
        EXPECT_EQ(json::parse(body, nullptr, false), c.m_expected) << c.m_szName << ": " << body;
    }
    const std::string ask = json{{"action", "liveSeries"}, {"mount", "LIVE@K1"}}.dump();
    EXPECT_EQ(Action(ask, false).first, 403) << "without the console header";
    EXPECT_EQ(Action(ask, true, false).first, 401) << "without a session";

    // A source uploads: its mountpoint gets a health mark and a series of one slot a second.
    std::ofstream(m_strHome + "/lic.dat") << "00001 alice K1 x 0 0 0 a\r\n";
    // Reads the accounts again so alice can upload with key K1. The source's /LIVE then shows up
    // as LIVE@K1, the mountpoint joined to its key.
    m_pCaster->ReloadUsers();
    m_pCaster->Server().m_supervision.m_nPassMs.store(200);
    m_pCaster->Server().m_strBindAddress = "127.0.0.1";
    // Port 0 lets the engine pick a free loopback port, which BoundPort reads back for the source.
    ASSERT_TRUE(m_pCaster->StartEngine(0));
    CPeer source(m_pCaster->Server().BoundPort());
    ASSERT_TRUE(source.Send("SOURCE alice@K1 /LIVE\r\nSource-Agent: NTRIP test\r\n\r\n"));
    ASSERT_EQ(source.ReadUntil("\r\n"), "ICY 200 OK\r\n");
    json reply;
    // Each poll sends 300 more bytes and asks again. It succeeds only once the series exists and
    // some second of bytesIn is above zero, so a series of only nulls or zeros does not count.
    ASSERT_TRUE(WaitUntil([&] {
        source.Send(std::string(300, 'x'));
        auto [status, body] = Action(ask);
        reply = json::parse(body, nullptr, false);
        if (status != 200 || !reply.contains("series") || reply["series"].is_null()) return false;
        for (const json& v : reply["series"]["bytesIn"])
            if (v.is_number() && v.get<int>() > 0) return true;
        return false;
    })) << reply.dump();
    ASSERT_EQ(reply["health"].size(), 1u) << reply.dump();
    const json& h = reply["health"][0];
    EXPECT_EQ(h["mount"], "LIVE@K1");
    EXPECT_EQ(h["online"], true);
    EXPECT_TRUE(h["ageMs"].is_number_unsigned());
    EXPECT_TRUE(h["errorRate"].is_number());
    EXPECT_TRUE(h["level"] == "green" || h["level"] == "amber" || h["level"] == "red") << h.dump();
    const json& series = reply["series"];
    EXPECT_EQ(series["mount"], "LIVE@K1");
    EXPECT_EQ(series["seconds"], 3600);
    // The series has one slot per second over 3600 seconds, oldest first. Slot 3599 is the newest
    // second, and slot 0 is an hour back, null because there was no sample then. Rovers stays 0
    // since only a source connected.
    ASSERT_EQ(series["bytesIn"].size(), 3600u);
    ASSERT_EQ(series["rovers"].size(), 3600u);
    EXPECT_TRUE(series["bytesIn"][3599].is_number()) << "the newest second holds a sample";
    EXPECT_EQ(series["rovers"][3599], 0);
    EXPECT_TRUE(series["bytesIn"][0].is_null()) << "an hour ago the source was not there";
    m_pCaster->StopEngine();
}

} // namespace
