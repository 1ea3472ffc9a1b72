// The nearest-base mountpoint in the real program: three bases at known positions upload
// distinguishable RTCM 3 frames (their 1005 position, then data frames), cut into pieces that
// split frames on purpose; rovers ask for NEAR and report positions in GGA. Whatever a rover
// receives is parsed into frames with their CRC: every byte after the reply belongs to a whole
// good frame, and the bases follow each other as the positions say.
#include "NmeaSentence.h"
#include "NtripHarness.h"
#include "tests/caster/stream/stream_analyser_frames.h"
#include "tests/support/CasterProcess.h"

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <thread>

using namespace ntriptest;

namespace {

using corvanetest::WaitUntil;

struct Place {
    double lat, lon;
};

// Bases about 22 km (1 to 2) and 33 km (1 to 3) apart.
const Place kBases[3] = {{48.0, 11.0}, {48.0, 11.3}, {48.3, 11.0}};

using nmeatest::Sentence;

std::string Gga(const Place& p) {
    char body[128];
    const double lat = std::fabs(p.lat), lon = std::fabs(p.lon);
    std::snprintf(body, sizeof(body), "GPGGA,120000.00,%02d%07.4f,%c,%03d%07.4f,%c,4,12,0.8,500.0,M,47.0,M,1.0,0001",
                  int(lat), (lat - int(lat)) * 60, p.lat < 0 ? 'S' : 'N', int(lon), (lon - int(lon)) * 60,
                  p.lon < 0 ? 'W' : 'E');
    return Sentence(body) + "\r\n";
}

double Km(const Place& a, const Place& b) {
    const double r = M_PI / 180, dLat = (b.lat - a.lat) * r, dLon = (b.lon - a.lon) * r;
    const double h = std::sin(dLat / 2) * std::sin(dLat / 2) +
                     std::cos(a.lat * r) * std::cos(b.lat * r) * std::sin(dLon / 2) * std::sin(dLon / 2);
    return 2 * 6371.0088 * std::asin(std::sqrt(h));
}

// A base's RTCM 3 frames: its 1005 position and three data frames; the four bits after each
// message number (the seed, or the station number's top bits) name the base.
frames::Bytes Epoch(int base) {
    const double a = 6378137.0, f = 1 / 298.257223563, e2 = f * (2 - f);
    const double lat = kBases[base - 1].lat * M_PI / 180, lon = kBases[base - 1].lon * M_PI / 180;
    const double n = a / std::sqrt(1 - e2 * std::sin(lat) * std::sin(lat));
    frames::Bytes out = frames::Rtcm3(frames::StationPayload(1005, n * std::cos(lat) * std::cos(lon),
                                                             n * std::cos(lat) * std::sin(lon),
                                                             n * (1 - e2) * std::sin(lat), base << 8));
    for (int type : {1077, 1087, 1097})
        frames::Append(out, frames::Rtcm3Msg(type, 40 + 10 * base, uint32_t(base)));
    return out;
}

// A base uploading its epochs in pieces of 37 bytes (frames split across sends) until stopped,
// then closing at the end of a whole epoch.
class CBase {
public:
    // announce: an STR header naming the base's position in its source-table entry.
    CBase(int port, int id, bool announce = false) : m_peer(port), m_nId(id), m_bAnnounce(announce) {}
    ~CBase() { Stop(); }
    bool Login() {
        char str[160];
        std::snprintf(str, sizeof(str), "STR: BASE%d;Base %d;RTCM 3;;2;GPS;Net;DEU;%.2f;%.2f;0;0;test;none;B;N;9600;\r\n",
                      m_nId, m_nId, kBases[m_nId - 1].lat, kBases[m_nId - 1].lon);
        return m_peer.Send(SourceV1("alice", "ALICEKEY", "BASE" + std::to_string(m_nId), m_bAnnounce ? str : "")) &&
               m_peer.ReadUntil("\r\n", 20000).starts_with("ICY 200 OK");
    }
    void Run() {
        m_thread = std::thread([this] {
            const frames::Bytes epoch = Epoch(m_nId);
            const std::string bytes(epoch.begin(), epoch.end());
            while (!m_bStop.load()) {
                for (size_t i = 0; i < bytes.size(); i += 37) {
                    if (!m_peer.Send(bytes.substr(i, 37))) return;
                    std::this_thread::sleep_for(std::chrono::milliseconds(5));
                }
            }
        });
    }
    void Stop() {
        m_bStop.store(true);
        if (m_thread.joinable()) m_thread.join();
        m_peer.Close();
    }

private:
    CPeer m_peer;
    int m_nId;
    bool m_bAnnounce;
    std::atomic<bool> m_bStop{false};
    std::thread m_thread;
};

// What a rover received after its reply, as frames.
struct Received {
    std::vector<int> bases;   // the base of each frame, in order
    size_t cut = 0;           // bytes that were not a whole good frame
    size_t pending = 0;       // bytes of a frame still arriving
};

Received ParseFrames(const std::string& s) {
    Received r;
    size_t i = 0;
    while (i < s.size()) {
        if (static_cast<uint8_t>(s[i]) != 0xD3) {
            ++r.cut;
            ++i;
            continue;
        }
        if (s.size() - i < 6) break;
        const size_t len = (static_cast<uint8_t>(s[i + 1]) & 3) * 256 + static_cast<uint8_t>(s[i + 2]);
        if (s.size() - i < len + 6) break;
        const auto* f = reinterpret_cast<const uint8_t*>(s.data() + i);
        const uint32_t crc = uint32_t(f[len + 3]) << 16 | uint32_t(f[len + 4]) << 8 | f[len + 5];
        if (frames::Crc24qBitwise(f, len + 3) != crc) {
            ++r.cut;
            ++i;
            continue;
        }
        r.bases.push_back(f[4] & 0x0F);
        i += len + 6;
    }
    r.pending = s.size() - i;
    return r;
}

// A rover of the NEAR mountpoint that keeps reading its stream in the background.
class CRover {
public:
    explicit CRover(int port) : m_peer(port) {}
    ~CRover() {
        m_bStop.store(true);
        if (m_thread.joinable()) m_thread.join();
    }
    // The request with a position, repeated every half second until the reply (a base that
    // must first be fetched is found by a later position).
    bool Begin(const Place& at) {
        if (!m_peer.Send(ClientGet("alice", "ALICEKEY", "NEAR") + Gga(at))) return false;
        std::string head;
        for (int i = 0; i < 30 && head.size() < kIcyOk.size() && !m_peer.Closed(); ++i) {
            if (i > 0 && !m_peer.Send(Gga(at))) return false;
            head += m_peer.Read(kIcyOk.size() - head.size(), 500);
        }
        if (head != kIcyOk) return false;
        m_thread = std::thread([this] {
            while (!m_bStop.load()) {
                std::string piece = m_peer.Read(1, 100);
                std::lock_guard<std::mutex> g(m_lock);
                m_strStream += piece;
            }
        });
        return true;
    }
    bool Send(const std::string& s) { return m_peer.Send(s); }
    Received Frames() {
        std::lock_guard<std::mutex> g(m_lock);
        return ParseFrames(m_strStream);
    }
    // Waits until frames of base have arrived after every frame seen so far.
    bool WaitFor(int base, int ms = 30000) {
        const size_t seen = Frames().bases.size();
        return WaitUntil(
            [&] {
                const Received r = Frames();
                for (size_t i = seen; i < r.bases.size(); ++i)
                    if (r.bases[i] == base) return true;
                return false;
            },
            ms);
    }

private:
    CPeer m_peer;
    std::atomic<bool> m_bStop{false};
    std::thread m_thread;
    std::mutex m_lock;
    std::string m_strStream;
};

class NearMount : public ::testing::Test {
protected:
    virtual std::string ExtraIni() const { return ""; }
    void SetUp() override {
        m_caster.WriteHome("lic.dat", "00001 alice ALICEKEY x 0 0 0 a\r\n00002 bob BOBKEY x 0 0 0 b\r\n");
        m_caster.WriteHome("caster.ini", "[NEAR]\r\nMOUNT=NEAR\r\nMAXKM=50\r\nSWITCHKM=5\r\n" + ExtraIni());
        ASSERT_TRUE(m_caster.Start(corvanetest::CasterStart().MetricsPort(0)));
        m_nPort = m_caster.Port();
        for (int id = 1; id <= 3; ++id) {
            m_arrBases.push_back(std::make_unique<CBase>(m_nPort, id));
            ASSERT_TRUE(m_arrBases.back()->Login()) << "base " << id;
            m_arrBases.back()->Run();
        }
        // Every base's position and format are known once its first frame (the 1005) has been
        // analysed: the table then names each as RTCM 3.
        ASSERT_TRUE(WaitUntil(
            [&] {
                const std::string table = MissingMountReply();
                for (int id = 1; id <= 3; ++id)
                    if (table.find("STR;BASE" + std::to_string(id) + ";;RTCM3;") == std::string::npos) return false;
                return true;
            },
            60000));
    }
    void TearDown() override {
        m_arrBases.clear();
        m_caster.Stop();
    }
    // The rovers counted on a mountpoint by the metrics endpoint ("" when unreadable).
    std::string RoverMetric(const std::string& mount) {
        CPeer scrape(m_caster.MetricsPort());
        scrape.Send("GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
        const std::string text = scrape.ReadAll(10000);
        const std::string key = "corvane_mount_rovers{mount=\"" + mount + "\"} ";
        const size_t at = text.find(key);
        return at == std::string::npos ? "" : text.substr(at + key.size(), text.find('\n', at) - at - key.size());
    }
    // What a client asking for a mountpoint nobody uploads gets (the account's source table).
    std::string MissingMountReply() {
        CPeer c(m_nPort);
        c.Send(ClientGet("alice", "ALICEKEY", "NOSUCH"));
        return c.ReadAll(20000);
    }

    corvanetest::CCasterProcess m_caster{"near"};
    int m_nPort = 0;
    std::vector<std::unique_ptr<CBase>> m_arrBases;
};

// Rovers that send their position only once they have the stream's reply.
class NearMountEarlyReply : public NearMount {
protected:
    std::string ExtraIni() const override { return "EARLYOK=1\r\n"; }
};

} // namespace

// The rover travels from base 1 towards base 2, lingers where base 3 is nearer by less than the
// switch distance, and then loses base 2: it receives whole frames of 1, then of 2, then of 3.
TEST_F(NearMount, RoverFollowsTheNearestBaseAtFrameBoundaries) {
    const auto t0 = std::chrono::steady_clock::now();
    std::vector<std::string> trace;
    auto note = [&](int base, const Place& at) {
        char line[128];
        const long ms = long(std::chrono::duration_cast<std::chrono::milliseconds>(
                                 std::chrono::steady_clock::now() - t0).count());
        std::snprintf(line, sizeof(line), "t=%6ld ms  base %d  %.1f km", ms, base, Km(at, kBases[base - 1]));
        trace.push_back(line);
    };

    const Place nearOne{48.01, 11.01};
    CRover rover(m_nPort);
    ASSERT_TRUE(rover.Begin(nearOne));
    ASSERT_TRUE(rover.WaitFor(1)) << "no frames of base 1";
    note(1, nearOne);
    EXPECT_TRUE(WaitUntil([&] { return RoverMetric("BASE1") == "1"; })) << "the rover is counted on base 1";

    // Near base 2: positions every half second (the caster decides at most once a second).
    const Place nearTwo{48.02, 11.29};
    std::atomic<bool> moving{true};
    Place at = nearTwo;
    std::mutex atLock;
    std::thread gga([&] {
        while (moving.load()) {
            Place p;
            {
                std::lock_guard<std::mutex> g(atLock);
                p = at;
            }
            rover.Send(Gga(p));
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
        }
    });
    ASSERT_TRUE(rover.WaitFor(2)) << "no switch to base 2";
    note(2, nearTwo);
    EXPECT_TRUE(WaitUntil([&] { return RoverMetric("BASE2") == "1" && RoverMetric("BASE1") == "0"; }))
        << "the rover is counted on base 2 alone";

    // Where base 3 is nearer than base 2 by under 5 km: the rover stays on base 2.
    const Place between{48.16, 11.17};
    ASSERT_LT(Km(between, kBases[2]), Km(between, kBases[1]));
    ASSERT_GT(Km(between, kBases[2]) + 5, Km(between, kBases[1]));
    {
        std::lock_guard<std::mutex> g(atLock);
        at = between;
    }
    std::this_thread::sleep_for(std::chrono::seconds(3));
    const size_t before = rover.Frames().bases.size();
    std::this_thread::sleep_for(std::chrono::seconds(1));
    {
        const Received r = rover.Frames();
        for (size_t i = before; i < r.bases.size(); ++i)
            ASSERT_EQ(r.bases[i], 2) << "the rover left base 2 although base 3 is not 5 km nearer";
        ASSERT_GT(r.bases.size(), before) << "base 2's frames stopped";
    }

    // Base 2 goes offline: the nearest remaining base within reach (3) takes over.
    m_arrBases[1]->Stop();
    ASSERT_TRUE(rover.WaitFor(3)) << "no switch to base 3 after base 2 left";
    note(3, between);
    moving.store(false);
    gga.join();

    // Every byte belonged to a whole good frame, and the bases came in one run each: 1, 2, 3.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const Received r = rover.Frames();
    EXPECT_EQ(r.cut, 0u) << "bytes outside whole good frames";
    std::vector<int> runs;
    for (int b : r.bases)
        if (runs.empty() || runs.back() != b) runs.push_back(b);
    EXPECT_EQ(runs, (std::vector<int>{1, 2, 3}));
    EXPECT_TRUE(m_caster.Log().Logged("switches from BASE1(alice) (", 1));
    EXPECT_TRUE(m_caster.Log().Logged("switches from BASE2(alice) (offline, ", 1));

    std::printf("switching trace (time, base, distance of the rover's position):\n");
    for (const std::string& line : trace)
        std::printf("  %s\n", line.c_str());
    std::printf("caster's lines:\n");
    std::string logged = m_caster.Log().Text();
    for (size_t pos = 0; (pos = logged.find("NEAR rover", pos)) != std::string::npos; ++pos)
        std::printf("  %s\n", logged.substr(pos, logged.find('\n', pos) - pos).c_str());
}

// Without a usable position in time, or with none within reach, a NEAR rover gets exactly the
// reply of a mountpoint that has no source; the source table lists NEAR as wanting GGA.
TEST_F(NearMount, NoUsablePositionGetsTheMissingMountpointReply) {
    const std::string missing = MissingMountReply();
    ASSERT_TRUE(missing.starts_with("SOURCETABLE 200 OK\r\n")) << missing;
    EXPECT_NE(missing.find("STR;NEAR;Nearest base;RTCM3;;;GNSS;CorvaneNet;;0.0;0.0;1;"), std::string::npos)
        << missing;

    std::string wrongSum = Gga(kBases[0]);
    wrongSum[wrongSum.size() - 3] = wrongSum[wrongSum.size() - 3] == '0' ? '1' : '0';
    const struct {
        const char* what;
        std::string bytes;
    } cases[] = {
        {"nothing after the request", ""},
        {"wrong checksum", wrongSum},
        {"garbage", std::string("\x01\x02\xff garbage $GP\r\n\r\n", 19)},
        {"overlong line ending in a good sentence", std::string(3000, 'G') + Gga(kBases[0])},
        {"latitude out of range", Sentence("GPGGA,120000,9500.000,N,01100.000,E,4,12,0.8,500,M,47,M,,") + "\r\n"},
        {"longitude out of range", Sentence("GPGGA,120000,4800.000,N,19000.000,E,4,12,0.8,500,M,47,M,,") + "\r\n"},
        {"empty fields", Sentence("GPGGA,,,,,,,,,,,,,,") + "\r\n"},
        {"a flood of junk lines", [] {
             std::string s;
             for (int i = 0; i < 5000; ++i) s += "$GPGGA,junk," + std::to_string(i) + "*00\r\n";
             return s;
         }()},
        {"position beyond reach", Gga({50.0, 11.0})},
    };
    // All at once: the wait runs for every rover together.
    std::vector<std::unique_ptr<CPeer>> rovers;
    for (const auto& c : cases) {
        rovers.push_back(std::make_unique<CPeer>(m_nPort));
        ASSERT_TRUE(rovers.back()->Send(ClientGet("alice", "ALICEKEY", "NEAR") + c.bytes)) << c.what;
    }
    // Another rover meanwhile gets its stream: the refused ones cost it nothing.
    CPeer other(m_nPort);
    ASSERT_TRUE(other.Send(ClientGet("alice", "ALICEKEY", "NEAR") + Gga(kBases[0])));
    ASSERT_EQ(other.Read(kIcyOk.size()), kIcyOk);
    for (size_t i = 0; i < rovers.size(); ++i) {
        const std::string reply = rovers[i]->ReadAll(40000);
        EXPECT_TRUE(rovers[i]->Closed()) << cases[i].what;
        EXPECT_EQ(reply, missing) << cases[i].what;
    }
    const Received r = ParseFrames(other.Read(2000, 20000));
    EXPECT_FALSE(r.bases.empty());
    EXPECT_EQ(r.cut, 0u);
}

// NTRIP 2.0: the position in the Ntrip-GGA header suffices, and the reply is the 2.0 one.
TEST_F(NearMount, Version2RoverWithNtripGgaHeader) {
    CPeer rover(m_nPort);
    std::string request = ClientGet("alice", "ALICEKEY", "NEAR", 2);
    const std::string gga = Gga({48.29, 11.01});
    request.insert(request.size() - 2, "Ntrip-GGA: " + gga);
    ASSERT_TRUE(rover.Send(request));
    const std::string head = rover.ReadUntil("\r\n\r\n");
    ASSERT_EQ(MaskDate(head.substr(0, head.find("\r\n\r\n") + 4)), ClientV2Ok(false));
    const Received r = ParseFrames(head.substr(head.find("\r\n\r\n") + 4) + rover.Read(1500, 20000));
    ASSERT_FALSE(r.bases.empty());
    EXPECT_EQ(r.cut, 0u);
    for (int b : r.bases)
        EXPECT_EQ(b, 3);
}

// With EARLYOK=1 a rover gets the stream's reply at once: str2str, which sends its GGA only
// after that reply, receives base 3's whole frames; a rover that sends no position is closed
// after the wait without a source table.
TEST_F(NearMountEarlyReply, RoverSendingGgaAfterTheReply) {
    const std::string str2str = "/usr/bin/str2str";
    if (!corvanetest::Executable(str2str)) GTEST_SKIP() << "str2str is not installed";
    const std::string out = m_caster.Root() + "/rover.rtcm3";
    corvanetest::CChildProcess rover({str2str, "-in", "ntrip://alice:ALICEKEY@127.0.0.1:" + std::to_string(m_nPort) + "/NEAR",
                                      "-p", "48.29", "11.01", "500", "-n", "1000", "-out", "file://" + out},
                                     corvanetest::ChildSetup().Output(m_caster.Root() + "/rover.log"));
    ASSERT_TRUE(WaitUntil([&] { return corvanetest::FileText(out).size() >= 1500; }, 60000))
        << corvanetest::FileText(m_caster.Root() + "/rover.log");
    rover.Stop();
    const Received r = ParseFrames(corvanetest::FileText(out));
    EXPECT_EQ(r.cut, 0u);
    ASSERT_FALSE(r.bases.empty());
    for (int b : r.bases)
        EXPECT_EQ(b, 3);

    CPeer silent(m_nPort);
    ASSERT_TRUE(silent.Send(ClientGet("alice", "ALICEKEY", "NEAR")));
    EXPECT_EQ(silent.ReadAll(40000), kIcyOk);
    EXPECT_TRUE(silent.Closed());
}

// On an edge, the origins' mountpoints take part by the positions of their table entries: the
// nearest one's relay starts when a rover is near it, and the rover gets it from a whole frame;
// moving on, it switches to the next one, fetched the same way.
TEST(NearOnEdge, OriginMountpointsStartOnDemandForTheRover) {
    const std::string accounts = "00001 alice ALICEKEY x 0 0 0 a\r\n";
    corvanetest::CCasterProcess origin{"near-origin"};
    origin.WriteHome("lic.dat", accounts);
    ASSERT_TRUE(origin.Start());
    std::vector<std::unique_ptr<CBase>> bases;
    for (int id = 1; id <= 2; ++id) {
        bases.push_back(std::make_unique<CBase>(origin.Port(), id, true));
        ASSERT_TRUE(bases.back()->Login()) << "base " << id;
        bases.back()->Run();
    }
    corvanetest::CCasterProcess edge{"near-edge"};
    edge.WriteHome("lic.dat", accounts);
    edge.WriteHome("caster.ini", "[EDGE]\r\nORIGINS=127.0.0.1:" + std::to_string(origin.Port()) +
                                     "\r\nUSER=alice\r\nKEY=ALICEKEY\r\nLINGER=2\r\nTABLEREFRESH=1\r\nTIMEOUT=2\r\n"
                                     "[NEAR]\r\nMOUNT=NEAR\r\n");
    ASSERT_TRUE(edge.Start());
    ASSERT_TRUE(WaitUntil([&] {
        CPeer c(edge.Port());
        c.Send(ClientGet("alice", "ALICEKEY", "NOSUCH"));
        const std::string table = c.ReadAll(5000);
        return table.find("STR;BASE1;") != std::string::npos && table.find("STR;BASE2;") != std::string::npos;
    }, 30000));

    const Place nearTwo{48.02, 11.29};
    CRover rover(edge.Port());
    ASSERT_TRUE(rover.Begin(nearTwo)) << edge.Log().Text();
    EXPECT_TRUE(edge.Log().Logged("Edge relay BASE2 started"));
    ASSERT_TRUE(rover.WaitFor(2));

    std::atomic<bool> moving{true};
    std::thread gga([&] {
        while (moving.load()) {
            rover.Send(Gga({48.01, 11.01}));
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
        }
    });
    const bool moved = rover.WaitFor(1);
    moving.store(false);
    gga.join();
    ASSERT_TRUE(moved) << "no switch to base 1 through its relay";
    EXPECT_TRUE(edge.Log().Logged("Edge relay BASE1 started"));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const Received r = rover.Frames();
    EXPECT_EQ(r.cut, 0u) << "bytes outside whole good frames";
    std::vector<int> runs;
    for (int b : r.bases)
        if (runs.empty() || runs.back() != b) runs.push_back(b);
    EXPECT_EQ(runs, (std::vector<int>{2, 1}));
    // Base 2's relay has lost its last rover and ends after its linger.
    EXPECT_TRUE(edge.Log().Logged("Edge relay BASE2 stopped"));
}
