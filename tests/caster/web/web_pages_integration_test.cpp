// The browser pages and the query API as served by the real CorvaneNtripCaster program: a live
// source uploading a recorded station stream and a client reading it, seen on the status page;
// hidden client rows; outside text escaped; the link page for many mountpoints and a reply far
// larger than the engine's send buffers delivered whole; verify.html and GetAll.html signed with
// HMAC-SHA1 computed here with libcrypto; every other path answered with the login page and the
// connection closed at once; the logo.
//
// Each caster runs in its own temporary home (also its working directory) on a loopback port the
// kernel chooses.
#include "tests/support/CasterProcess.h"
#include "tests/support/LoopbackPeer.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using corvanetest::CPeer;
using corvanetest::WaitUntil;

const std::string kSecret = "web-test-secret";

const std::string kHttpHead = "HTTP/1.0 200\r\nContent-Type: text/html\r\nConnection: close\r\n\r\n"
                              "<!DOCTYPE html>\r\n<html>";
// Local date and time as the pages write it: "%y-%m-%d %H:%M:%S(%z)".
const std::string kTimeRe = R"(\d\d-\d\d-\d\d \d\d:\d\d:\d\d\([+-]\d{4}\))";

using corvanetest::ReadData;

std::string Base64(const unsigned char* data, size_t n) {
    std::string out(4 * ((n + 2) / 3) + 1, '\0');
    int len = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, static_cast<int>(n));
    out.resize(size_t(len));
    return out;
}

std::string Base64(const std::string& text) {
    return Base64(reinterpret_cast<const unsigned char*>(text.data()), text.size());
}

// Base64 of HMAC-SHA1 keyed with the caster's secret.
std::string Sign(const std::string& message) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    HMAC(EVP_sha1(), kSecret.data(), static_cast<int>(kSecret.size()),
         reinterpret_cast<const unsigned char*>(message.data()), message.size(), digest, &len);
    return Base64(digest, len);
}

struct Reply {
    std::string m_strBytes;
    bool m_bClosed = false; // the caster closed the connection after the reply
};

class WebCaster : public ::testing::Test {
protected:
    void TearDown() override { StopCaster(); }

    // Starts a caster in a new home holding the accounts, caster.ini (the API secret, the window
    // of 10 s, and extraIni) and totalpas.txt.
    void Launch(const std::string& extraIni = "", const std::string& totalpas = "") {
        StopCaster();
        m_pCaster = std::make_unique<corvanetest::CCasterProcess>("web");
        m_pCaster->WriteHome("lic.dat", "00001 alice ALICEKEY x 0 0 0 a\r\n"
                                        "00002 bob BOBKEY01 x 0 0 0 b\r\n"
                                        "00003 carol CAROLKEY x 0 0 0 c\r\n"
                                        "00004 dave DAVEKEY1 x 0 0 0 d\r\n"
                                        "00005 erin ERINKEY1 x 0 0 0 e\r\n"
                                        "00006 pellory9 PELLKEY9 x 0 0 0 p\r\n");
        m_pCaster->WriteHome("caster.ini", "[API]\r\nsecretkey=" + kSecret + "\r\ntimeout=10\r\n" + extraIni);
        if (!totalpas.empty()) m_pCaster->WriteHome("totalpas.txt", totalpas);
        ASSERT_TRUE(m_pCaster->Start());
        m_nPort = m_pCaster->Port();
    }

    // Stops the caster with SIGTERM; it must exit cleanly (a sanitizer's report makes it fail).
    void StopCaster() {
        if (!m_pCaster || !m_pCaster->Running()) return;
        const int status = m_pCaster->Stop();
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << m_pCaster->Output();
    }

    // A browser's request for path (after "/"): the whole reply, read until the caster closes.
    Reply Get(const std::string& path) {
        CPeer p(m_nPort);
        EXPECT_TRUE(p.Send("GET /" + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: Mozilla/5.0\r\n\r\n"));
        Reply r;
        r.m_strBytes = p.ReadAll(20000);
        r.m_bClosed = p.Closed();
        return r;
    }

    // A source on mount (NTRIP 1.0) that got its success reply.
    static std::string SourceRequest(const std::string& user, const std::string& key, const std::string& mount) {
        return "SOURCE " + user + "@" + key + " /" + mount + "\r\nSource-Agent: NTRIP test\r\n\r\n";
    }
    std::unique_ptr<CPeer> Source(const std::string& user, const std::string& key, const std::string& mount) {
        auto p = std::make_unique<CPeer>(m_nPort);
        EXPECT_TRUE(p->Send(SourceRequest(user, key, mount)));
        EXPECT_EQ(p->Read(12), "ICY 200 OK\r\n") << mount;
        return p;
    }
    // A client of mount (NTRIP 1.0) that got its success reply.
    std::unique_ptr<CPeer> Client(const std::string& user, const std::string& key, const std::string& mount) {
        auto p = std::make_unique<CPeer>(m_nPort);
        EXPECT_TRUE(p->Send("GET /" + mount + " HTTP/1.0\r\nUser-Agent: NTRIP test\r\nAuthorization: Basic " +
                            Base64(user + ":" + key) + "\r\n\r\n"));
        EXPECT_EQ(p->Read(12), "ICY 200 OK\r\n") << mount;
        return p;
    }

    std::unique_ptr<corvanetest::CCasterProcess> m_pCaster;
    int m_nPort = 0;
};

// A source uploads a recorded epoch (with its station position) and a client receives it; the
// owner's status page lists both, unless caster.ini hides the client rows.
TEST_F(WebCaster, StatusPageShowsTheLiveSourceAndItsClient) {
    struct Case {
        const char* m_szName;
        const char* m_szIni;
        bool m_bClientRows;
    };
    const Case cases[] = {
        {"shown", "", true},
        {"hidden", "[DISABLE]\r\nDISPCLIENT=1\r\n", false},
    };
    const std::string data = ReadData("uscl00chl0_all_types_1epoch.rtcm3");
    ASSERT_EQ(data.size(), 4606u);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.m_szName);
        Launch(c.m_szIni);
        auto source = Source("alice", "ALICEKEY", "MP1");
        auto client = Client("alice", "ALICEKEY", "MP1");
        ASSERT_TRUE(source->Send(data));
        // The client has the whole epoch, byte for byte.
        ASSERT_TRUE(client->Read(data.size()) == data);

        // The bytes received (request and epoch) in KB; RTCM 3 with the station's position from
        // its 1005/1006 frame.
        char kb[32];
        snprintf(kb, sizeof(kb), "%.3f", double(SourceRequest("alice", "ALICEKEY", "MP1").size() + data.size()) / 1024);
        const std::regex server("<tr><td>Server</td><td>127\\.0\\.0\\.1</td><td>MP1</td><td>" + kTimeRe +
                                "</td><td>" + std::regex_replace(kb, std::regex("\\."), "\\.") +
                                "</td><td>RTCM3</td><td><a target='_blank' href='[^']*"
                                "-33\\.4498\\d{3},-70\\.6813\\d{3}'>-33\\.4498\\d{3}/-70\\.6813\\d{3}/570\\.7\\d{3}"
                                "</a></td></tr>\r\n");
        // The client's row: the reply and the epoch sent to it.
        const std::regex clientRow("<tr><td>Client</td><td>127\\.0\\.0\\.1</td><td>MP1</td><td>" + kTimeRe +
                                   "</td><td>4\\.510</td><td></td></tr>\r\n");
        // The statistics row: all 35 frames of the epoch valid.
        const std::regex statRow("<tr><td>MP1</td><td>" + kTimeRe + "</td><td>\\d+/\\d+</td><td>[0-9.]+</td>"
                                 "<td>0/35</td><td><a target='_blank' href='[^']*'>-33\\.4498");
        // The counters follow the fan-out (the statistics after the block, the bytes sent at the
        // send's completion): the page is read again until it has caught up.
        Reply r;
        WaitUntil([&] {
            r = Get("Ntrip.html?usr=alice&pwd=ALICEKEY");
            return std::regex_search(r.m_strBytes, server) && std::regex_search(r.m_strBytes, statRow) &&
                   (!c.m_bClientRows || std::regex_search(r.m_strBytes, clientRow));
        });
        EXPECT_TRUE(r.m_bClosed);
        const std::string& page = r.m_strBytes;
        ASSERT_EQ(page.rfind(kHttpHead + "<head><style>", 0), 0u) << page;
        EXPECT_TRUE(page.ends_with("</html>")) << page;
        EXPECT_NE(page.find(c.m_bClientRows ? "<BR>Server/Client Current Status<table"
                                            : "<BR>Server Current Status<table"),
                  std::string::npos)
            << page;
        EXPECT_TRUE(std::regex_search(page, server)) << page;
        EXPECT_TRUE(std::regex_search(page, statRow)) << page;
        EXPECT_EQ(std::regex_search(page, clientRow), c.m_bClientRows) << page;
        EXPECT_EQ(page.find("<td>Client</td>") != std::string::npos, c.m_bClientRows) << page;
        // The mountpoint's hourly grid.
        EXPECT_NE(page.find("<table><caption>MP1 Hourly online rate from <span>"), std::string::npos) << page;
        // Another account's password shows none of it.
        Reply other = Get("Ntrip.html?usr=bob&pwd=BOBKEY01");
        EXPECT_EQ(other.m_strBytes.find("MP1"), std::string::npos) << other.m_strBytes;
    }
}

// A mountpoint name made of markup and quotes reaches the page as text, never as markup.
TEST_F(WebCaster, MountpointNameIsEscapedOnTheStatusPage) {
    Launch();
    const std::string mount = "<script>alert(\"x\")</script>'q";
    auto source = Source("dave", "DAVEKEY1", mount);
    ASSERT_TRUE(source->Send(ReadData("uscl00chl0_all_types_1epoch.rtcm3")));
    const std::string shown = "&lt;script&gt;alert(&quot;x&quot;)&lt;/script&gt;&#39;q";
    Reply r;
    ASSERT_TRUE(WaitUntil([&] {
        r = Get("Ntrip.html?usr=dave&pwd=DAVEKEY1");
        return r.m_strBytes.find("<td>RTCM3</td>") != std::string::npos;
    }))
        << r.m_strBytes;
    const std::string& page = r.m_strBytes;
    EXPECT_NE(page.find("<td>Server</td><td>127.0.0.1</td><td>" + shown + "</td>"), std::string::npos) << page;
    EXPECT_NE(page.find("<tr><td>" + shown + "</td>"), std::string::npos) << page; // statistics row
    EXPECT_NE(page.find("<caption>" + shown + " Hourly online rate"), std::string::npos) << page;
    EXPECT_EQ(page.find("<script"), std::string::npos) << page;
    EXPECT_EQ(page.find("\"x\""), std::string::npos) << page;
}

// A status page of 8192 bytes or more becomes the page of one link per mountpoint; with many
// mountpoints that page is far larger than the send buffers and still arrives whole.
TEST_F(WebCaster, ManyMountpointsGiveTheLinkPageWhole) {
    struct Case {
        const char* m_szUser;
        const char* m_szKey;
        const char* m_szPrefix;
        int m_nRecords;
        size_t m_nAtLeast;
    };
    const Case cases[] = {
        {"erin", "ERINKEY1", "E", 8, 0},
        {"carol", "CAROLKEY", "C", 1600, 102400},
    };
    const int64_t now = int64_t(time(nullptr));
    std::string totalpas = "#flushtime=" + std::to_string(now - 60) + "\r\n";
    for (const Case& c : cases)
        for (int i = 0; i < c.m_nRecords; ++i) {
            char name[16];
            snprintf(name, sizeof(name), "%s%04d", c.m_szPrefix, i);
            totalpas += std::string(c.m_szUser) + "@" + c.m_szKey + "," + name + "@" + c.m_szKey + "," +
                        std::to_string(now - 3 * 86400) + "," + std::to_string(now - 7200) + "," +
                        std::to_string(now - 3600) + ",3600,1,0,100,10.0,20.0,30.0,2,0,0\r\n";
        }
    Launch("", totalpas);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.m_szUser);
        std::string expected = kHttpHead +
                               "Content is too large for multi-mount,Please query like "
                               "below(Ntrip.html?usr=xxx&pwd=xxx&mnt=xxx)\r\n";
        for (int i = 0; i < c.m_nRecords; ++i) {
            char name[16];
            snprintf(name, sizeof(name), "%s%04d", c.m_szPrefix, i);
            expected += std::string("<BR><a href='Ntrip.html?usr=") + c.m_szUser + "&pwd=" + c.m_szKey +
                        "&mnt=" + name + "'>" + name + "</a>\r\n";
        }
        expected += "</html>";
        ASSERT_GE(expected.size(), c.m_nAtLeast);
        Reply r = Get(std::string("Ntrip.html?usr=") + c.m_szUser + "&pwd=" + c.m_szKey);
        EXPECT_TRUE(r.m_bClosed);
        EXPECT_EQ(r.m_strBytes.size(), expected.size());
        EXPECT_TRUE(r.m_strBytes == expected) << r.m_strBytes.substr(0, 2000);
        // One mountpoint of the list, asked for by name, is a page of its own.
        Reply one = Get(std::string("Ntrip.html?usr=") + c.m_szUser + "&pwd=" + c.m_szKey + "&mnt=" +
                        c.m_szPrefix + "0001");
        EXPECT_NE(one.m_strBytes.find(std::string("<tr><td>") + c.m_szPrefix + "0001</td>"), std::string::npos)
            << one.m_strBytes;
        EXPECT_NE(one.m_strBytes.find(std::string("<caption>") + c.m_szPrefix + "0001 Hourly online rate"),
                  std::string::npos)
            << one.m_strBytes;
        EXPECT_TRUE(one.m_strBytes.ends_with("</tr></tbody></table></html>")) << one.m_strBytes;
    }
}

// verify.html: a mountpoint name shared by two accounts' records matches either identity's
// signature; a partner name is checked against its account key. GetAll.html: a time stamp 10 s
// ahead of the caster's clock is inside the window, 11 s behind is outside; the array lists the
// records not marked deleted. Every answer closes the connection.
TEST_F(WebCaster, QueryApiSignaturesAndWindow) {
    Launch("", "#flushtime=1700005000\r\n"
               "alice@ALICEKEY,SHARED@ALICEKEY,1700000000,1700000100,1700003700,3600,1,2,300,10.5,20.25,30.125,2,0,0\r\n"
               "bob@BOBKEY01,SHARED@BOBKEY01,1700000000,1700000100,1700001900,1800,0,0,150,0,0,0,3,0,5\r\n"
               "bob@BOBKEY01,GONE@BOBKEY01,1700000000,0,0,0,0,0,0,0,0,0,2,1,0\r\n");
    const std::string ok = "{\"response\":\"OK\"}", ng = "{\"response\":\"NG\"}";
    struct VerifyCase {
        std::string m_strName;
        std::string m_strSigned;
        const std::string& m_strAnswer;
    };
    const VerifyCase verify[] = {
        {"SHARED", "alice@ALICEKEY", ok},
        {"SHARED", "bob@BOBKEY01", ok},
        {"SHARED", "carol@CAROLKEY", ng},
        {"OTHER", "bob@BOBKEY01", ng},
        {"pellory9", "PELLKEY9", ok},
        {"pellory9", "ALICEKEY", ng},
    };
    for (const VerifyCase& c : verify) {
        SCOPED_TRACE(c.m_strName + " signed for " + c.m_strSigned);
        Reply r = Get("verify.html?name=" + c.m_strName + "&sign=" + Sign(c.m_strSigned));
        EXPECT_EQ(r.m_strBytes, c.m_strAnswer);
        EXPECT_TRUE(r.m_bClosed);
    }

    const std::string array =
        "[{\"name\":\"alice\",\"mount\":\"SHARED\",\"endtime\":\"1700003700\",\"total\":\"3600\",\"weight\":\"2\","
        "\"lat\":\"10.5000000\",\"lng\":\"20.2500000\",\"height\":\"30.125\",\"extra\":\"0\"},"
        "{\"name\":\"bob\",\"mount\":\"SHARED\",\"endtime\":\"1700001900\",\"total\":\"1800\",\"weight\":\"3\","
        "\"lat\":\"0.0000000\",\"lng\":\"0.0000000\",\"height\":\"0.000\",\"extra\":\"5\"}]";
    const std::string outdated = kHttpHead + "API is outdate.\r\n</html>";
    const std::string refused = kHttpHead + "API is not authority.\r\n</html>";
    struct GetAllCase {
        const char* m_szName;
        int64_t m_nOffset; // seconds from the test's clock; the caster's clock is the same or later
        bool m_bSigned;
        const std::string& m_strAnswer;
    };
    const GetAllCase getAll[] = {
        {"now", 0, true, array},
        {"10 s ahead", 10, true, array},
        {"11 s behind", -11, true, outdated},
        {"wrong signature", 0, false, refused},
    };
    for (const GetAllCase& c : getAll) {
        SCOPED_TRACE(c.m_szName);
        const std::string t = std::to_string(int64_t(time(nullptr)) + c.m_nOffset);
        Reply r = Get("GetAll.html?time=" + t + "&sign=" + Sign(c.m_bSigned ? t : t + "0"));
        EXPECT_EQ(r.m_strBytes, c.m_strAnswer);
        EXPECT_TRUE(r.m_bClosed);
    }
}

// Percent-encoding as URL libraries do it: every byte but letters, digits and "-._~".
std::string UrlEncode(const std::string& text) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : text) {
        if (isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
            out += char(c);
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
    }
    return out;
}

// Regression: the signature was cut to 32 bytes before it was decoded, so a percent-encoded
// signature holding two or more of "+" and "/" was refused. Time stamps written with leading
// zeros read as the same time but are signed as written, which gives signatures of every kind
// within the window; each is sent encoded and plain.
TEST_F(WebCaster, PercentEncodedSignaturesAreAccepted) {
    Launch("", "#flushtime=1700005000\r\n"
               "alice@ALICEKEY,SHARED@ALICEKEY,1700000000,1700000100,1700003700,3600,1,2,300,10.5,20.25,30.125,2,0,0\r\n");
    const std::string now = std::to_string(int64_t(time(nullptr)));
    struct Case {
        std::string m_strStamp, m_strSign;
    };
    std::vector<Case> cases;
    for (int zeros = 0; zeros < 400 && cases.size() < 6; ++zeros) {
        const std::string stamp = std::string(size_t(zeros), '0') + now;
        const std::string sign = Sign(stamp);
        if (std::count_if(sign.begin(), sign.end(), [](char c) { return c == '+' || c == '/'; }) >= 2)
            cases.push_back({stamp, sign});
    }
    ASSERT_FALSE(cases.empty());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.m_strStamp + " " + c.m_strSign);
        for (const std::string& sign : {UrlEncode(c.m_strSign), c.m_strSign}) {
            Reply r = Get("GetAll.html?time=" + c.m_strStamp + "&sign=" + sign);
            EXPECT_EQ(r.m_strBytes.rfind("[{\"name\":\"alice\",\"mount\":\"SHARED\"", 0), 0u) << sign << "\n" << r.m_strBytes;
        }
    }
    // verify.html likewise.
    EXPECT_EQ(Get("verify.html?name=SHARED&sign=" + UrlEncode(Sign("alice@ALICEKEY"))).m_strBytes,
              "{\"response\":\"OK\"}");
    EXPECT_EQ(Get("verify.html?name=pellory9&sign=" + UrlEncode(Sign("PELLKEY9"))).m_strBytes,
              "{\"response\":\"OK\"}");
}

// Regression: the status page never decoded usr and mnt, so the operator's WebBrowser button,
// which percent-encodes them, opened an empty page for a mountpoint such as "a&b#c"; and the
// link page's links to it were cut at the "&".
TEST_F(WebCaster, EncodedMountpointNamesReachTheirPage) {
    Launch();
    const std::string mount = "a&b#c";
    auto source = Source("dave", "DAVEKEY1", mount);
    ASSERT_TRUE(source->Send(ReadData("uscl00chl0_all_types_1epoch.rtcm3")));
    const std::string row = "<td>Server</td><td>127.0.0.1</td><td>a&amp;b#c</td>";
    Reply r;
    EXPECT_TRUE(WaitUntil([&] {
        r = Get("Ntrip.html?usr=dave&pwd=DAVEKEY1&mnt=" + UrlEncode(mount));
        return r.m_strBytes.find(row) != std::string::npos;
    }))
        << r.m_strBytes;
    EXPECT_NE(r.m_strBytes.find("<tr><td>a&amp;b#c</td>"), std::string::npos) << r.m_strBytes;
}

// Paths that name no page get the login page, and the connection is closed after it rather than
// left to the idle rule; the page's logo is served; the status page without its query gets the
// hint.
TEST_F(WebCaster, OtherPathsGetTheLoginPageAndTheConnectionCloses) {
    Launch();
    const std::string login = "HTTP/1.0 400 Bad Request\r\nContent-Type: text/html\r\nConnection: close\r\n\r\n"
                              "<!DOCTYPE html>\r\n<html><head><meta charset='UTF-8'/><title>Ntrip Status</title>";
    for (const char* path : {"", "index.html", "Ntrip.htm", "verify.htm", "favicon.ico", "a/b?c=<d>"}) {
        SCOPED_TRACE(path);
        Reply r = Get(path);
        EXPECT_TRUE(r.m_bClosed);
        EXPECT_EQ(r.m_strBytes.rfind(login, 0), 0u) << r.m_strBytes;
        EXPECT_TRUE(r.m_strBytes.ends_with("</BODY></HTML>")) << r.m_strBytes;
        EXPECT_NE(r.m_strBytes.find("<img alt='Corvane' src='/corvane-logo.svg'/>"), std::string::npos);
        EXPECT_EQ(r.m_strBytes.find("<d>"), std::string::npos);
    }

    Reply hint = Get("NTRIP.HTML");
    EXPECT_TRUE(hint.m_bClosed);
    EXPECT_EQ(hint.m_strBytes, kHttpHead + "Please query like Ntrip.html?usr=xxx&pwd=xxx</html>");

    Reply logo = Get("corvane-logo.svg");
    EXPECT_TRUE(logo.m_bClosed);
    const size_t bodyAt = logo.m_strBytes.find("\r\n\r\n");
    ASSERT_NE(bodyAt, std::string::npos) << logo.m_strBytes;
    const std::string head = logo.m_strBytes.substr(0, bodyAt + 2), body = logo.m_strBytes.substr(bodyAt + 4);
    EXPECT_EQ(head.rfind("HTTP/1.0 200 OK\r\n", 0), 0u) << head;
    EXPECT_NE(head.find("\r\nContent-Type: image/svg+xml\r\n"), std::string::npos) << head;
    EXPECT_NE(head.find("\r\nContent-Length: " + std::to_string(body.size()) + "\r\n"), std::string::npos) << head;
    EXPECT_EQ(body.rfind("<svg xmlns='http://www.w3.org/2000/svg'", 0), 0u) << body;
    EXPECT_TRUE(body.ends_with("</svg>")) << body;
}

} // namespace
