// The main window's state: the notification handlers (tree, Login User rows, log console, detail
// refresh), the tree selection, the connection-deleted notification and the Start/Stop buttons.
#include "caster/gui/CMainDlg.h"

#include "caster/app/Caster.h"

#include "caster/engine/EngineTestAccess.h"

#include "caster/stream/StreamAnalyser.h"
#include "tests/support/CasterPorts.h"
#include "tests/support/LoopbackPeer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using Text = std::optional<std::string>;

using corvanetest::CPeer;
using corvanetest::WaitUntil;

struct Event {
    unsigned m_nMessage;
    int64_t m_wParam;
    Text m_text;
};

class MainDlgTest : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/corvane-gui-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        m_strDir = tmpl;
        Make();
    }
    void TearDown() override {
        m_pCaster.reset();
        m_pDlg.reset();
        std::filesystem::remove_all(m_strDir);
    }
    // A new window and the caster it shows, on the test's home.
    void Make() {
        m_pCaster.reset();
        m_pDlg = std::make_unique<CMainDlg>();
        m_pCaster = std::make_unique<Caster>(m_strDir, *m_pDlg);
        CCasterServer& s = m_pCaster->Server();
        m_pCaster->Service().SetWorkDir(m_strDir);
        s.m_strBindAddress = "127.0.0.1";
        s.m_nWorkerCount = 2;
        // Fake sources put into the mountpoint table are never silent for the supervision thread.
        s.m_supervision.m_nSuspendMs.store(3600 * 1000);
    }

    void Post(const std::vector<Event>& events) {
        for (const Event& e : events)
            m_pDlg->PostNotify(e.m_nMessage, e.m_wParam, e.m_text);
    }
    MainDlgState State() {
        m_pDlg->WaitIdle();
        return m_pDlg->Snapshot();
    }

    std::unique_ptr<CMainDlg> m_pDlg;
    std::unique_ptr<Caster> m_pCaster; // destroyed before the window it notifies
    std::string m_strDir;
};

// ---------------------------------------------------------------------------------------------
// Labels and the connection-list notification

TEST(MainDlgLabel, CutFormDropsTheLastParenthesisUnlessItIsFirst) {
    const std::pair<std::string, std::string> cases[] = {
        {"M@KEY12345(alice)", "M@KEY12345"},
        {"M(1)@KEY(alice)", "M(1)@KEY"},
        {"RELAY_M", "RELAY_M"},
        {"(alice)", "(alice)"},
        {"M@K(", "M@K"},
        {"", ""},
    };
    for (const auto& [label, cut] : cases)
        EXPECT_EQ(CMainDlg::CutLabel(label), cut) << label;
}

struct ListCase {
    const char* m_szName;
    std::vector<Event> m_events;
    // Expected tree: each root as "label" or "label[child,child]" ("+" marks an expanded root).
    std::vector<std::string> m_expected;
};

std::string Describe(const MainDlgTreeItem& item) {
    std::string s = item.m_strLabel;
    if (item.m_bExpanded) s += "+";
    if (item.m_arrChildren.empty()) return s;
    s += "[";
    for (size_t i = 0; i < item.m_arrChildren.size(); ++i)
        s += (i ? "," : "") + item.m_arrChildren[i];
    return s + "]";
}

const std::string kLong(300, 'x');

const ListCase kListCases[] = {
    {"BareKeyRemovesLabelWithUser",
     {{WM_CONNECTION_LIST, 1, "M@K(alice)"},
      {WM_CONNECTION_LIST, 1, "N@K(bob)"},
      {WM_CONNECTION_LIST, 2, "M@K"}},
     {"N@K(bob)"}},
    {"ClientFindsRootByKey",
     {{WM_CONNECTION_LIST, 1, "M@K(alice)"}, {WM_CONNECTION_LIST, 3, "M@K:127.0.0.1(5000)"}},
     {"M@K(alice)+[127.0.0.1(5000)]"}},
    {"ClientOfUnknownRootChangesNothing",
     {{WM_CONNECTION_LIST, 1, "M@K(alice)"}, {WM_CONNECTION_LIST, 3, "X@K:127.0.0.1(5000)"}},
     {"M@K(alice)"}},
    {"ClientKeyIsComparedExactly",
     {{WM_CONNECTION_LIST, 1, "M@K(alice)"},
      {WM_CONNECTION_LIST, 3, "m@k:127.0.0.1(1)"},
      {WM_CONNECTION_LIST, 3, "M@K(alice):127.0.0.1(2)"}},
     {"M@K(alice)"}},
    {"ClientTextSplitsAtFirstColon",
     {{WM_CONNECTION_LIST, 1, "RELAY_M"}, {WM_CONNECTION_LIST, 3, "RELAY_M:a:b"}},
     {"RELAY_M+[a:b]"}},
    {"ClientTextWithoutColonChangesNothing",
     {{WM_CONNECTION_LIST, 1, "M@K(alice)"}, {WM_CONNECTION_LIST, 3, "M@K"}},
     {"M@K(alice)"}},
    {"RemoveWithoutTextClearsEverything",
     {{WM_CONNECTION_LIST, 1, "M@K(a)"},
      {WM_CONNECTION_LIST, 3, "M@K:c(1)"},
      {WM_CONNECTION_LIST, 1, "RELAY_N"},
      {WM_CONNECTION_LIST, 2, std::nullopt}},
     {}},
    {"RemoveOfUnknownKeyChangesNothing",
     {{WM_CONNECTION_LIST, 1, "M@K(a)"}, {WM_CONNECTION_LIST, 2, "M@K(a)"}, {WM_CONNECTION_LIST, 2, "m@k"}},
     {"M@K(a)"}},
    {"RemoveTakesOnlyTheFirstMatchWithItsChildren",
     {{WM_CONNECTION_LIST, 1, "M@K(a)"},
      {WM_CONNECTION_LIST, 3, "M@K:c(1)"},
      {WM_CONNECTION_LIST, 1, "M@K(b)"},
      {WM_CONNECTION_LIST, 2, "M@K"}},
     {"M@K(b)"}},
    {"LabelStartingWithParenthesisIsItsOwnKey",
     {{WM_CONNECTION_LIST, 1, "(x)"}, {WM_CONNECTION_LIST, 3, "(x):c(1)"}, {WM_CONNECTION_LIST, 2, "(x)"}},
     {}},
    {"ClientRemovalDeletesEveryEqualChild",
     {{WM_CONNECTION_LIST, 1, "M@K(a)"},
      {WM_CONNECTION_LIST, 3, "M@K:c(1)"},
      {WM_CONNECTION_LIST, 3, "M@K:c(2)"},
      {WM_CONNECTION_LIST, 3, "M@K:c(1)"},
      {WM_CONNECTION_LIST, 4, "M@K:c(1)"},
      {WM_CONNECTION_LIST, 4, "X@K:c(2)"}},
     {"M@K(a)+[c(2)]"}},
    {"ClientsLeavingTogetherLeaveTheOthersInOrder",
     {{WM_CONNECTION_LIST, 1, "M@K(a)"},
      {WM_CONNECTION_LIST, 1, "N@K(b)"},
      {WM_CONNECTION_LIST, 1, "M@K(c)"},
      {WM_CONNECTION_LIST, 3, "M@K:c(1)"},
      {WM_CONNECTION_LIST, 3, "M@K:c(2)"},
      {WM_CONNECTION_LIST, 3, "N@K:d(1)"},
      {WM_CONNECTION_LIST, 3, "M@K:c(3)"},
      {WM_CONNECTION_LIST, 3, "M@K:c(2)"},
      {WM_CONNECTION_LIST, 3, "M@K:c(4)"},
      {WM_CONNECTION_LIST, 4, "M@K:c(2)"},
      {WM_CONNECTION_LIST, 4, "N@K:d(1)"},
      {WM_CONNECTION_LIST, 4, "M@K:c(4)"},
      {WM_CONNECTION_LIST, 4, "X@K:c(1)"},
      {WM_CONNECTION_LIST, 4, "M@K:c(9)"},
      {WM_CONNECTION_LIST, 4, "M@K"},
      {WM_CONNECTION_LIST, 3, "M@K:c(4)"}},
     {"M@K(a)+[c(1),c(3),c(4)]", "N@K(b)+", "M@K(c)"}},
    {"EventsWithoutTextAndUnknownEventsChangeNothing",
     {{WM_CONNECTION_LIST, 1, "M@K(a)"},
      {WM_CONNECTION_LIST, 1, std::nullopt},
      {WM_CONNECTION_LIST, 3, std::nullopt},
      {WM_CONNECTION_LIST, 4, std::nullopt},
      {WM_CONNECTION_LIST, 0, "M@K"},
      {WM_CONNECTION_LIST, 9, "M@K"},
      {0x470, 2, std::nullopt}},
     {"M@K(a)"}},
    {"LongTextIsCut", {{WM_CONNECTION_LIST, 1, kLong}}, {std::string(255, 'x')}},
};

TEST_F(MainDlgTest, ConnectionListHandler) {
    for (const ListCase& c : kListCases) {
        Post({{WM_CONNECTION_LIST, 2, std::nullopt}});
        Post(c.m_events);
        std::vector<std::string> got;
        for (const MainDlgTreeItem& item : State().m_arrTree)
            got.push_back(Describe(item));
        EXPECT_EQ(got, c.m_expected) << c.m_szName;
    }
}

// ---------------------------------------------------------------------------------------------
// Login User rows

struct UserCase {
    const char* m_szName;
    std::vector<Event> m_events;
    // "user clients sources maxClients maxSources", top row first.
    std::vector<std::string> m_expected;
};

const UserCase kUserCases[] = {
    {"NewRowHoldsCountAndMaximum", {{WM_ACCOUNT_MOUNTS, 2, "alice@K"}}, {"alice@K 0 2 0 2"}},
    {"LowerCountKeepsTheMaximum",
     {{WM_ACCOUNT_MOUNTS, 3, "alice@K"}, {WM_ACCOUNT_MOUNTS, 1, "alice@K"}},
     {"alice@K 0 1 0 3"}},
    {"HigherCountRaisesTheMaximum",
     {{WM_ACCOUNT_CLIENTS, 1, "alice@K"},
      {WM_ACCOUNT_CLIENTS, 0, "alice@K"},
      {WM_ACCOUNT_CLIENTS, 4, "alice@K"}},
     {"alice@K 4 0 4 0"}},
    {"ClientAndSourceCountsShareTheRow",
     {{WM_ACCOUNT_CLIENTS, 2, "alice@K"}, {WM_ACCOUNT_MOUNTS, 1, "alice@K"}},
     {"alice@K 2 1 2 1"}},
    {"NewIdentityGoesOnTopAndMatchIsExact",
     {{WM_ACCOUNT_CLIENTS, 1, "alice@K"},
      {WM_ACCOUNT_CLIENTS, 5, "Alice@K"},
      {WM_ACCOUNT_MOUNTS, 1, "VOLTHERN"}},
     {"VOLTHERN 0 1 0 1", "Alice@K 5 0 5 0", "alice@K 1 0 1 0"}},
    {"ClientCountWithoutTextEmptiesTheList",
     {{WM_ACCOUNT_CLIENTS, 1, "alice@K"},
      {WM_ACCOUNT_MOUNTS, 1, "bob@K"},
      {WM_ACCOUNT_CLIENTS, 0, std::nullopt}},
     {}},
    {"SourceCountWithoutTextEmptiesTheList",
     {{WM_ACCOUNT_CLIENTS, 1, "alice@K"},
      {WM_ACCOUNT_MOUNTS, 7, std::nullopt},
      {WM_ACCOUNT_MOUNTS, 1, "bob@K"}},
     {"bob@K 0 1 0 1"}},
};

TEST_F(MainDlgTest, AccountCountHandlers) {
    for (const UserCase& c : kUserCases) {
        Post({{WM_ACCOUNT_CLIENTS, 0, std::nullopt}});
        Post(c.m_events);
        std::vector<std::string> got;
        for (const MainDlgUserRow& r : State().m_arrUsers)
            got.push_back(r.m_strUser + " " + std::to_string(r.m_nClients) + " " +
                          std::to_string(r.m_nSources) + " " + std::to_string(r.m_nMaxClients) + " " +
                          std::to_string(r.m_nMaxSources));
        EXPECT_EQ(got, c.m_expected) << c.m_szName;
    }
}

// ---------------------------------------------------------------------------------------------
// Log console

TEST_F(MainDlgTest, LogConsoleKeepsAtMostOneThousandAndOneRows) {
    m_pDlg->PostNotify(WM_LOG_LINE, 0, "while off");
    EXPECT_TRUE(State().m_arrConsole.empty());

    m_pDlg->SetLogConsole(true);
    struct Step {
        int m_nLines;   // lines posted so far
        size_t m_nRows; // rows shown afterwards
    };
    const Step steps[] = {{1, 1}, {1000, 1000}, {1001, 1001}, {1002, 1}, {1003, 2}};
    int posted = 0;
    for (const Step& s : steps) {
        for (; posted < s.m_nLines; ++posted)
            m_pDlg->PostNotify(WM_LOG_LINE, 0, "line " + std::to_string(posted + 1));
        MainDlgState st = State();
        ASSERT_EQ(st.m_arrConsole.size(), s.m_nRows) << "after " << s.m_nLines << " lines";
        // The newest line is on top.
        EXPECT_TRUE(st.m_arrConsole.front().ends_with(" line " + std::to_string(s.m_nLines)));
    }
    static const std::regex shape(R"(\d{4}/\d\d/\d\d-\d\d:\d\d:\d\d line 1003)");
    EXPECT_TRUE(std::regex_match(State().m_arrConsole.front(), shape)) << State().m_arrConsole.front();

    m_pDlg->PostNotify(WM_LOG_LINE, 0, std::nullopt);
    m_pDlg->SetLogConsole(false);
    m_pDlg->PostNotify(WM_LOG_LINE, 0, "off again");
    EXPECT_EQ(State().m_arrConsole.size(), 2u);
}

// ---------------------------------------------------------------------------------------------
// Tree selection, detail refresh and connection deleted, over contexts put into the engine's
// tables by hand (the engine is not started).

class SelectionTest : public MainDlgTest {
protected:
    void SetUp() override {
        MainDlgTest::SetUp();
        // Local times in the Start Time column are checked in UTC.
        setenv("TZ", "UTC0", 1);
        tzset();
    }
    void TearDown() override {
        CEngineTestAccess::ClearMounts(m_pCaster->Server());
        MainDlgTest::TearDown();
        m_arrContexts.clear();
    }

    _PER_SOCKET_CONTEXT* NewContext(const std::string& mount) {
        auto ctx = std::make_unique<_PER_SOCKET_CONTEXT>();
        ctx->m_strMount = mount;
        ctx->m_tConnect = 1700000000; // 2023-11-14 22:13:20 UTC
        ctx->m_tLastActivity.store(CCasterServer::TickNow());
        m_arrContexts.push_back(std::move(ctx));
        return m_arrContexts.back().get();
    }
    // A source with an analyser, entered in the mountpoint table and the tree.
    _PER_SOCKET_CONTEXT* AddSource(const std::string& key, const std::string& user) {
        _PER_SOCKET_CONTEXT* src = NewContext(key);
        src->m_nKind.store(KIND_SOURCE);
        EnsureSession(*src).m_pAnalyser = std::make_unique<StreamAnalyser>();
        CEngineTestAccess::SetMount(m_pCaster->Server(), key, src);
        m_pDlg->PostNotify(WM_CONNECTION_LIST, LIST_SOURCE_ADDED, key + "(" + user + ")");
        return src;
    }
    _PER_SOCKET_CONTEXT* AddClient(_PER_SOCKET_CONTEXT* src, int port) {
        _PER_SOCKET_CONTEXT* cli = NewContext(src->m_strMount);
        cli->m_nKind.store(KIND_CLIENT);
        cli->m_nPeerPort = port;
        snprintf(cli->m_szPeerIp, sizeof(cli->m_szPeerIp), "127.0.0.1");
        {
            std::unique_lock<std::shared_mutex> g(src->m_lock);
            src->m_arrClients.push_back(cli);
        }
        m_pDlg->PostNotify(WM_CONNECTION_LIST, LIST_CLIENT_ADDED,
                           src->m_strMount + ":127.0.0.1(" + std::to_string(port) + ")");
        return cli;
    }
    MainDlgConnectInfo Refresh() {
        m_pDlg->PostNotify(WM_DETAIL_REFRESH, 0, std::nullopt);
        MainDlgState st = State();
        return st.m_arrConnectInfo.empty() ? MainDlgConnectInfo{} : st.m_arrConnectInfo[0];
    }

    std::vector<std::unique_ptr<_PER_SOCKET_CONTEXT>> m_arrContexts;
};

TEST_F(SelectionTest, SelectingItemsFindsTheirConnections) {
    _PER_SOCKET_CONTEXT* src = AddSource("M@K", "alice");
    _PER_SOCKET_CONTEXT* cli = AddClient(src, 5000);
    m_pDlg->WaitIdle();

    struct Case {
        const char* m_szName;
        std::string m_strRoot;
        Text m_child;
        _PER_SOCKET_CONTEXT* m_pExpected;
    };
    const Case cases[] = {
        {"Root", "M@K(alice)", std::nullopt, src},
        {"Child", "M@K(alice)", "127.0.0.1(5000)", cli},
        {"RootNotInTree", "M@K", std::nullopt, nullptr},
        {"ChildNotInTree", "M@K(alice)", "127.0.0.1(5001)", nullptr},
    };
    for (const Case& c : cases) {
        m_pDlg->SelectTreeItem(c.m_strRoot, c.m_child);
        EXPECT_EQ(m_pDlg->SelectedConnection(), c.m_pExpected) << c.m_szName;
        MainDlgState st = m_pDlg->Snapshot();
        EXPECT_EQ(st.m_bConnectionSelected, c.m_pExpected != nullptr) << c.m_szName;
        EXPECT_EQ(st.m_strSelectedRoot, c.m_pExpected ? c.m_strRoot : "") << c.m_szName;
    }

    // A root whose key has no source selects nothing and adds no table entry.
    m_pDlg->PostNotify(WM_CONNECTION_LIST, LIST_SOURCE_ADDED, "GONE@K(bob)");
    m_pDlg->WaitIdle();
    m_pDlg->SelectTreeItem("GONE@K(bob)", std::nullopt);
    EXPECT_EQ(m_pDlg->SelectedConnection(), nullptr);
    EXPECT_FALSE(CEngineTestAccess::HasMountEntry(m_pCaster->Server(), "GONE@K"));
}

// Removals that arrive together are handled as one; the selected item goes only with its client.
TEST_F(SelectionTest, ClientsLeavingTogetherTakeTheSelectionOnlyWithTheSelectedClient) {
    _PER_SOCKET_CONTEXT* src = AddSource("M@K", "alice");
    for (int port : {5000, 5001, 5002, 5003})
        AddClient(src, port);
    m_pDlg->WaitIdle();
    m_pDlg->SelectTreeItem("M@K(alice)", "127.0.0.1(5001)");
    for (int port : {5000, 5002})
        m_pDlg->PostNotify(WM_CONNECTION_LIST, LIST_CLIENT_REMOVED, "M@K:127.0.0.1(" + std::to_string(port) + ")");
    MainDlgState st = State();
    EXPECT_EQ(st.m_strSelectedRoot, "M@K(alice)");
    ASSERT_EQ(st.m_arrTree.size(), 1u);
    EXPECT_EQ(st.m_arrTree[0].m_arrChildren, (std::vector<std::string>{"127.0.0.1(5001)", "127.0.0.1(5003)"}));
    for (int port : {5003, 5001})
        m_pDlg->PostNotify(WM_CONNECTION_LIST, LIST_CLIENT_REMOVED, "M@K:127.0.0.1(" + std::to_string(port) + ")");
    st = State();
    EXPECT_EQ(st.m_strSelectedRoot, "");
    EXPECT_FALSE(st.m_strSelectedChild.has_value());
    EXPECT_TRUE(st.m_arrTree[0].m_arrChildren.empty());
}

TEST_F(SelectionTest, DetailRefreshFillsConnectInfoOfTheSelectedConnection) {
    _PER_SOCKET_CONTEXT* src = AddSource("M@K", "alice");
    _PER_SOCKET_CONTEXT* cli = AddClient(src, 5000);
    m_pDlg->WaitIdle();

    // Nothing selected: a refresh writes nothing.
    EXPECT_TRUE(m_pDlg->Snapshot().m_arrConnectInfo.empty());
    EXPECT_EQ(Refresh(), MainDlgConnectInfo{});

    // A source: analyser columns; its receive context counts the uploaded bytes.
    SessionOf(*src)->m_pAnalyser->SeedCounts(7, 3);
    src->m_pResumeRecvIo = new _PER_IO_CONTEXT;
    src->m_pResumeRecvIo.load()->m_nTotalBytes.store(2048 + 512);
    m_pDlg->SelectTreeItem("M@K(alice)", std::nullopt);
    EXPECT_TRUE(m_pDlg->Snapshot().m_arrConnectInfo.empty()); // filled by the next refresh
    EXPECT_EQ(Refresh(), (MainDlgConnectInfo{"23-11-14 22:13:20(+0000)[M@K]", "2.500", "", "-", "UNKNOWN",
                                             "-", "3/7", "0.0000000/0.0000000/0.0000"}));

    // A client: its own data type, last GGA and skipped sends; no receive context yet.
    cli->m_nDataType.store(StreamAnalyser::FORMAT_RTCM3);
    cli->m_pSendIo = new _PER_IO_CONTEXT;
    cli->m_pSendIo.load()->m_nTotalBytes.store(1536);
    cli->m_pSendIo.load()->m_nCounter.store(4);
    EnsureSession(*cli).m_strLastGga = "$GPGGA,1";
    m_pDlg->SelectTreeItem("M@K(alice)", "127.0.0.1(5000)");
    EXPECT_EQ(Refresh(), (MainDlgConnectInfo{"23-11-14 22:13:20(+0000)[M@K]", "", "1.500", "4", "RTCM3",
                                             "$GPGGA,1", "-", "-"}));
    // The row is overwritten, not appended.
    cli->m_nDataType.store(4);
    SessionOf(*cli)->m_strLastGga.clear();
    m_pDlg->PostNotify(WM_DETAIL_REFRESH, 0, std::nullopt);
    MainDlgState st = State();
    ASSERT_EQ(st.m_arrConnectInfo.size(), 1u);
    EXPECT_EQ(st.m_arrConnectInfo[0][CI_RTCM_TYPE], "OTHER");
    EXPECT_EQ(st.m_arrConnectInfo[0][CI_GGA_INFO], "");

    // Format codes outside 0..4 show as "UNKNOWN"; a client without send context shows no sends.
    _PER_SOCKET_CONTEXT* bare = AddClient(src, 5001);
    bare->m_nDataType.store(9);
    m_pDlg->WaitIdle();
    m_pDlg->SelectTreeItem("M@K(alice)", "127.0.0.1(5001)");
    EXPECT_EQ(Refresh(),
              (MainDlgConnectInfo{"23-11-14 22:13:20(+0000)[M@K]", "", "", "", "UNKNOWN", "", "-", "-"}));
}

TEST_F(SelectionTest, ConnectionDeletedClearsOnlyTheSelectedConnection) {
    _PER_SOCKET_CONTEXT* src = AddSource("M@K", "alice");
    _PER_SOCKET_CONTEXT* cli = AddClient(src, 5000);
    m_pDlg->WaitIdle();
    m_pDlg->SelectTreeItem("M@K(alice)", "127.0.0.1(5000)");
    m_pDlg->PostNotify(WM_DETAIL_REFRESH, 0, std::nullopt);
    m_pDlg->WaitIdle();

    m_pDlg->ConnectionDeleted(src);
    EXPECT_EQ(m_pDlg->SelectedConnection(), cli);
    m_pDlg->ConnectionDeleted(cli);
    EXPECT_EQ(m_pDlg->SelectedConnection(), nullptr);
    // The shown row stays; later refreshes find no connection and change nothing.
    EXPECT_EQ(Refresh()[CI_SKIP_SEND], "");
    EXPECT_EQ(m_pDlg->Snapshot().m_arrConnectInfo.size(), 1u);
}

// The engine posts notifications and reports deleted connections while it holds its locks: none
// of the window's entry points or handlers may wait for an engine lock.
TEST_F(SelectionTest, HandlersTakeNoEngineLock) {
    _PER_SOCKET_CONTEXT* src = AddSource("M@K", "alice");
    m_pDlg->WaitIdle();
    m_pDlg->SelectTreeItem("M@K(alice)", std::nullopt);
    m_pDlg->SetLogConsole(true);

    CEngineTestAccess::AllLocks locks(m_pCaster->Server(), src);
    auto done = std::async(std::launch::async, [&] {
        m_pDlg->PostNotify(WM_CONNECTION_LIST, LIST_CLIENT_ADDED, "M@K:127.0.0.1(1)");
        m_pDlg->PostNotify(WM_ACCOUNT_CLIENTS, 1, "alice@K");
        m_pDlg->PostNotify(WM_LOG_LINE, 0, "held");
        m_pDlg->PostNotify(WM_DETAIL_REFRESH, 0, std::nullopt);
        m_pDlg->WaitIdle();
        m_pDlg->ConnectionDeleted(src);
    });
    bool finished = done.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    locks.Release();
    done.wait();
    EXPECT_TRUE(finished);
    MainDlgState st = m_pDlg->Snapshot();
    EXPECT_EQ(st.m_arrConnectInfo.size(), 1u);
    EXPECT_EQ(st.m_arrConsole.size(), 1u);
    EXPECT_EQ(m_pDlg->SelectedConnection(), nullptr);
}

// Once ConnectionDeleted returns the engine frees the context: a detail refresh being handled at
// that moment must have finished reading it (the address sanitizer sees a late read).
TEST_F(SelectionTest, NoDetailRefreshReadsAReleasedConnection) {
    std::atomic<bool> stop{false};
    std::thread refresher([&] {
        while (!stop.load()) {
            m_pDlg->PostNotify(WM_DETAIL_REFRESH, 0, std::nullopt);
            m_pDlg->WaitIdle();
        }
    });
    for (int i = 0; i < 200; ++i) {
        auto ctx = std::make_unique<_PER_SOCKET_CONTEXT>();
        ctx->m_strMount = "M@K";
        ctx->m_tLastActivity.store(CCasterServer::TickNow());
        EnsureSession(*ctx).m_pAnalyser = std::make_unique<StreamAnalyser>();
        ctx->m_pResumeRecvIo = new _PER_IO_CONTEXT;
        CEngineTestAccess::SetMount(m_pCaster->Server(), "M@K", ctx.get());
        if (i == 0) {
            m_pDlg->PostNotify(WM_CONNECTION_LIST, LIST_SOURCE_ADDED, "M@K(alice)");
            m_pDlg->WaitIdle();
        }
        m_pDlg->SelectTreeItem("M@K(alice)", std::nullopt);
        ASSERT_EQ(m_pDlg->SelectedConnection(), ctx.get());
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        CEngineTestAccess::EraseMount(m_pCaster->Server(), "M@K");
        // As the engine releases a context: tell the window, then free it.
        m_pDlg->ConnectionDeleted(ctx.get());
        ctx.reset();
    }
    stop.store(true);
    refresher.join();
    m_pDlg->WaitIdle();
    EXPECT_EQ(m_pDlg->SelectedConnection(), nullptr);
}

// ---------------------------------------------------------------------------------------------
// Start and Stop

// A listening socket on a free loopback port, held by the test.
class CBusyPort {
public:
    CBusyPort() {
        m_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
        listen(m_fd, 4);
        socklen_t len = sizeof(a);
        getsockname(m_fd, reinterpret_cast<sockaddr*>(&a), &len);
        m_nPort = ntohs(a.sin_port);
    }
    ~CBusyPort() { close(m_fd); }
    int Port() const { return m_nPort; }

private:
    int m_fd = -1;
    int m_nPort = 0;
};

TEST_F(MainDlgTest, StartAndStopButtons) {
    MainDlgState st = m_pDlg->Snapshot();
    EXPECT_TRUE(st.m_bStartEnabled);
    EXPECT_FALSE(st.m_bStopEnabled);
    EXPECT_EQ(st.m_strTitle, "Corvane Ntrip Caster");

    // Failed starts leave the buttons as they were and say so.
    CBusyPort busy;
    for (int port : {busy.Port(), -1, 65536}) {
        m_pDlg->SetPort(port);
        EXPECT_FALSE(m_pDlg->OnStart()) << port;
        st = m_pDlg->Snapshot();
        EXPECT_EQ(st.m_strMessage, "Failed to Start!");
        EXPECT_TRUE(st.m_bStartEnabled);
        EXPECT_FALSE(st.m_bStopEnabled);
        EXPECT_FALSE(m_pCaster->Server().IsRunning());
    }
    EXPECT_EQ(m_pDlg->Snapshot().m_nMessageSeq, 3u);

    m_pDlg->SetPort(0);
    ASSERT_TRUE(m_pDlg->OnStart());
    st = m_pDlg->Snapshot();
    EXPECT_FALSE(st.m_bStartEnabled);
    EXPECT_TRUE(st.m_bStopEnabled);
    EXPECT_TRUE(m_pCaster->Server().IsRunning());
    // The button is disabled: a second press does nothing.
    EXPECT_TRUE(m_pDlg->OnStart());
    EXPECT_EQ(m_pDlg->Snapshot().m_nMessageSeq, 3u);

    m_pDlg->OnStop();
    st = m_pDlg->Snapshot();
    EXPECT_TRUE(st.m_bStartEnabled);
    EXPECT_FALSE(st.m_bStopEnabled);
    EXPECT_FALSE(m_pCaster->Server().IsRunning());
    m_pDlg->OnStop();
    EXPECT_TRUE(m_pDlg->Snapshot().m_bStartEnabled);

    ASSERT_TRUE(m_pDlg->OnStart());
    EXPECT_TRUE(m_pCaster->Server().IsRunning());
}

// ---------------------------------------------------------------------------------------------
// The window driven by the real engine and NTRIP service over loopback.

class LiveWindowTest : public MainDlgTest {
protected:
    void SetUp() override {
        MainDlgTest::SetUp();
        std::ofstream(m_strDir + "/lic.dat") << "00001 alice KEY12345 x 0 10 10 d\r\n";
        CCasterServer& s = m_pCaster->Server();
        s.m_timings.m_nGarbageMs = 1000;
        s.m_supervision.m_nRecycleMs.store(50);
        s.m_supervision.m_nPassMs.store(20);
        m_pDlg->SetLogConsole(true);
        m_pDlg->SetPort(0);
        ASSERT_TRUE(m_pDlg->OnStart());
        m_nPort = s.BoundPort();
    }
    // Waits until pred holds for the window's state.
    bool WaitState(const std::function<bool(const MainDlgState&)>& pred) {
        return WaitUntil([&] { return pred(m_pDlg->Snapshot()); }, 20000);
    }
    static const MainDlgUserRow* User(const MainDlgState& st, const std::string& user) {
        for (const MainDlgUserRow& r : st.m_arrUsers)
            if (r.m_strUser == user) return &r;
        return nullptr;
    }
    // Sends data from peer until the Connect Info row satisfies pred.
    bool RefreshUntil(CPeer& peer, const std::string& data,
                      const std::function<bool(const MainDlgConnectInfo&)>& pred) {
        return WaitUntil(
            [&] {
                peer.Send(data);
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
                MainDlgState st = m_pDlg->Snapshot();
                return !st.m_arrConnectInfo.empty() && pred(st.m_arrConnectInfo[0]);
            },
            20000);
    }

    int m_nPort = 0;
};

TEST_F(LiveWindowTest, SourceAndClientThroughTheWindow) {
    static const std::regex kb(R"(\d+\.\d{3})");
    const std::string root = "MP@KEY12345(alice)";

    CPeer src(m_nPort);
    ASSERT_TRUE(src.Send("SOURCE alice@KEY12345 /MP\r\nSource-Agent: NTRIP test\r\n\r\n"));
    ASSERT_EQ(src.Read(12), "ICY 200 OK\r\n");
    ASSERT_TRUE(WaitState([&](const MainDlgState& st) {
        const MainDlgUserRow* u = User(st, "alice@KEY12345");
        return st.m_arrTree.size() == 1 && st.m_arrTree[0].m_strLabel == root && u && u->m_nSources == 1;
    }));

    CPeer cli(m_nPort);
    ASSERT_TRUE(cli.Send(
        "GET /MP HTTP/1.0\r\nUser-Agent: NTRIP test\r\nAuthorization: Basic YWxpY2U6S0VZMTIzNDU=\r\n\r\n"));
    ASSERT_EQ(cli.Read(12), "ICY 200 OK\r\n");
    const std::string child = cli.Label();
    ASSERT_TRUE(WaitState([&](const MainDlgState& st) {
        const MainDlgUserRow* u = User(st, "alice@KEY12345");
        return st.m_arrTree.size() == 1 && st.m_arrTree[0].m_arrChildren == std::vector<std::string>{child} &&
               u && u->m_nClients == 1;
    }));

    // The source: the analyser's columns, refreshed by its own uploads.
    m_pDlg->SelectTreeItem(root, std::nullopt);
    ASSERT_NE(m_pDlg->SelectedConnection(), nullptr);
    ASSERT_TRUE(RefreshUntil(src, "stream bytes",
                             [](const MainDlgConnectInfo& r) { return r[CI_RECV_KB] != "0.000"; }));
    MainDlgConnectInfo row = m_pDlg->Snapshot().m_arrConnectInfo[0];
    EXPECT_TRUE(row[CI_START_TIME].ends_with("[MP@KEY12345]")) << row[CI_START_TIME];
    EXPECT_TRUE(std::regex_match(row[CI_RECV_KB], kb)) << row[CI_RECV_KB];
    EXPECT_EQ(row[CI_SKIP_SEND], "-");
    EXPECT_EQ(row[CI_RTCM_TYPE], "UNKNOWN");
    EXPECT_EQ(row[CI_GGA_INFO], "-");
    EXPECT_TRUE(std::regex_match(row[CI_ERR_VALID], std::regex(R"(\d+/\d+)"))) << row[CI_ERR_VALID];

    // The client: its position report and its send counters.
    m_pDlg->SelectTreeItem(root, child);
    ASSERT_NE(m_pDlg->SelectedConnection(), nullptr);
    EXPECT_TRUE(m_pDlg->Snapshot().m_arrConnectInfo.empty());
    const std::string gga = "$GPGGA,120000.00,3000.0000,N,12000.0000,E,1,08,1.0,10.0,M,0.0,M,,*00\r\n";
    ASSERT_TRUE(RefreshUntil(cli, gga, [&](const MainDlgConnectInfo& r) { return r[CI_GGA_INFO] == gga; }));
    ASSERT_TRUE(
        RefreshUntil(src, "more bytes", [](const MainDlgConnectInfo& r) { return !r[CI_SEND_KB].empty(); }));
    row = m_pDlg->Snapshot().m_arrConnectInfo[0];
    EXPECT_TRUE(std::regex_match(row[CI_SEND_KB], kb)) << row[CI_SEND_KB];
    EXPECT_EQ(row[CI_SKIP_SEND], "0");
    EXPECT_EQ(row[CI_ERR_VALID], "-");
    EXPECT_EQ(row[CI_POSITION], "-");

    // The client leaves: its item goes, the count drops below the maximum, and the engine tells
    // the window before it frees the selected context.
    cli.Close();
    ASSERT_TRUE(WaitState([&](const MainDlgState& st) {
        const MainDlgUserRow* u = User(st, "alice@KEY12345");
        return st.m_arrTree.size() == 1 && st.m_arrTree[0].m_arrChildren.empty() && u && u->m_nClients == 0 &&
               u->m_nMaxClients == 1;
    }));
    ASSERT_TRUE(WaitUntil([&] { return m_pDlg->SelectedConnection() == nullptr; }, 20000));
    EXPECT_FALSE(m_pDlg->Snapshot().m_bConnectionSelected);

    bool connected = false;
    for (const std::string& line : m_pDlg->Snapshot().m_arrConsole)
        connected = connected || line.ends_with(" NtripClient MP(alice) was connected.");
    EXPECT_TRUE(connected);

    // Stop empties the tree and the Login User list.
    m_pDlg->SelectTreeItem(root, std::nullopt);
    m_pDlg->OnStop();
    ASSERT_TRUE(
        WaitState([](const MainDlgState& st) { return st.m_arrTree.empty() && st.m_arrUsers.empty(); }));
    EXPECT_EQ(m_pDlg->SelectedConnection(), nullptr);
    EXPECT_TRUE(src.WaitClosed());
}

// Reload User between admissions and removals: the client admitted before the reload still
// holds its place afterwards, and its removal gives back only its own count.
TEST_F(LiveWindowTest, ReloadUserKeepsCountingConnectionsOnline) {
    std::ofstream(m_strDir + "/lic.dat") << "00001 alice KEY12345 x 0 1 10 d\r\n";
    m_pDlg->OnReloadUser();
    CPeer src(m_nPort);
    ASSERT_TRUE(src.Send("SOURCE alice@KEY12345 /MP\r\nSource-Agent: NTRIP test\r\n\r\n"));
    ASSERT_EQ(src.Read(12), "ICY 200 OK\r\n");
    const std::string request =
        "GET /MP HTTP/1.0\r\nUser-Agent: NTRIP test\r\nAuthorization: Basic YWxpY2U6S0VZMTIzNDU=\r\n\r\n";
    auto client = [&](CPeer& peer) {
        EXPECT_TRUE(peer.Send(request));
        return peer.ReadUntil("\r\n");
    };

    CPeer before(m_nPort);
    ASSERT_EQ(client(before), "ICY 200 OK\r\n");
    m_pDlg->OnReloadUser();
    CPeer refused(m_nPort);
    EXPECT_EQ(client(refused).rfind("HTTP/1.0 503", 0), 0u) << "the limit of 1 is held by the earlier client";
    EXPECT_TRUE(refused.WaitClosed());

    // Once the earlier client's removal is through, a new client takes the place.
    before.Close();
    std::unique_ptr<CPeer> after;
    ASSERT_TRUE(WaitUntil([&] {
        after = std::make_unique<CPeer>(m_nPort);
        return client(*after) == "ICY 200 OK\r\n";
    }));
    // The place is taken by the client admitted after the reload.
    m_pDlg->OnReloadUser();
    CPeer third(m_nPort);
    EXPECT_EQ(client(third).rfind("HTTP/1.0 503", 0), 0u);
}

TEST_F(MainDlgTest, ButtonsAnswerWithTheirMessageBoxes) {
    EXPECT_EQ(m_pDlg->OnDisableUser(std::nullopt), kMsgSelectItem);
    EXPECT_EQ(m_pDlg->Snapshot().m_strMessage, kMsgSelectItem);
    EXPECT_EQ(m_pDlg->OnDisableUser("bob@KEY00009"), kMsgDisableOk);
    EXPECT_EQ(m_pDlg->OnDisableUser("VOLTHERN"), kMsgDisableOk);
    std::stringstream list;
    list << std::ifstream(m_strDir + "/licdisablelist.dat").rdbuf();
    EXPECT_EQ(list.str(), "KEY00009\r\nVOLTHERN\r\n");

    EXPECT_EQ(m_pDlg->OnWebBrowserConnection().m_strMessage, kMsgSelectMountPoint);
    EXPECT_EQ(m_pDlg->OnWebBrowserUser(std::nullopt).m_strMessage, kMsgSelectQueryUser);
    MainDlgBrowse b = m_pDlg->OnWebBrowserUser("eve&x@KEY 1");
    EXPECT_TRUE(b.m_strMessage.empty());
    EXPECT_TRUE(b.m_strUrl.ends_with("/Ntrip.html?usr=eve%26x&pwd=KEY%201")) << b.m_strUrl;
    EXPECT_TRUE(m_pDlg->OnWebBrowserUser("@KEY").m_strUrl.ends_with("?usr=&pwd=")) << "\"@\" first";
    EXPECT_EQ(CMainDlg::StatusPageUrl("10.1.2.3", 2101, "u", "p", std::string("M P")),
              "http://10.1.2.3:2101/Ntrip.html?usr=u&pwd=p&mnt=M%20P");

    bool watchdog = true;
    int exits = 0;
    m_pCaster->m_fnWatchdogRunning = [&] { return watchdog; };
    m_pCaster->m_fnExit = [&] { ++exits; };
    EXPECT_EQ(m_pDlg->OnExitRequest(), kMsgQuitWatchdog);
    EXPECT_FALSE(m_pDlg->OnExitConfirmed());
    EXPECT_EQ(exits, 0);
    watchdog = false;
    EXPECT_EQ(m_pDlg->OnExitRequest(), "");
    EXPECT_TRUE(m_pDlg->OnExitConfirmed());
    EXPECT_EQ(exits, 1);
}

// The three switches start from the profile and the check boxes keep them there, beside the port.
TEST_F(MainDlgTest, SwitchesAreKeptInTheProfile) {
    // The profile must name a real port: one held for the engine (it binds it beside the holder).
    corvanetest::CPortReservation held;
    const int port = held.Port();
    ASSERT_GT(port, 0);
    const std::string profile = m_strDir + "/CorvaneNtripCaster.ini";
    std::ofstream(profile) << "[SERVER]\nPORT=" << port << "\n[CONSOLE]\nOPENTABLE=1\nDETAIL=0\n";
    ASSERT_TRUE(m_pDlg->OnInitDialog(-1));
    EXPECT_TRUE(m_pDlg->OpenSourceTableOn());
    EXPECT_FALSE(m_pDlg->DetailOn());
    EXPECT_FALSE(m_pDlg->LogConsoleOn());
    EXPECT_EQ(m_pDlg->Snapshot().m_strHome, m_strDir);

    m_pDlg->OnCheckBox(CHECK_LOG_CONSOLE, true);
    m_pDlg->OnCheckBox(CHECK_OPEN_TABLE, false);
    EXPECT_TRUE(m_pDlg->LogConsoleOn());
    std::stringstream text;
    text << std::ifstream(profile).rdbuf();
    EXPECT_EQ(text.str(), "[SERVER]\nPORT=" + std::to_string(port) +
                              "\n[CONSOLE]\nLOGCONSOLE=1\nDETAIL=0\nOPENTABLE=0\n");
}

// A new home serves the open source table and keeps that in its profile; an operator's saved
// choice stays.
TEST_F(MainDlgTest, OpenSourceTableStartsOnForANewHomeOnly) {
    // The profile must name a real port: one held for the engine (it binds it beside the holder).
    corvanetest::CPortReservation held;
    const int port = held.Port();
    ASSERT_GT(port, 0);
    const std::string profile = m_strDir + "/CorvaneNtripCaster.ini";
    ASSERT_TRUE(m_pDlg->OnInitDialog(port));
    EXPECT_TRUE(m_pDlg->OpenSourceTableOn());
    std::stringstream text;
    text << std::ifstream(profile).rdbuf();
    EXPECT_NE(text.str().find("\n[CONSOLE]\nLOGCONSOLE=0\nDETAIL=0\nOPENTABLE=1\n"), std::string::npos)
        << text.str();
    m_pDlg->OnStop();

    std::ofstream(profile) << "[SERVER]\nPORT=" << port << "\n[CONSOLE]\nOPENTABLE=0\n";
    Make();
    ASSERT_TRUE(m_pDlg->OnInitDialog(port));
    EXPECT_FALSE(m_pDlg->OpenSourceTableOn());
}

// Port 0 binds whatever the kernel gives, at every Start, and never replaces the kept port;
// each successful Start is announced (the program publishes the bound port from there).
TEST_F(MainDlgTest, PortZeroBindsAnyPortAndKeepsTheKeptOne) {
    corvanetest::CPortReservation held;
    ASSERT_GT(held.Port(), 0);
    const std::string profile = m_strDir + "/CorvaneNtripCaster.ini";
    std::ofstream(profile) << "[SERVER]\nPORT=" << held.Port() << "\n";
    std::atomic<int> started{0};
    m_pCaster->m_fnStarted = [&] { ++started; };

    ASSERT_TRUE(m_pDlg->OnInitDialog(0));
    const int first = m_pCaster->Server().BoundPort();
    EXPECT_GT(first, 0);
    EXPECT_NE(first, held.Port());
    EXPECT_TRUE(CPeer(first).Ok());
    EXPECT_EQ(started.load(), 1);
    m_pDlg->OnStop();
    m_pDlg->OnStart();
    EXPECT_GT(m_pCaster->Server().BoundPort(), 0);
    EXPECT_EQ(started.load(), 2);

    std::stringstream text;
    text << std::ifstream(profile).rdbuf();
    EXPECT_EQ(text.str().rfind("[SERVER]\nPORT=" + std::to_string(held.Port()) + "\n", 0), 0u) << text.str();
    EXPECT_EQ(CMainDlg::ProfilePort(profile), held.Port());
}

TEST(MainDlgProfile, PortZeroCountsAsMissing) {
    char tmpl[] = "/tmp/corvane-gui-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    std::string path = std::string(tmpl) + "/CorvaneNtripCaster.ini";
    const std::pair<const char*, int> cases[] = {
        {nullptr, 2101},
        {"[SERVER]\nPORT=0\n", 2101},
        {"[SERVER]\r\nPORT=2102\r\n", 2102},
        {"[server]\nport= 3000x\n", 3000},
        {"[SERVER]\nPORT=abc\n", 2101},
        {"[OTHER]\nPORT=4000\n", 2101},
    };
    for (const auto& [text, port] : cases) {
        std::filesystem::remove(path);
        if (text) std::ofstream(path) << text;
        EXPECT_EQ(CMainDlg::ProfilePort(path), port) << (text ? text : "(no file)");
    }
    std::filesystem::remove_all(tmpl);
}

} // namespace
