// The real CorvaneNtripCaster program with real NTRIP peers: str2str as an NTRIP 1.0 source and
// as an NTRIP 1.0 client, curl as an NTRIP 2.0 client of a source that uploads with chunked
// transfer coding. Each client's output must equal the recorded stream the source sent.
//
// The caster runs in a temporary home (also its working directory, which holds the accounts);
// its log sink is watched for the admission lines that tell when a source or client is in place.
#include "NtripHarness.h"
#include "tests/support/CasterProcess.h"

#include <sys/stat.h>

#include <cstring>

using namespace ntriptest;

namespace {

using corvanetest::CChildProcess;
using corvanetest::Executable;
using corvanetest::FileText;

off_t FileSize(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 ? st.st_size : 0;
}

const std::string kStr2str = "/usr/bin/str2str";
const std::string kCurl = "/usr/bin/curl";

class CasterProcess : public ::testing::Test {
protected:
    void SetUp() override {
        m_caster.WriteHome("lic.dat", "00001 alice ALICEKEY x 0 0 0 a\r\n");
        ASSERT_TRUE(m_caster.Start());
        m_nPort = m_caster.Port();
        m_strHome = m_caster.Home();
    }
    void TearDown() override {
        m_arrPeers.clear();
        m_caster.Stop();
    }
    CChildProcess* Spawn(std::vector<std::string> argv, const std::string& output, bool pipeStdin = false) {
        m_arrPeers.push_back(std::make_unique<CChildProcess>(
            std::move(argv),
            pipeStdin ? corvanetest::ChildSetup().Cwd(m_strHome).Output(m_strHome + "/" + output).PipeStdin()
                      : corvanetest::ChildSetup().Cwd(m_strHome).Output(m_strHome + "/" + output)));
        return m_arrPeers.back().get();
    }
    // Waits until the caster has logged text n times.
    bool Logged(const std::string& text, size_t n = 1) { return m_caster.Log().Logged(text, n); }

    corvanetest::CCasterProcess m_caster{"peers"};
    std::string m_strHome;
    int m_nPort = 0;
    std::vector<std::unique_ptr<CChildProcess>> m_arrPeers;
};

// The first bytes of a recorded station stream, sent in pieces of kPiece bytes. The caster
// writes a piece at the start of a client's buffer only when all earlier sends to it have been
// completed, so each piece goes only once the client has everything before it, and a moment
// later: the client's buffer never fills up, however busy the machine.
const size_t kStreamBytes = 60000;
const size_t kPiece = 500;

} // namespace

TEST_F(CasterProcess, Str2strSourceAndClientByteExact) {
    if (!Executable(kStr2str)) GTEST_SKIP() << "str2str is not installed";
    const std::string data = ReadData("str17_msm7_1006_500s.rtcm3").substr(0, kStreamBytes);
    ASSERT_EQ(data.size(), kStreamBytes);
    const std::string port = std::to_string(m_nPort);

    // NTRIP 1.0 source reading the stream from its standard input.
    CChildProcess* source =
        Spawn({kStr2str, "-out", "ntrips://:alice@ALICEKEY@127.0.0.1:" + port + "/MP1:STRTEXT"}, "source.log",
              true);
    ASSERT_TRUE(Logged("NtripServer MP1(alice) was connected")) << FileText(m_strHome + "/source.log");

    // Its announced STR text is listed as it came.
    {
        CPeer p(m_nPort);
        ASSERT_TRUE(p.Send(ClientGet("alice", "ALICEKEY", "")));
        EXPECT_NE(p.ReadAll().find("\r\n\r\nSTR;STRTEXT\r\n"), std::string::npos);
    }

    const std::string out = m_strHome + "/client.rtcm";
    Spawn({kStr2str, "-in", "ntrip://alice:ALICEKEY@127.0.0.1:" + port + "/MP1", "-out", "file://" + out},
          "client.log");
    ASSERT_TRUE(Logged("NtripClient MP1(alice) was connected.")) << FileText(m_strHome + "/client.log");

    for (size_t at = 0; at < data.size(); at += kPiece) {
        ASSERT_TRUE(source->Write(data.substr(at, kPiece)));
        size_t want = std::min(data.size(), at + kPiece);
        ASSERT_TRUE(WaitUntil([&] { return size_t(FileSize(out)) >= want; }, 20000))
            << "client has " << FileSize(out) << " of " << want << " bytes";
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    EXPECT_TRUE(FileText(out) == data) << "the client's output differs from the stream sent";
}

TEST_F(CasterProcess, Ntrip2ChunkedSourceAndClientsByteExact) {
    const std::string data = ReadData("two_stations_legacy_msm_switch.rtcm3").substr(0, kStreamBytes);
    ASSERT_EQ(data.size(), kStreamBytes);

    CPeer source(m_nPort);
    ASSERT_TRUE(source.Send(SourceV2("alice", "ALICEKEY", "MP2", true)));
    ASSERT_EQ(MaskDate(source.ReadUntil("\r\n\r\n")), kSourceV2Ok);

    // A client that reads the raw stream, chunk framing included.
    CPeer raw(m_nPort);
    ASSERT_TRUE(raw.Send(ClientGet("alice", "ALICEKEY", "MP2", 2)));
    ASSERT_EQ(MaskDate(raw.ReadUntil("\r\n\r\n")), ClientV2Ok(true));
    ASSERT_TRUE(Logged("NtripClient MP2(alice) was connected."));

    // A real HTTP client that undoes the chunked coding.
    const bool curl = Executable(kCurl);
    const std::string out = m_strHome + "/curl.out";
    CChildProcess* client = nullptr;
    if (curl) {
        client = Spawn({kCurl, "-sSN", "-o", out, "-D", m_strHome + "/curl.head", "-H",
                        "Ntrip-Version: Ntrip/2.0", "-A", "NTRIP curl", "-u", "alice:ALICEKEY",
                        "http://127.0.0.1:" + std::to_string(m_nPort) + "/MP2"},
                       "curl.log");
        ASSERT_TRUE(Logged("NtripClient MP2(alice) was connected.", 2)) << FileText(m_strHome + "/curl.log");
    }

    std::string sent, got;
    for (size_t at = 0; at < data.size(); at += kPiece) {
        std::string piece = data.substr(at, kPiece);
        char head[16];
        snprintf(head, sizeof(head), "%zx\r\n", piece.size());
        std::string chunk = head + piece + "\r\n";
        ASSERT_TRUE(source.Send(chunk));
        sent += chunk;
        got += raw.Read(chunk.size());
        ASSERT_EQ(got.size(), sent.size());
        if (curl) {
            size_t want = std::min(data.size(), at + kPiece);
            ASSERT_TRUE(WaitUntil([&] { return size_t(FileSize(out)) >= want; }, 20000))
                << "curl has " << FileSize(out) << " of " << want << " bytes";
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    EXPECT_TRUE(got == sent) << "the raw client's stream differs from the chunks sent";
    if (!curl) GTEST_SKIP() << "curl is not installed; the decoded stream was not checked";

    // The last chunk ends the body: curl finishes cleanly with the whole stream.
    ASSERT_TRUE(source.Send("0\r\n\r\n"));
    EXPECT_EQ(client->WaitExit(), 0) << FileText(m_strHome + "/curl.log");
    EXPECT_NE(FileText(m_strHome + "/curl.head").find("Transfer-Encoding: chunked\r\n"), std::string::npos);
    EXPECT_TRUE(FileText(out) == data) << "curl's output differs from the stream sent";
}
