// Relays between real programs: a CorvaneNtripCaster relaying a mountpoint of another
// CorvaneNtripCaster, and one relaying str2str acting as a caster. The relay mountpoint's client
// must receive the upstream's bytes exactly (no reply text of the remote caster inside the
// stream), as the upstream's own client receives them. Also: nobody on the network logs in with
// the built-in relay account.
#include "RelayPeers.h"

#include "caster/accounts/AccountKey.h"

using namespace relaytest;

namespace {

TEST(RelayPeers, CasterRelaysAnotherCasterByteExact) {
    CCaster up("up");
    ASSERT_TRUE(up.Start()) << up.Output();
    CPeer source(up.Port());
    ASSERT_TRUE(source.Send("SOURCE alice@ALICEKEY /MP1\r\nSource-Agent: NTRIP test/1.0\r\n\r\n"));
    ASSERT_EQ(source.Read(12), "ICY 200 OK\r\n");
    auto own = AttachClient(up.Port(), kAuthAlice, "MP1");
    ASSERT_TRUE(own);

    RelayLine line;
    line.nPort = up.Port();
    line.strUser = "alice";
    line.strPassword = "ALICEKEY";
    line.strMount = "MP1";
    line.strRelayMount = "R1";
    CCaster down("down", line.Text());
    ASSERT_TRUE(down.Start()) << down.Output();

    RelayStream([&](const std::string& piece) { return source.Send(piece); }, *own, down.Port(), "RELAY_R1");
    // The relay logged in upstream as a client of alice's mountpoint; the relay client is counted
    // under the relay account downstream.
    EXPECT_TRUE(up.Log().Logged("NtripClient MP1(alice) was connected.", 2));
    EXPECT_TRUE(down.Log().Logged("NtripClient RELAY_R1 was connected."));
    EXPECT_EQ(down.Log().Count("Failed to mount:"), 0u);
}

TEST(RelayPeers, CasterRelaysStr2strCasterByteExact) {
    if (!Executable(kStr2str)) GTEST_SKIP() << "str2str is not installed";
    CCaster down("str2str-down");
    // str2str as an NTRIP caster with one mountpoint and a password, fed from its standard input,
    // on a port held for it (it sets SO_REUSEADDR, so it binds the held port).
    CPortReservation upHold;
    const int upPort = upHold.Port();
    ASSERT_GT(upPort, 0);
    corvanetest::CChildProcess up(
        {kStr2str, "-out", "ntripc://relay:secret@:" + std::to_string(upPort) + "/STR1"},
        corvanetest::ChildSetup().Cwd(down.Home()).Output(down.Home() + "/str2str.log").PipeStdin());
    std::unique_ptr<CPeer> own = AttachClient(upPort, kAuthRelay, "STR1");
    ASSERT_TRUE(own) << FileText(down.Home() + "/str2str.log");

    RelayLine line;
    line.nPort = upPort;
    line.strUser = "relay";
    line.strPassword = "secret";
    line.strMount = "STR1";
    line.strRelayMount = "S1";
    std::ofstream(down.Home() + "/relaymnt.dat", std::ios::binary) << line.Text();
    ASSERT_TRUE(down.Start()) << down.Output();

    RelayStream([&](const std::string& piece) { return up.Write(piece); }, *own, down.Port(), "RELAY_S1");
    EXPECT_TRUE(down.Log().Logged("NtripClient RELAY_S1 was connected."));
    EXPECT_EQ(down.Log().Count("Failed to mount:"), 0u);
}

// The built-in relay account exists for the relay workers; uploads and client requests with it
// get the same refusals as a wrong password.
TEST(RelayPeers, RelayAccountRefusedAtBothLogins) {
    RelayLine line;
    CPortReservation nobody; // held and never listened on: the relay is refused and ends at once
    line.nPort = nobody.Port();
    line.strMount = "M";
    line.strRelayMount = "R1";
    CCaster caster("volthern", line.Text());
    // The source table is refused like a mountpoint only while it is not open to everyone.
    std::ofstream(caster.Home() + "/CorvaneNtripCaster.ini") << "[CONSOLE]\nOPENTABLE=0\n";
    ASSERT_TRUE(caster.Start()) << caster.Output();
    CPeer source(caster.Port());
    ASSERT_TRUE(source.Send("SOURCE alice@ALICEKEY /MP1\r\nSource-Agent: NTRIP test/1.0\r\n\r\n"));
    ASSERT_EQ(source.Read(12), "ICY 200 OK\r\n");

    auto reply = [&](const std::string& request) {
        CPeer p(caster.Port());
        EXPECT_TRUE(p.Send(request));
        std::string r = p.ReadAll(10000);
        EXPECT_TRUE(p.Closed()) << "not closed after the refusal: " << r;
        return r;
    };
    auto basic = [](const std::string& user, const std::string& password) {
        return "Authorization: Basic " + Base64Encode(user + ":" + password) + "\r\n";
    };
    auto sourceV1 = [](const std::string& password, const std::string& mount) {
        return "SOURCE " + password + " /" + mount + "\r\nSource-Agent: NTRIP test/1.0\r\n\r\n";
    };
    auto sourceV2 = [&](const std::string& user, const std::string& password, const std::string& mount) {
        return "POST /" + mount + " HTTP/1.1\r\nHost: 127.0.0.1\r\nNtrip-Version: Ntrip/2.0\r\n" +
               basic(user, password) + "User-Agent: NTRIP test/2.0\r\n\r\n";
    };
    auto client = [&](const std::string& user, const std::string& password, const std::string& path) {
        return "GET /" + path + " HTTP/1.0\r\nUser-Agent: NTRIP test/1.0\r\n" + basic(user, password) +
               "\r\n";
    };
    auto masked = [](std::string r) {
        size_t at = r.find("Date:");
        if (at != std::string::npos) r.erase(at, r.find("\r\n", at) - at);
        return r;
    };

    const std::string badV1 = reply(sourceV1("bob@WRONGKEY", "X"));
    EXPECT_EQ(badV1, "ERROR - Bad User or Password\r\n");
    for (const char* password : {"VOLTHERN@VOLTHERN", "volthern@VOLTHERN", "VOLTHERN"})
        EXPECT_EQ(reply(sourceV1(password, "X")), badV1) << password;

    const std::string badV2 = masked(reply(sourceV2("bob", "WRONGKEY", "X")));
    EXPECT_TRUE(badV2.starts_with("HTTP/1.1 401 Unauthorized\r\n")) << badV2;
    for (const char* user : {"VOLTHERN", "volthern"})
        EXPECT_EQ(masked(reply(sourceV2(user, "VOLTHERN", "X"))), badV2) << user;

    // Clients: an ordinary mountpoint, the relay mountpoint and the source table.
    for (const char* path : {"MP1", "RELAY_R1", ""}) {
        const std::string refused = reply(client("bob", "WRONGKEY", path));
        EXPECT_TRUE(refused.starts_with("HTTP/1.0 401 Unauthorized\r\n")) << refused;
        for (const char* user : {"VOLTHERN", "volthern"})
            EXPECT_EQ(reply(client(user, "VOLTHERN", path)), refused) << user << " /" << path;
    }
    EXPECT_EQ(caster.Log().Count("NtripServer X@VOLTHERN"), 0u);
    EXPECT_EQ(caster.Log().Count("NtripClient"), 0u);
}

} // namespace
