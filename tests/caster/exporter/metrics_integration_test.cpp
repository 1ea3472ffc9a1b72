// The metrics endpoint of the real caster: a scrape is valid Prometheus text (promtool) and its
// values are the counts the test caused; a token guards it when set; the example alert rules load.
#include "caster/ntrip/CLoginGuard.h"
#include "tests/hostile/HostileHarness.h"

#include <cstdio>
#include <map>
#include <sstream>

namespace {

using hostile::CPeer;
using hostile::FileText;

// Runs a shell command with input on its standard input; its exit status and output.
int RunWithInput(const std::string& command, const std::string& input, std::string* output) {
    char path[] = "/tmp/corvane-metrics-in-XXXXXX";
    int fd = mkstemp(path);
    if (fd < 0) return -1;
    std::ofstream(path, std::ios::binary) << input;
    close(fd);
    FILE* p = popen((command + " < " + path + " 2>&1").c_str(), "r");
    std::string out;
    char buf[4096];
    size_t n;
    while (p && (n = fread(buf, 1, sizeof buf, p)) > 0)
        out.append(buf, n);
    int status = p ? pclose(p) : -1;
    unlink(path);
    if (output) *output = out;
    return status;
}

// The caster with its metrics endpoint on a port of the kernel's choice.
class MetricsTest : public ::testing::Test {
protected:
    void Start(const std::string& ini = "") {
        hostile::RaiseOwnLimit();
        // alice may have one rover online; carol's account has expired; dave's is disabled.
        m_caster.WriteHome("lic.dat", "00001 alice ALICEKEY x 0 1 0 a\r\n"
                                      "00002 carol CAROLKEY x 20000101 0 0 c\r\n"
                                      "00003 dave DAVEKEY1 x 0 0 0 d\r\n");
        m_caster.WriteHome("licdisablelist.dat", "DAVEKEY1\r\n");
        if (!ini.empty()) m_caster.WriteHome("caster.ini", ini);
        ASSERT_TRUE(m_caster.Start(corvanetest::CasterStart().Args({"--no-console"})));
        m_nPort = m_caster.Port();
        ASSERT_TRUE(corvanetest::WaitUntil([&] { return m_caster.MetricsPort() > 0; }, 30000));
        m_nMetricsPort = m_caster.MetricsPort();
        ASSERT_NE(m_nMetricsPort, 2181);
    }

    // One scrape: the status code and the body.
    std::pair<int, std::string> Scrape(const std::string& headers = "") {
        CPeer peer(m_nMetricsPort);
        EXPECT_TRUE(peer.Send("GET /metrics HTTP/1.0\r\nHost: 127.0.0.1\r\n" + headers + "\r\n"));
        std::string reply = peer.ReadAll(20000);
        const size_t body = reply.find("\r\n\r\n");
        if (reply.rfind("HTTP/1.", 0) != 0 || body == std::string::npos) return {0, reply};
        return {std::atoi(reply.c_str() + 9), reply.substr(body + 4)};
    }
    // The samples of a scrape: "name{labels}" -> value.
    static std::map<std::string, double> Samples(const std::string& text) {
        std::map<std::string, double> out;
        std::istringstream in(text);
        std::string line;
        while (std::getline(in, line)) {
            if (line.empty() || line[0] == '#') continue;
            const size_t space = line.rfind(' ');
            out[line.substr(0, space)] = std::strtod(line.c_str() + space + 1, nullptr);
        }
        return out;
    }
    // A rover login from addr; the first line of the reply.
    std::string Rover(const std::string& user, const std::string& key, const std::string& mount,
                      const std::string& addr = "127.0.0.1") {
        CPeer rover(m_nPort, addr);
        rover.Send(hostile::RoverGet(user, key, mount));
        return rover.ReadLine(20000);
    }

    corvanetest::CCasterProcess m_caster{"metrics"};
    corvanetest::CLogSink& m_log = m_caster.Log();
    int m_nPort = 0;
    int m_nMetricsPort = 0;
};

TEST_F(MetricsTest, ScrapeIsValidAndCountsWhatHappened) {
    ASSERT_NO_FATAL_FAILURE(Start());
    // A source on M1 and a rover that receives the whole stream.
    CPeer source(m_nPort);
    const std::string request = hostile::SourceV1("alice", "ALICEKEY", "M1");
    ASSERT_TRUE(source.Send(request));
    ASSERT_EQ(source.ReadLine(), "ICY 200 OK");
    CPeer rover(m_nPort);
    ASSERT_TRUE(rover.Send(hostile::RoverGet("alice", "ALICEKEY", "M1")));
    ASSERT_EQ(rover.Read(12), "ICY 200 OK\r\n");
    ASSERT_TRUE(corvanetest::WaitUntil(
        [&] { return Samples(Scrape().second)["corvane_mount_rovers{mount=\"M1\"}"] == 1; }));
    const std::string stream = hostile::ReadData("str17_msm7_1006_500s.rtcm3").substr(0, 20000);
    ASSERT_TRUE(source.Send(stream));
    ASSERT_EQ(rover.Read(stream.size()).size(), stream.size());

    // One refusal of each reason, each from an address of its own so that the back-off of one
    // does not touch the others.
    EXPECT_EQ(Rover("alice", "WRONGKEY", "M1", "127.0.0.2"), "HTTP/1.0 401 Unauthorized");
    EXPECT_EQ(Rover("dave", "DAVEKEY1", "M1", "127.0.0.3"), "HTTP/1.0 401 Unauthorized");
    EXPECT_EQ(Rover("carol", "CAROLKEY", "M1", "127.0.0.4"), "HTTP/1.0 401 Unauthorized");
    EXPECT_EQ(Rover("alice", "ALICEKEY", "M1", "127.0.0.5"), "HTTP/1.0 503 ACCOUNT LIMITED");
    EXPECT_EQ(Rover("alice", "ALICEKEY", "NOSUCH", "127.0.0.6"), "SOURCETABLE 200 OK");
    for (int i = 0; i < CLoginGuard::kFreeFailures; ++i)
        EXPECT_EQ(Rover("mallory", "GUESS" + std::to_string(i), "M1", "127.0.0.7"),
                  "HTTP/1.0 401 Unauthorized");
    EXPECT_EQ(Rover("mallory", "GUESSNOW", "M1", "127.0.0.7"), "HTTP/1.0 401 Unauthorized"); // unchecked

    // Counters may trail the replies by a moment: wait for the last one.
    std::string text;
    std::map<std::string, double> s;
    corvanetest::WaitUntil([&] {
        auto [status, body] = Scrape();
        text = body;
        s = Samples(body);
        return status == 200 && s["corvane_logins_refused_total{reason=\"backoff\"}"] == 1 &&
               s["corvane_mount_sent_bytes_total{mount=\"M1\"}"] == double(stream.size());
    });
    std::string lint;
    EXPECT_EQ(RunWithInput("promtool check metrics", text, &lint), 0) << lint << text;

    EXPECT_EQ(s["corvane_mount_sent_bytes_total{mount=\"M1\"}"], double(stream.size()));
    EXPECT_EQ(s["corvane_mount_received_bytes_total{mount=\"M1\"}"], double(request.size() + stream.size()));
    EXPECT_EQ(s["corvane_mount_rovers{mount=\"M1\"}"], 1);
    EXPECT_EQ(s["corvane_mount_source_online{mount=\"M1\"}"], 1);
    EXPECT_GT(s["corvane_mount_valid_frames_total{mount=\"M1\"}"], 0);
    EXPECT_LT(s["corvane_mount_seconds_since_last_block{mount=\"M1\"}"], 60);
    EXPECT_EQ(s["corvane_connections{kind=\"source\"}"], 1);
    EXPECT_EQ(s["corvane_connections{kind=\"rover\"}"], 1);
    const std::map<std::string, double> refused = {{"bad_password", 1 + CLoginGuard::kFreeFailures},
                                                   {"disabled", 1},
                                                   {"expired", 1},
                                                   {"limit", 1},
                                                   {"no_mountpoint", 1},
                                                   {"backoff", 1}};
    for (const auto& [reason, n] : refused)
        EXPECT_EQ(s["corvane_logins_refused_total{reason=\"" + reason + "\"}"], n) << reason;
    EXPECT_GE(s["corvane_login_backoff_entries"], 1);
    EXPECT_GT(s["corvane_fanout_latency_seconds_count"], 0);
    EXPECT_EQ(s["corvane_fanout_latency_seconds_count"],
              s["corvane_fanout_latency_seconds_bucket{le=\"+Inf\"}"]);
    EXPECT_GT(s["corvane_open_fds"], 0);
    EXPECT_GE(s["corvane_max_fds"], s["corvane_open_fds"]);
    // The account key is a password: it names no mountpoint in a label.
    EXPECT_EQ(text.find("ALICEKEY"), std::string::npos);

    // Once the source has gone, its mountpoint stays listed as offline.
    source.Close();
    EXPECT_TRUE(corvanetest::WaitUntil([&] {
        return Samples(Scrape().second).count("corvane_mount_source_online{mount=\"M1\"}") &&
               Samples(Scrape().second)["corvane_mount_source_online{mount=\"M1\"}"] == 0;
    }));
}

TEST_F(MetricsTest, TokenIsRequiredWhenSet) {
    const std::string token = "metrics-token-0123456789";
    ASSERT_NO_FATAL_FAILURE(Start("[METRICS]\nTOKEN=" + token + "\n"));
    const struct {
        const char* what;
        std::string headers;
        int status;
    } cases[] = {
        {"no token", "", 401},
        {"wrong token", "Authorization: Bearer metrics-token-0123456788\r\n", 401},
        {"token as a prefix", "Authorization: Bearer " + token + "x\r\n", 401},
        {"other scheme", "Authorization: Basic " + token + "\r\n", 401},
        {"the token", "Authorization: Bearer " + token + "\r\n", 200},
    };
    for (const auto& c : cases) {
        auto [status, body] = Scrape(c.headers);
        EXPECT_EQ(status, c.status) << c.what;
        EXPECT_EQ(body.find("corvane_connections") != std::string::npos, c.status == 200) << c.what;
    }
    EXPECT_EQ(m_caster.Output().find(token), std::string::npos);
    EXPECT_EQ(m_log.Count(token), 0u);
}

// The example rules of the readme are valid and are the ones shipped.
TEST(MetricsRules, ExampleRulesLoad) {
    const std::string rules = std::string(CORVANE_SOURCE_DIR) + "/packaging/prometheus/corvane-rules.yml";
    std::string out;
    EXPECT_EQ(RunWithInput("promtool check rules " + rules, "", &out), 0) << out;
    // The readme shows the file indented as a code block.
    std::istringstream in(FileText(rules));
    std::string line, indented;
    while (std::getline(in, line))
        indented += (line.empty() ? "" : "    " + line) + "\n";
    EXPECT_NE(FileText(std::string(CORVANE_SOURCE_DIR) + "/README.md").find(indented), std::string::npos);
}

} // namespace
