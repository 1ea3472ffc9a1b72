// The login page (also the answer for unknown paths) and the logo reply.
#include "caster/web/WebPages.h"

#include <gtest/gtest.h>

#include "WebFixture.h"

using namespace webtest;

namespace {

// Checks the HTML that LoginPage returns, which also answers any unknown path, and the reply that
// LogoReply returns. The fixture table holds markup, quotes and an ampersand, so each test can
// tell whether that text reached the page raw, escaped or not at all. The tests compare exact
// bytes at the start and end of a page and search for fixed fragments in between, so any change to
// the emitted markup must be made here as well.
const std::string kTable = "SOURCETABLE 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 47\r\n\r\n"
                           "STR;<script>alert('x')</script>;&\r\nENDSOURCETABLE\r\n";

// The third argument is false here, so no table text may appear however the path and version flag
// are set. The page is expected to open with a 400 status line, not 200.
TEST(LoginPageTest, PageWithoutTheOpenTable) {
    const std::string page = LoginPage("whatever?x=1", true, false, kTable);
    const std::string head =
        "HTTP/1.0 400 Bad Request\r\nContent-Type: text/html\r\nConnection: close\r\n\r\n"
        "<!DOCTYPE html>\r\n<html><head><meta charset='UTF-8'/><title>Ntrip Status</title>"
        "<script type='text/javascript'>\r\nfunction getCookie(c_name){";
    // Compares the exact prefix, from the status line through the start of the cookie script,
    // rather than searching for it. A reordered header or an extra blank line therefore fails this
    // check.
    EXPECT_EQ(page.substr(0, head.size()), head);
    EXPECT_NE(page.find("'/Ntrip.html?usr='+vUser+'&pwd='+vPass;}}\r\n"), std::string::npos);
    EXPECT_NE(page.find("\r\n</script></head>\r\n<BODY onload='onInit()'><div><img alt='Corvane' "
                        "src='/corvane-logo.svg'/></div><div><form onsubmit='modifycookie();'>"),
              std::string::npos);
    EXPECT_NE(
        page.find(
            "<input id='pass' name='pass' required='required' type='password' placeholder='PASSWORD'/>"),
        std::string::npos);
    EXPECT_TRUE(
        page.ends_with("<button onclick='modifycookie()' type='buttom'>Query</button></div></BODY></HTML>"));
    EXPECT_EQ(page.find("SOURCETABLE"), std::string::npos);
}

// Holds one request to the page with the table turned on: the path after the slash, whether the
// request is version 1, and whether the table text is expected inside the pre block.
struct OpenTableCase {
    const char* path;
    bool version1;
    bool tableShown;
};

// With the table turned on, the intro and an open pre block are always present. Only the root path
// of a version 1 request fills the block. The path "x" and a non-version-1 root request both leave
// it empty.
TEST(LoginPageTest, OpenTableInsidePreOnlyForTheRootOfVersionOne) {
    // The escaped form maps < to &lt;, > to &gt;, ' to &#39; and & to &amp;. The sourcetable
    // status and header lines above it stay as sent, because they hold none of these characters.
    const std::string escaped =
        "STR;&lt;script&gt;alert(&#39;x&#39;)&lt;/script&gt;;&amp;\r\nENDSOURCETABLE\r\n";
    const OpenTableCase cases[] = {{"", true, true}, {"", false, false}, {"x", true, false}};
    for (const auto& c : cases) {
        const std::string page = LoginPage(c.path, c.version1, true, kTable);
        const std::string intro = "\r\n<H3>You can disable the display of current mountpoint list(below) in "
                                  "Caster.</H3><pre>";
        const std::size_t pre = page.find(intro);
        ASSERT_NE(pre, std::string::npos);
        const std::string inside = page.substr(pre + intro.size());
        if (c.tableShown)
            EXPECT_EQ(inside, "SOURCETABLE 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 47\r\n\r\n" +
                                  escaped + "</pre></BODY></HTML>");
        else
            EXPECT_EQ(inside, "</pre></BODY></HTML>") << c.path << c.version1;
        // In every case the raw script tag from the table must be absent, whether the table was
        // shown or not.
        EXPECT_EQ(page.find("<script>alert"), std::string::npos);
    }
}

// The Content-Length header must equal the byte count after the blank line. For example, if the
// blank line starts at offset 120, the body starts at 124, and a 1000-byte reply must state 876.
TEST(LogoTest, ReplyCarriesTheImageWithItsLength) {
    const std::string reply = LogoReply();
    const std::size_t body = reply.find("\r\n\r\n");
    ASSERT_NE(body, std::string::npos);
    const std::string head = reply.substr(0, body);
    EXPECT_TRUE(head.starts_with("HTTP/1.0 200 OK\r\n"));
    EXPECT_NE(head.find("Content-Type: image/svg+xml"), std::string::npos);
    // A CRLF is appended because the head was cut before the final CRLF, and Between needs the
    // closing text to end the last header. Exactly one Content-Length header may appear.
    const auto length = Between(head + "\r\n", "Content-Length: ", "\r\n");
    ASSERT_EQ(length.size(), 1u);
    EXPECT_EQ(std::to_string(reply.size() - body - 4), length[0]);
    EXPECT_TRUE(reply.substr(body + 4).starts_with("<svg "));
    EXPECT_EQ(reply.find("<script"), std::string::npos);
}

} // namespace
