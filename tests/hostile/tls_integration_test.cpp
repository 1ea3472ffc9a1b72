// The TLS listener of the real CorvaneNtripCaster, with a self-signed certificate that openssl
// makes in the caster's home: curl as an NTRIP 2.0 rover and as a chunked NTRIP 2.0 source,
// openssl s_client as an NTRIP 1.0 rover, a relay over TLS to a second caster (and one whose
// certificate does not verify), and what a TLS port must survive: a client hello that never
// ends, a 64 KB client hello, plain text, noise. Every stream is checked byte for byte against
// what the other side sent.
#include "tests/caster/relay/RelayPeers.h"

#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <chrono>
#include <cstdio>

using namespace relaytest;

namespace {

const std::string kCurl = "/usr/bin/curl";
const std::string kOpenssl = "/usr/bin/openssl";

// The request deadline of the fixture's caster, in seconds.
constexpr int kRequestSeconds = 3;

size_t FileSize(const std::string& path) {
    return FileText(path).size();
}

// The data of chunked transfer coding (the caster passes a chunked source's framing through to
// its clients); a chunk not yet whole is left out.
std::string Dechunk(const std::string& coded) {
    std::string data;
    size_t at = 0;
    for (;;) {
        size_t eol = coded.find("\r\n", at);
        if (eol == std::string::npos) break;
        const size_t size = std::strtoul(coded.substr(at, eol - at).c_str(), nullptr, 16);
        if (size == 0 || eol + 2 + size + 2 > coded.size()) break;
        data += coded.substr(eol + 2, size);
        at = eol + 2 + size + 2;
    }
    return data;
}

// A caster with a plain and a TLS listener; its certificate names localhost and 127.0.0.1.
class TlsCaster : public ::testing::Test {
protected:
    void SetUp() override {
        if (!Executable(kOpenssl) || !Executable(kCurl)) GTEST_SKIP() << "openssl or curl is not installed";
        ASSERT_GT(m_tlsHold.Port(), 0);
        const std::string home = m_caster.Home();
        const std::string make = kOpenssl +
                                 " req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2"
                                 " -subj /CN=localhost -addext subjectAltName=DNS:localhost,IP:127.0.0.1"
                                 " -keyout '" + home + "/tls.key' -out '" + home + "/tls.crt' >/dev/null 2>&1";
        ASSERT_EQ(system(make.c_str()), 0);
        // Relative names: the files are found in the home directory.
        std::ofstream(home + "/caster.ini") << "[TLS]\r\nPORT=" << m_tlsHold.Port()
                                            << "\r\nCERT=tls.crt\r\nKEY=tls.key\r\n[LIMITS]\r\nREQUESTTIMEOUT="
                                            << kRequestSeconds << "\r\nPENDINGPERADDRESS=0\r\n";
        ASSERT_TRUE(m_caster.Start()) << m_caster.Output();
        ASSERT_TRUE(m_caster.Log().Logged("TLS listener on port " + std::to_string(m_tlsHold.Port())))
            << m_caster.Log().Text();
    }
    void TearDown() override {
        if (HasFailure()) std::cout << "caster log:\n" << m_caster.Log().Text();
    }

    std::string Cert() const { return m_caster.Home() + "/tls.crt"; }
    std::string TlsUrl(const std::string& mount) const {
        return "https://127.0.0.1:" + std::to_string(m_tlsHold.Port()) + "/" + mount;
    }
    // A plain NTRIP 1.0 source of mount.
    std::unique_ptr<CPeer> PlainSource(const std::string& mount) {
        auto s = std::make_unique<CPeer>(m_caster.Port());
        if (!s->Send("SOURCE alice@ALICEKEY /" + mount + "\r\nSource-Agent: NTRIP test/1.0\r\n\r\n") ||
            s->Read(12) != "ICY 200 OK\r\n")
            return nullptr;
        return s;
    }
    // Sends the first bytes of the recorded stream in pieces through send until got() holds as
    // many; the bytes sent.
    std::string Stream(const std::function<bool(const std::string&)>& send, const std::function<size_t()>& got,
                       size_t total = 60000) {
        const std::string data = ReadData("str17_msm7_1006_500s.rtcm3").substr(0, total);
        std::string sent;
        for (size_t at = 0; at < data.size(); at += 1000) {
            const std::string piece = data.substr(at, 1000);
            if (!send(piece)) break;
            sent += piece;
            // One piece at a time: no buffer on the way ever fills, so nothing may be dropped.
            if (!WaitUntil([&] { return got() >= sent.size(); }, 20000)) break;
        }
        return sent;
    }

    CPortReservation m_tlsHold; // the TLS port, held until the caster binds it
    CCaster m_caster{"tls"};
};

TEST_F(TlsCaster, CurlRoverOverTlsGetsPlainSourceByteExact) {
    auto source = PlainSource("TM1");
    ASSERT_TRUE(source);
    const std::string out = m_caster.Home() + "/curl.out";
    corvanetest::CChildProcess curl({kCurl, "-sSN", "--cacert", Cert(), "-o", out, "-D", m_caster.Home() + "/curl.head", "-H",
                   "Ntrip-Version: Ntrip/2.0", "-A", "NTRIP curl", "-u", "alice:ALICEKEY", TlsUrl("TM1")},
                  corvanetest::ChildSetup().Cwd(m_caster.Home()).Output(m_caster.Home() + "/curl.log"));
    ASSERT_TRUE(m_caster.Log().Logged("NtripClient TM1(alice) was connected.")) << FileText(m_caster.Home() + "/curl.log");
    const std::string sent = Stream([&](const std::string& p) { return source->Send(p); }, [&] { return FileSize(out); });
    EXPECT_EQ(sent.size(), 60000u);
    EXPECT_TRUE(FileText(out) == sent) << "curl has " << FileSize(out) << " bytes, which differ from the "
                                       << sent.size() << " sent";
    EXPECT_NE(FileText(m_caster.Home() + "/curl.head").find("HTTP/1.1 200 OK"), std::string::npos);
}

TEST_F(TlsCaster, CurlChunkedSourceOverTlsReachesPlainRoverByteExact) {
    corvanetest::CChildProcess curl({kCurl, "-sS", "--cacert", Cert(), "-T", "-", "-X", "POST", "-H", "Transfer-Encoding: chunked",
                   "-H", "Expect:", "-H", "Ntrip-Version: Ntrip/2.0", "-A", "NTRIP curl", "-u", "alice:ALICEKEY",
                   TlsUrl("TM2")},
                  corvanetest::ChildSetup().Cwd(m_caster.Home()).Output(m_caster.Home() + "/curl.log").PipeStdin());
    auto rover = AttachClient(m_caster.Port(), kAuthAlice, "TM2");
    ASSERT_TRUE(rover) << FileText(m_caster.Home() + "/curl.log");
    std::string got;
    const std::string sent = Stream([&](const std::string& p) { return curl.Write(p); },
                                    [&] {
                                        got += rover->Read(1 << 16, 20); // what has arrived
                                        return Dechunk(got).size();
                                    });
    EXPECT_EQ(sent.size(), 60000u);
    EXPECT_TRUE(Dechunk(got) == sent) << "the rover has " << Dechunk(got).size()
                                      << " bytes of chunk data, which differ from the " << sent.size() << " sent";
}

// openssl s_client speaking NTRIP 1.0 to the TLS port; its output (after its own lines about the
// certificate) from the reply on.
class SClientRover {
public:
    SClientRover(const std::string& home, int port, const std::string& cert, const std::string& mount)
        : m_out(home + "/s_client-" + mount + ".out"),
          m_process({kOpenssl, "s_client", "-quiet", "-verify_return_error", "-CAfile", cert, "-connect",
                     "127.0.0.1:" + std::to_string(port)},
                    corvanetest::ChildSetup().Cwd(home).Output(m_out).PipeStdin()) {
        m_process.Write("GET /" + mount + " HTTP/1.0\r\nUser-Agent: NTRIP s_client\r\n" + kAuthAlice + "\r\n");
    }
    std::string Reply() const {
        std::string text = FileText(m_out);
        size_t at = text.find("ICY 200 OK\r\n");
        return at == std::string::npos ? std::string() : text.substr(at);
    }

private:
    std::string m_out;
    corvanetest::CChildProcess m_process;
};

TEST_F(TlsCaster, SClientAsNtrip1RoverGetsPlainSourceByteExact) {
    auto source = PlainSource("TM3");
    ASSERT_TRUE(source);
    SClientRover rover(m_caster.Home(), m_tlsHold.Port(), Cert(), "TM3");
    ASSERT_TRUE(WaitUntil([&] { return !rover.Reply().empty(); }, 20000));
    const size_t head = rover.Reply().size();
    ASSERT_EQ(head, 12u); // the reply alone: nothing of the stream has been sent yet
    const std::string sent =
        Stream([&](const std::string& p) { return source->Send(p); }, [&] { return rover.Reply().size() - head; });
    EXPECT_EQ(sent.size(), 60000u);
    EXPECT_TRUE(rover.Reply().substr(head) == sent) << "s_client has " << rover.Reply().size() - head
                                                    << " bytes, which differ from the " << sent.size() << " sent";
}

TEST_F(TlsCaster, RelayOverTlsIsByteExactAndChecksTheCertificate) {
    auto source = PlainSource("TM4");
    ASSERT_TRUE(source);
    auto own = AttachClient(m_caster.Port(), kAuthAlice, "TM4");
    ASSERT_TRUE(own);

    // The upstream's TLS port; one relay trusts its certificate, the other only the system's
    // store, which does not know it.
    auto tlsLine = [&](const std::string& relayMount, const std::string& caFile) {
        RelayLine line;
        line.nPort = m_tlsHold.Port();
        line.strUser = "alice";
        line.strPassword = "ALICEKEY";
        line.strMount = "TM4";
        line.strRelayMount = relayMount;
        std::string text = line.Text();
        return text.substr(0, text.size() - 2) + "\t1\t" + caFile + "\r\n";
    };
    CCaster down("tls-down", tlsLine("T1", Cert()) + tlsLine("T2", ""));
    ASSERT_TRUE(down.Start()) << down.Output();

    RelayStream([&](const std::string& piece) { return source->Send(piece); }, *own, down.Port(), "RELAY_T1");
    EXPECT_TRUE(down.Log().Logged("Relay RELAY_T2: TLS to 127.0.0.1:" + std::to_string(m_tlsHold.Port()) + " failed"));
    EXPECT_EQ(down.Log().Count("Relay RELAY_T1: TLS"), 0u);
    EXPECT_TRUE(m_caster.Log().Logged("NtripClient TM4(alice) was connected.", 2)); // own and RELAY_T1's
    EXPECT_EQ(m_caster.Log().Count("NtripClient TM4(alice) was connected."), 2u);
    if (HasFailure()) std::cout << "downstream log:\n" << down.Log().Text();
}

// Bytes of a TLS record of type handshake (22) with the given body.
std::string Record(const std::string& body) {
    return std::string("\x16\x03\x01", 3) + char(body.size() >> 8) + char(body.size() & 0xff) + body;
}

TEST_F(TlsCaster, BadInputOnTheTlsPortIsClosedWhileStreamsFlow) {
    // A TLS rover and a plain one of the same source keep receiving while the attacks run.
    auto source = PlainSource("TM5");
    ASSERT_TRUE(source);
    SClientRover tlsRover(m_caster.Home(), m_tlsHold.Port(), Cert(), "TM5");
    ASSERT_TRUE(WaitUntil([&] { return !tlsRover.Reply().empty(); }, 20000));
    auto plainRover = AttachClient(m_caster.Port(), kAuthAlice, "TM5");
    ASSERT_TRUE(plainRover);

    // A client hello (type 1) whose handshake header announces 65535 bytes, sent whole in records
    // of 16 KiB.
    std::string huge = std::string("\x01\x00\xff\xff\x03\x03", 6) + std::string(65535 - 2, 'A');
    std::string hugeRecords;
    for (size_t at = 0; at < huge.size(); at += 16384)
        hugeRecords += Record(huge.substr(at, 16384));
    // The start of a client hello that promises 508 more bytes that never come.
    const std::string unfinished = std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11) + "0123456789";
    std::string noise;
    for (int i = 0; i < 4096; ++i)
        noise += char((i * 131 + 7) & 0xff);

    struct Case {
        const char* name;
        std::string bytes;
        bool untilDeadline; // kept open until the request deadline, not refused at once
    };
    const Case cases[] = {
        {"64 KB client hello", hugeRecords, false},
        {"plain-text NTRIP request", "GET /TM5 HTTP/1.0\r\nUser-Agent: NTRIP x\r\n" + kAuthAlice + "\r\n", false},
        {"noise", noise, false},
        {"client hello that never finishes", unfinished, true},
        {"nothing at all", "", true},
    };
    // Many of each at once, so that a connection that held a worker would show as a stall.
    constexpr int kEach = 40;
    std::vector<std::unique_ptr<CPeer>> peers;
    const auto start = std::chrono::steady_clock::now();
    for (const Case& c : cases)
        for (int i = 0; i < kEach; ++i) {
            peers.push_back(std::make_unique<CPeer>(m_tlsHold.Port()));
            ASSERT_TRUE(peers.back()->Ok()) << c.name;
            peers.back()->Send(c.bytes); // may fail once the caster has closed: that is the point
        }

    // The refused ones go long before the deadline (all of them, on a busy machine too).
    for (size_t c = 0; c < std::size(cases); ++c) {
        if (cases[c].untilDeadline) continue;
        for (int i = 0; i < kEach; ++i) {
            EXPECT_TRUE(peers[c * kEach + size_t(i)]->WaitClosed(20000)) << cases[c].name;
            EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(kRequestSeconds * 1000 - 500))
                << cases[c].name;
        }
    }

    // The streams go on while the rest wait for their deadline, byte for byte to both rovers.
    std::string plainGot;
    const size_t head = tlsRover.Reply().size();
    const std::string sent = Stream([&](const std::string& p) { return source->Send(p); },
                                    [&] {
                                        plainGot += plainRover->Read(1 << 16, 20);
                                        return std::min(plainGot.size(), tlsRover.Reply().size() - head);
                                    },
                                    20000);
    EXPECT_EQ(sent.size(), 20000u);
    EXPECT_TRUE(plainGot == sent) << "the plain rover's stream differs";
    EXPECT_TRUE(tlsRover.Reply().substr(head) == sent) << "the TLS rover's stream differs";

    for (size_t c = 0; c < std::size(cases); ++c)
        for (int i = 0; cases[c].untilDeadline && i < kEach; ++i)
            EXPECT_TRUE(peers[c * kEach + size_t(i)]->WaitClosed(kRequestSeconds * 1000 + 20000)) << cases[c].name;
    EXPECT_TRUE(m_caster.Log().Logged("TLS handshake failed"));
    // One line a second at most for the whole flood.
    EXPECT_LT(m_caster.Log().Count("TLS handshake failed"), 10u);
    EXPECT_TRUE(m_caster.Log().Logged("request deadline"));

    // A new TLS rover is served as before.
    auto again = PlainSource("TM6");
    ASSERT_TRUE(again);
    SClientRover late(m_caster.Home(), m_tlsHold.Port(), Cert(), "TM6");
    EXPECT_TRUE(WaitUntil([&] { return !late.Reply().empty(); }, 20000));
}

// A TLS rover of the test's own, with a small receive buffer, that can stop reading.
class CTlsRover {
public:
    CTlsRover(int port, const std::string& request) : m_peer(port, 4096) {
        m_ctx = SSL_CTX_new(TLS_client_method());
        m_ssl = m_ctx && m_peer.Ok() ? SSL_new(m_ctx) : nullptr;
        if (!m_ssl || SSL_set_fd(m_ssl, m_peer.Fd()) != 1 || SSL_connect(m_ssl) != 1 ||
            SSL_write(m_ssl, request.data(), int(request.size())) != int(request.size())) {
            m_strError = "no TLS connection";
            return;
        }
        fcntl(m_peer.Fd(), F_SETFL, fcntl(m_peer.Fd(), F_GETFL) | O_NONBLOCK);
    }
    ~CTlsRover() {
        SSL_free(m_ssl);
        SSL_CTX_free(m_ctx);
    }
    // Appends what arrives to *out until done() holds, the stream fails or ends, or ms pass.
    void ReadInto(std::string* out, const std::function<bool()>& done, int ms) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        char buf[16384];
        while (m_strError.empty() && !done() && std::chrono::steady_clock::now() < end) {
            ERR_clear_error();
            int n = SSL_read(m_ssl, buf, sizeof(buf));
            if (n > 0) {
                out->append(buf, size_t(n));
                continue;
            }
            if (SSL_get_error(m_ssl, n) != SSL_ERROR_WANT_READ) {
                char text[256] = "the stream ended";
                if (unsigned long code = ERR_get_error()) ERR_error_string_n(code, text, sizeof(text));
                m_strError = text;
                break;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            pollfd p{m_peer.Fd(), POLLIN, 0};
            poll(&p, 1, int(std::clamp<long long>(left.count(), 0, 50)));
        }
    }
    const std::string& Error() const { return m_strError; }

private:
    CPeer m_peer;
    SSL_CTX* m_ctx = nullptr;
    SSL* m_ssl = nullptr;
    std::string m_strError;
};

// Whether got is sent with some stretches left out: the caster drops whole blocks for a client
// that does not keep up, never a part of one and never reordered. sent counts up in 4-byte
// words, so that every 16 bytes of it occur once.
::testing::AssertionResult StretchesInOrder(const std::string& got, const std::string& sent) {
    size_t from = 0;
    size_t at = 0;
    int gaps = 0;
    while (at < got.size()) {
        if (from < sent.size() && got[at] == sent[from]) {
            ++at, ++from;
            continue;
        }
        if (got.size() - at < 16) return ::testing::AssertionFailure() << "a stray tail of " << got.size() - at;
        auto next = std::search(sent.begin() + long(from), sent.end(), got.begin() + long(at), got.begin() + long(at) + 16);
        if (next == sent.end())
            return ::testing::AssertionFailure() << "bytes at " << at << " are no later part of the stream";
        from = size_t(next - sent.begin());
        ++gaps;
    }
    return ::testing::AssertionSuccess() << gaps << " gaps";
}

TEST_F(TlsCaster, SlowTlsRoverLosesWholeBlocksOnlyAndCatchesUp) {
    auto source = PlainSource("TM7");
    ASSERT_TRUE(source);
    CTlsRover rover(m_tlsHold.Port(), "GET /TM7 HTTP/1.0\r\nUser-Agent: NTRIP test\r\n" + kAuthAlice + "\r\n");
    std::string got;
    rover.ReadInto(&got, [&] { return got.size() >= 12; }, 20000);
    ASSERT_EQ(got, "ICY 200 OK\r\n") << rover.Error();
    got.clear();

    std::string sent;
    for (uint32_t word = 0; sent.size() < 9000000; ++word) {
        const char be[4] = {char(word >> 24), char(word >> 16), char(word >> 8), char(word)};
        sent.append(be, 4);
    }
    // The flood while the rover reads nothing: the caster's buffer for it fills and it drops.
    const size_t flood = 8000000;
    for (size_t at = 0; at < flood; at += 1000)
        ASSERT_TRUE(source->Send(sent.substr(at, 1000)));
    // Then the rover reads again and the rest comes at a pace it keeps up with.
    for (size_t at = flood; at < sent.size(); at += 4000) {
        ASSERT_TRUE(source->Send(sent.substr(at, 4000)));
        rover.ReadInto(&got, [] { return false; }, 5);
    }
    rover.ReadInto(&got, [&] { return got.size() >= 16 && got.compare(got.size() - 16, 16, sent, sent.size() - 16) == 0; },
                   20000);
    ASSERT_EQ(rover.Error(), "");
    EXPECT_LT(got.size(), sent.size()) << "nothing was dropped: the test did not fill the rover's buffer";
    EXPECT_TRUE(StretchesInOrder(got, sent));
    // It has caught up: the last 100 KB came whole.
    ASSERT_GE(got.size(), 100000u);
    EXPECT_TRUE(got.compare(got.size() - 100000, 100000, sent, sent.size() - 100000) == 0);
}

TEST(TlsSettings, UnusableCertificateOrPortLeavesTheTlsListenerOffAndThePlainOneOn) {
    CPortReservation hold;
    const int taken = ListenLoopback(); // a port somebody else listens on
    ASSERT_GE(taken, 0);
    const struct {
        const char* name;
        int port;
        std::string logged; // after the home directory's path
    } cases[] = {
        {"bad certificate", hold.Port(), "TLS listener off: certificate \""},
        {"port taken", PortOf(taken), "TLS listener off: port " + std::to_string(PortOf(taken)) + " cannot be opened."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CCaster caster("tls-off");
        const bool badCertificate = c.port == hold.Port();
        if (badCertificate) {
            std::ofstream(caster.Home() + "/tls.crt") << "-----BEGIN CERTIFICATE-----\nnot a certificate\n";
        } else {
            ASSERT_EQ(system(("cd '" + caster.Home() + "' && " + kOpenssl +
                              " req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2"
                              " -subj /CN=localhost -keyout tls.key -out tls.crt >/dev/null 2>&1").c_str()),
                      0);
        }
        std::ofstream(caster.Home() + "/caster.ini") << "[TLS]\nPORT=" << c.port << "\nCERT=tls.crt\nKEY=tls.key\n";
        ASSERT_TRUE(caster.Start()) << caster.Output();
        EXPECT_TRUE(caster.Log().Logged(c.logged)) << caster.Log().Text();
        EXPECT_EQ(caster.Log().Count("TLS listener on port"), 0u);
        if (badCertificate) {
            EXPECT_FALSE(CPeer(hold.Port()).Ok());
        }
        auto source = std::make_unique<CPeer>(caster.Port());
        ASSERT_TRUE(source->Send("SOURCE alice@ALICEKEY /P1\r\nSource-Agent: NTRIP test/1.0\r\n\r\n"));
        EXPECT_EQ(source->Read(12), "ICY 200 OK\r\n");
        source.reset();
        caster.Stop();
        EXPECT_TRUE(caster.Log().Logged("Stop Listen")) << "the caster did not stop cleanly";
    }
    close(taken);
}

} // namespace
