// Key guessing against the real caster: the login back-off is kept per address and user name, so
// one guessing client behind a shared address does not lock out the other accounts there; one
// address failing many names is backed off as a whole; the status page and the query API are
// logins like any other and share the back-off. A legitimate rover is checked byte for byte.
#include "HostileHarness.h"

#include "caster/web/QueryApi.h"

using namespace hostile;

namespace {

class HostileLogins : public CasterFixture {
protected:
    static constexpr const char* kSecret = "hostile-login-secret";
    void Start() {
        StartCaster(std::string("[API]\r\nsecretkey=") + kSecret + "\r\ntimeout=10\r\n", 0,
                    "00002 bob BOBKEY01 x 0 0 0 b\r\n");
    }
    // A browser's GET of path from addr: the whole reply.
    std::string Browse(const std::string& path, const std::string& addr) {
        CPeer p(m_nPort, addr);
        if (!p.Send("GET /" + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: Mozilla/5.0\r\n\r\n")) return {};
        return p.ReadAll(20000);
    }
    // The reply line of a rover's request for mount, or of a source's upload, from addr.
    std::string RoverLine(const std::string& user, const std::string& key, const std::string& mount,
                          const std::string& addr) {
        CPeer p(m_nPort, addr);
        if (!p.Send(RoverGet(user, key, mount))) return {};
        return p.ReadLine(10000);
    }
    std::unique_ptr<CPeer> Upload(const std::string& user, const std::string& key, const std::string& mount,
                                  const std::string& addr, std::string* line) {
        auto p = std::make_unique<CPeer>(m_nPort, addr);
        *line = p->Send(SourceV1(user, key, mount)) ? p->ReadLine(10000) : std::string();
        return p;
    }
    static bool ShowsMount(const std::string& page, const std::string& mount) {
        return page.find("<td>Server</td><td>127.0.0.1</td><td>" + mount + "</td>") != std::string::npos;
    }
};

} // namespace

// Regression: the back-off was kept per address alone, so after one client behind a shared
// address guessed alice's key, bob's correct login from that address got "401" too.
TEST_F(HostileLogins, GuessingOneAccountSparesOtherAccountsOfTheAddress) {
    Start();
    CLegitStream stream(m_nPort, "MP1");
    ASSERT_TRUE(stream.Begin("127.0.0.2"));
    stream.Run();

    const std::string shared = "127.0.0.6";
    const int attempts = 300;
    int refused = 0;
    for (int i = 0; i < attempts; ++i)
        refused += RoverLine(kUser, "GUESS" + std::to_string(1000 + i), "MP1", shared) ==
                           "HTTP/1.0 401 Unauthorized"
                       ? 1
                       : 0;
    EXPECT_EQ(refused, attempts);

    // The guessed account is refused unchecked from that address, on every login path...
    EXPECT_EQ(RoverLine(kUser, kKey, "MP1", shared), "HTTP/1.0 401 Unauthorized");
    EXPECT_FALSE(ShowsMount(Browse("Ntrip.html?usr=alice&pwd=ALICEKEY", shared), "MP1"));
    // ...while another account behind the same address uploads and receives as usual...
    std::string line;
    auto bobSource = Upload("bob", "BOBKEY01", "BOBMP", shared, &line);
    EXPECT_EQ(line, "ICY 200 OK");
    EXPECT_EQ(RoverLine("bob", "BOBKEY01", "BOBMP", shared), "ICY 200 OK");
    // ...and the guessed account from another address too.
    EXPECT_TRUE(ShowsMount(Browse("Ntrip.html?usr=alice&pwd=ALICEKEY", "127.0.0.3"), "MP1"));
    ASSERT_TRUE(stream.AddRover("127.0.0.3"));
    EXPECT_TRUE(stream.Flows()) << stream.Error();
    ASSERT_TRUE(Logged("Login back-off for 127.0.0.6: user alice,"));
}

// One address failing logins for many user names is backed off for every name, bob's right key
// included; other addresses are not. (Names are free to choose on the status page, where a key
// shows its mountpoints to any user name.)
TEST_F(HostileLogins, OneAddressTryingManyNamesIsBackedOff) {
    Start();
    CLegitStream stream(m_nPort, "MP1");
    ASSERT_TRUE(stream.Begin("127.0.0.2"));
    stream.Run();

    const std::string guesser = "127.0.0.10";
    for (int i = 0; i < 60; ++i)
        EXPECT_EQ(RoverLine("user" + std::to_string(i), "NOKEY" + std::to_string(i), "MP1", guesser),
                  "HTTP/1.0 401 Unauthorized");
    std::string line;
    auto refusedSource = Upload("bob", "BOBKEY01", "BOBMP", guesser, &line);
    EXPECT_NE(line, "ICY 200 OK");
    ASSERT_TRUE(Logged("Login back-off for 127.0.0.10: failed logins for more than 50 user names or 100 logins a minute,"));

    auto bobSource = Upload("bob", "BOBKEY01", "BOBMP", "127.0.0.11", &line);
    EXPECT_EQ(line, "ICY 200 OK");
    EXPECT_TRUE(stream.Flows()) << stream.Error();
}

// Regression: the status page answered a right key differently and never counted a wrong one,
// so keys could be guessed through it at full speed; the signed API's refusals were not counted
// either. Both now share the NTRIP back-off, and the pages log what they send.
TEST_F(HostileLogins, StatusPageAndApiGuessesAreBackedOff) {
    Start();
    CLegitStream stream(m_nPort, "MP1");
    ASSERT_TRUE(stream.Begin("127.0.0.2"));
    stream.Run();

    const std::string guesser = "127.0.0.7";
    for (int i = 0; i < 30; ++i) {
        const std::string page = Browse("Ntrip.html?usr=alice&pwd=GUESS" + std::to_string(100 + i), guesser);
        ASSERT_NE(page.find("Statistics <table"), std::string::npos) << page;
        EXPECT_FALSE(ShowsMount(page, "MP1"));
    }
    // The right key through the page or as a rover is now refused unchecked from that address.
    EXPECT_FALSE(ShowsMount(Browse("Ntrip.html?usr=alice&pwd=ALICEKEY", guesser), "MP1"));
    EXPECT_EQ(RoverLine(kUser, kKey, "MP1", guesser), "HTTP/1.0 401 Unauthorized");
    EXPECT_TRUE(ShowsMount(Browse("Ntrip.html?usr=alice&pwd=ALICEKEY", "127.0.0.8"), "MP1"));
    ASSERT_TRUE(Logged("Login back-off for 127.0.0.7: user alice,"));
    // Checked pages log their send; pages refused unchecked are counted by the summary instead.
    ASSERT_TRUE(Logged("send query to Client 127.0.0.8:"));
    ASSERT_TRUE(Logged("send query to Client 127.0.0.7:", 10));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_LE(m_log.Count("send query to Client 127.0.0.7:"), 12u);
    Browse("index.html", "127.0.0.8");
    EXPECT_TRUE(Logged("send default to Client 127.0.0.8:"));

    // verify.html: refused signatures for one name are counted like wrong keys.
    const std::string right = ApiSignature(kSecret, "alice@ALICEKEY");
    const std::string apiGuesser = "127.0.0.9";
    for (int i = 0; i < 20; ++i)
        EXPECT_EQ(Browse("verify.html?name=MP1&sign=" + ApiSignature(kSecret, std::to_string(i)), apiGuesser),
                  kVerifyNg);
    EXPECT_EQ(Browse("verify.html?name=MP1&sign=" + right, apiGuesser), kVerifyNg);
    EXPECT_EQ(Browse("verify.html?name=MP1&sign=" + right, "127.0.0.8"), kVerifyOk);
    // GetAll.html likewise.
    for (int i = 0; i < 20; ++i)
        EXPECT_NE(Browse("GetAll.html?time=" + std::to_string(time(nullptr)) + "&sign=x", apiGuesser)
                      .find("API is not authority."),
                  std::string::npos);
    const std::string t = std::to_string(time(nullptr));
    EXPECT_NE(Browse("GetAll.html?time=" + t + "&sign=" + ApiSignature(kSecret, t), apiGuesser)
                  .find("API is not authority."),
              std::string::npos);
    EXPECT_EQ(Browse("GetAll.html?time=" + t + "&sign=" + ApiSignature(kSecret, t), "127.0.0.8").rfind("[{", 0),
              0u);
    EXPECT_TRUE(stream.Flows()) << stream.Error();
}
