// The two ends of the WebBrowser button: the URL the window builds for a connection and the
// status page that reads it agree on every user, key and mountpoint name.
#include "caster/gui/CMainDlg.h"
#include "caster/web/WebPages.h"

#include <gtest/gtest.h>

#include <map>

namespace {

TEST(StatusUrlTest, StatusPageReadsTheUrlTheWindowBuilds) {
    struct Case {
        std::string user, key, mount;
    };
    const Case cases[] = {
        {"alice", "ALICEKEY", "MP1"},
        {"d.e-f_g", "K+/=%'&#", "a&b#c"},
        {"bob", "BOBKEY01", "M+P%41=x?y/z"},
        {"carol", "CAROLKEY", "\xc3\xbc<q>'\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mount);
        std::map<std::string, AccountRecord> accounts;
        accounts[c.key].m_strUser = c.user;
        accounts[c.key].m_strKey = c.key;
        PageModel model;
        model.m_tNow = 1741962600;
        model.m_pAccounts = &accounts;
        PageSource source;
        source.m_strMountKey = c.mount + "@" + c.key;
        source.m_strPeerIp = "127.0.0.5";
        model.m_arrSources = {source};

        const std::string url = CMainDlg::StatusPageUrl("10.1.2.3", 2101, c.user, c.key, c.mount);
        const std::string prefix = "http://10.1.2.3:2101/";
        ASSERT_EQ(url.rfind(prefix, 0), 0u) << url;
        const std::string path = url.substr(prefix.size());
        const std::string page = StatusPage(path, model);
        EXPECT_NE(page.find("<tr><td>Server</td><td>127.0.0.5</td><td>" + HtmlEscape(c.mount) + "</td>"),
                  std::string::npos)
            << url << "\n"
            << page;
        EXPECT_TRUE(CheckStatusLogin(path, model).m_bValid) << url;
    }
}

} // namespace
