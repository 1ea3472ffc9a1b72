// The real caster's operator console under local attack: connections that trickle their
// requests or sit idle must neither tie the console up nor take the caster's descriptors, and
// failed logins from the operator's address must not keep out a browser that has logged in
// before. A legitimate rover is checked byte for byte meanwhile.
#include "HostileHarness.h"

#include <dirent.h>

using namespace hostile;

namespace {

// Open descriptors of process pid.
size_t Descriptors(pid_t pid) {
    size_t n = 0;
    if (DIR* d = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str())) {
        while (dirent* e = readdir(d))
            if (e->d_name[0] != '.') ++n;
        closedir(d);
    }
    return n;
}

// Threads that each hold a console connection and send a request one byte a second; a cut
// connection is opened again, so they press on the console for as long as they run.
class CTricklers {
public:
    CTricklers(int port, int count) {
        for (int i = 0; i < count; ++i)
            m_arrThreads.emplace_back([this, port] {
                const std::string req = "GET /login HTTP/1.1\r\nHost: console\r\nX-Pad: " + std::string(200, 'a') + "\r\n\r\n";
                auto peer = std::make_unique<CPeer>(port);
                for (size_t at = 0; !m_bStop.load(); at = (at + 1) % req.size()) {
                    if (!peer->Send(req.substr(at, 1))) peer = std::make_unique<CPeer>(port);
                    for (int t = 0; t < 10 && !m_bStop.load(); ++t)
                        std::this_thread::sleep_for(std::chrono::milliseconds(100));
                }
            });
    }
    ~CTricklers() {
        m_bStop.store(true);
        for (auto& t : m_arrThreads)
            t.join();
    }

private:
    std::atomic<bool> m_bStop{false};
    std::vector<std::thread> m_arrThreads;
};

struct Reply {
    int status = 0;
    std::string text;
};

// One request on a connection of its own; the whole reply (the console closes after it).
Reply Ask(int port, const std::string& head, const std::string& body = "", int ms = 20000) {
    CPeer p(port);
    std::string req = head + "Host: console\r\nConnection: close\r\n";
    if (!body.empty()) req += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
    req += "\r\n" + body;
    Reply r;
    if (!p.Send(req)) return r;
    r.text = p.ReadAll(ms);
    if (r.text.rfind("HTTP/1.1 ", 0) == 0) r.status = std::atoi(r.text.c_str() + 9);
    return r;
}

Reply Login(int port, const std::string& password, const std::string& device = "") {
    std::string head = "POST /api/login HTTP/1.1\r\nX-Corvane-Console: 1\r\n";
    if (!device.empty()) head += "Cookie: corvane_device=" + device + "\r\n";
    return Ask(port, head, "{\"password\":\"" + password + "\"}");
}

std::string DeviceCookie(const Reply& r) {
    const std::string mark = "Set-Cookie: corvane_device=";
    size_t at = r.text.find(mark);
    if (at == std::string::npos) return {};
    at += mark.size();
    return r.text.substr(at, r.text.find(';', at) - at);
}

class HostileConsole : public CasterFixture {
protected:
    void SetUp() override { m_bConsole = true; }
    // Seconds the console takes to answer GET /login, or -1 when it does not within ms.
    double LoginPageSeconds(int ms = 30000) {
        auto t0 = std::chrono::steady_clock::now();
        Reply r = Ask(m_nConsolePort, "GET /login HTTP/1.1\r\n", "", ms);
        if (r.status != 200) return -1;
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    }
};

} // namespace

// Regression: four connections trickling a byte every few seconds held all of the console's
// workers (it answered nobody for as long as they went on), and every accepted connection was
// queued with its descriptor, so a local client could take the caster's descriptors.
TEST_F(HostileConsole, TricklersAndIdleConnectionsNeitherTieUpTheConsoleNorTakeDescriptors) {
    StartCaster("", 1024);
    CLegitStream stream(m_nPort, "MP1");
    ASSERT_TRUE(stream.Begin());
    stream.Run();
    ASSERT_TRUE(stream.Flows()) << stream.Error();
    const size_t before = Descriptors(m_pid);

    {
        CTricklers tricklers(m_nConsolePort, 12);
        std::this_thread::sleep_for(std::chrono::seconds(2));
        for (int i = 0; i < 3; ++i) {
            const double s = LoginPageSeconds();
            EXPECT_GE(s, 0) << "the console did not answer while tricklers pressed on it (try " << i << ")";
            EXPECT_LT(s, 10) << "try " << i;
        }
        EXPECT_TRUE(stream.Flows()) << "while trickling: " << stream.Error();
    }

    // A trickler alone (no pressure to make room) is cut once its request is overdue: 200
    // bytes at one a second would take minutes.
    {
        CPeer slow(m_nConsolePort);
        const auto t0 = std::chrono::steady_clock::now();
        bool cut = false;
        for (int i = 0; i < 60 && !cut; ++i) {
            cut = !slow.Send("G") || slow.WaitClosed(1000);
        }
        EXPECT_TRUE(cut) << "a request trickled for a minute was never cut";
        EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(40));
    }

    // Hundreds of idle connections (opened by several threads: the console's listen backlog is
    // short, and a connection that finds it full waits a second for its retry): the console keeps
    // a handful open and cuts the one idle longest for each new one, so none of them holds a
    // descriptor of the caster for long.
    std::vector<std::unique_ptr<CPeer>> idle;
    {
        std::mutex lock;
        std::vector<std::thread> openers;
        for (int t = 0; t < 10; ++t)
            openers.emplace_back([&] {
                for (int i = 0; i < 30; ++i) {
                    auto p = std::make_unique<CPeer>(m_nConsolePort);
                    std::lock_guard<std::mutex> g(lock);
                    if (p->Ok()) idle.push_back(std::move(p));
                }
            });
        for (auto& t : openers)
            t.join();
    }
    EXPECT_GE(idle.size(), 250u);
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const size_t held = Descriptors(m_pid);
    EXPECT_LE(held, before + 12) << "descriptors: " << before << " before, " << held << " with " << idle.size()
                                 << " idle console connections";
    EXPECT_GE(LoginPageSeconds(), 0) << "the console answers with the idle connections open";
    ASSERT_TRUE(stream.AddRover("127.0.0.3"));
    EXPECT_TRUE(stream.Flows()) << "a rover joined meanwhile: " << stream.Error();
    idle.clear();
    EXPECT_TRUE(Alive());
}

// Regression: failed logins slowed down the address, and every local user shares 127.0.0.1, so
// anyone could keep the operator out by failing a login now and then.
TEST_F(HostileConsole, FailedLoginsFromTheSameAddressDoNotKeepOutAKnownBrowser) {
    StartCaster();
    const Reply first = Login(m_nConsolePort, kConsolePassword);
    ASSERT_EQ(first.status, 200) << first.text;
    const std::string device = DeviceCookie(first);
    ASSERT_EQ(device.size(), 64u) << first.text;

    // Someone else fails from the same address until the address is made to wait.
    EXPECT_EQ(Login(m_nConsolePort, "guess-1").status, 401);
    EXPECT_EQ(Login(m_nConsolePort, "guess-2").status, 429) << "the address waits after a failure";
    EXPECT_EQ(Login(m_nConsolePort, kConsolePassword).status, 429) << "even the right password waits";
    EXPECT_EQ(Login(m_nConsolePort, "guess-3", "forged" + device.substr(6)).status, 429)
        << "an unknown device cookie counts as none";

    // The operator's browser is let in at once, and its own failures slow only itself.
    const Reply again = Login(m_nConsolePort, kConsolePassword, device);
    EXPECT_EQ(again.status, 200) << again.text;
    EXPECT_EQ(DeviceCookie(again), device);
    EXPECT_EQ(Login(m_nConsolePort, "typo", device).status, 401);
    EXPECT_EQ(Login(m_nConsolePort, kConsolePassword, device).status, 429);
}
