// mlog.conf and the identity files: which collector address and port the library uses, and
// which address it sends from. Only loopback addresses and names from /etc/hosts are used, so
// no name lookup leaves the machine.
#include "mlog_internal.h"
#include "runtime/ntrt_fixture.h"

#include <arpa/inet.h>

namespace {

using ConfigTest = TempHome;

// Rows in the table check these rules: the default port is 2110, the key matches in any case
// ("PORT"), a non-numeric port gives 0, the last line wins, and " port" or "portx" are not the
// key.
TEST_F(ConfigTest, CollectorAddressAndPort) {
    struct Case {
        const char* conf;     // nullptr: no mlog.conf
        const char* hostname; // nullptr: no #hostname
        const char* host;     // expected stored host name ("" for none)
        uint16_t port;
        const char* address;
    } cases[] = {
        {nullptr, nullptr, "", 2110, "127.0.0.1"},
        {"port=2200\n", "ignored", "", 2200, "127.0.0.1"},
        {"PORT=2201\r\n", nullptr, "", 2201, "127.0.0.1"},
        {"port=abc\n", nullptr, "", 0, "127.0.0.1"},
        {"port=1\nport=2\n", nullptr, "", 2, "127.0.0.1"},
        {" port=5\nportx=6\n", nullptr, "", 2110, "127.0.0.1"},
        {"server=collector.example\r\n", nullptr, "collector.example", 2110, "127.0.0.1"},
        {"server=myhost\n", "myhost\r\nsecond line", "myhost", 2110, "127.0.0.1"},
        {"server=127.0.0.2\nport=3000", "otherhost", "127.0.0.2", 3000, "127.0.0.2"},
        {"Server=a\nserver=localhost\n", "otherhost", "localhost", 2110, "127.0.0.1"},
        {"server=x\r\r\n", nullptr, "x\r", 2110, "127.0.0.1"}, // at most two line-end characters go
    };
    // Both files are removed first so that no case sees a file left by the previous one.
    for (const Case& c : cases) {
        std::filesystem::remove(real("mlog.conf"));
        std::filesystem::remove(real("#hostname"));
        if (c.conf) write_file("mlog.conf", c.conf);
        if (c.hostname) write_file("#hostname", c.hostname);
        // The address is zeroed so that the check after resolve_collector sees what this case
        // computed, not the previous case's value.
        drel::settings().address = 0;
        drel::read_config();
        drel::Settings& s = drel::settings();
        // The host is compared only when host_set is true; "" in the table stands for no server=
        // line. The "x\r\r\n" row shows that only two trailing line-end characters are stripped.
        EXPECT_EQ(s.host_set ? s.host : "", c.host) << (c.conf ? c.conf : "(none)");
        EXPECT_EQ(s.port.load(), c.port) << (c.conf ? c.conf : "(none)");
        int rc = drel::resolve_collector();
        // Settings::address holds host byte order, hence the htonl before inet_ntoa.
        in_addr a{htonl(s.address.load())};
        EXPECT_EQ(rc, 0) << c.conf;
        EXPECT_STREQ(inet_ntoa(a), c.address) << (c.conf ? c.conf : "(none)");
    }
}

// #ipaddress wins over #hostname; a non-numeric hostname such as "localhost" is looked up; with
// neither file the call returns -1.
TEST_F(ConfigTest, OwnAddressFromIpaddressElseHostname) {
    struct Case {
        const char* ipaddress;
        const char* hostname;
        int rc;
        const char* address;
    } cases[] = {
        {"127.0.0.3\r\n", "127.0.0.4", 0, "127.0.0.3"},
        {nullptr, "127.0.0.4\n", 0, "127.0.0.4"},
        {nullptr, "localhost", 0, "127.0.0.1"},
        {nullptr, nullptr, -1, nullptr},
    };
    for (const Case& c : cases) {
        std::filesystem::remove(real("#ipaddress"));
        std::filesystem::remove(real("#hostname"));
        if (c.ipaddress) write_file("#ipaddress", c.ipaddress);
        if (c.hostname) write_file("#hostname", c.hostname);
        uint32_t address = 0;
        EXPECT_EQ(mlog_getmyaddr(&address), c.rc);
        if (c.rc == 0) {
            // mlog_getmyaddr already gives network byte order, so unlike the previous test there
            // is no htonl.
            in_addr a{address}; // network byte order
            EXPECT_STREQ(inet_ntoa(a), c.address);
        }
    }
}

TEST_F(ConfigTest, InitKeepsTheHandleUsableAndSetsItsFields) {
    write_file("mlog.conf", "port=" + std::to_string(1) + "\n");
    MlogHandle h;
    // Filling the handle with 0x5A shows that init sets every field checked here itself rather
    // than finding zeros already there.
    memset(&h, 0x5A, sizeof h);
    // Only the low 16 bits of 0x10003 become the category (3); the level starts at 10.
    EXPECT_EQ(mlog_init(0x10003, &h, 1), 0);
    EXPECT_EQ(h.socket, -1);
    EXPECT_EQ(h.category, 3) << "low 16 bits kept";
    EXPECT_EQ(h.level, 10);
    // With no companion module loaded, mlog_set_loglevel returns 0.
    EXPECT_EQ(mlog_set_loglevel(&h, 90), 0);
    EXPECT_EQ(h.level, 90);
}

} // namespace
