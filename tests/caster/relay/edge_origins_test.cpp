/*
 * Tests the parser that turns an origin list into host, port and TLS entries, and the reader that
 * collects an origin's source-table reply. The parser also reports each entry it rejects. The
 * reader is fed raw reply bytes and keeps the STR names a rover could ask for. Each table case
 * runs twice, once whole and once a byte at a time, and must end in the same state with the same
 * names. A last test feeds an endless table to show the reader stops at its caps.
 */
#include "caster/relay/EdgeOrigins.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

TEST(EdgeOrigins, ParsesListAndNamesBadEntries) {
    std::vector<std::string> bad;
    // Entries are split at commas and spaces, and the empty one between the commas is skipped
    // without a report. A missing port, port 0, an unbracketed colon in the host and port 65536
    // each land in bad, in input order.
    auto list = ParseEdgeOrigins(" o1.example:2101, tls://127.0.0.2:443 [::1]:2101,,nohost,x:0,a:b:1,h:65536,tls://[::1]:9",
                                 &bad);
    ASSERT_EQ(list.size(), 4u);
    EXPECT_EQ(list[0].strHost, "o1.example");
    EXPECT_EQ(list[0].nPort, 2101);
    EXPECT_FALSE(list[0].bTls);
    EXPECT_EQ(list[1].strHost, "127.0.0.2");
    EXPECT_TRUE(list[1].bTls);
    EXPECT_EQ(list[2].strHost, "::1");
    EXPECT_EQ(list[2].Label(), "[::1]:2101");
    EXPECT_EQ(list[3].Label(), "tls://[::1]:9");
    EXPECT_EQ(bad, (std::vector<std::string>{"nohost", "x:0", "a:b:1", "h:65536"}));
}

namespace {
std::vector<std::string> Names(const OriginTableReader& r) {
    std::vector<std::string> out;
    for (const OriginMount& m : r.Mounts())
        out.push_back(m.strName);
    return out;
}
} // namespace

TEST(EdgeOrigins, TableReader) {
    const std::string good = "SOURCETABLE 200 OK\r\nContent-Type: text/plain\r\n\r\n"
                             "STR;M1;M1;RTCM 3;;;;;;0;0\r\nCAS;x\r\nSTR;M2;;\r\nSTR;M1;dup\r\n"
                             "STR;RELAY_X;;\r\nSTR;a@b;;\r\nSTR;;;\r\nENDSOURCETABLE\r\n";
    struct Case {
        std::string text;
        bool close;
        OriginTableReader::State state;
        std::vector<std::string> names;
    } cases[] = {
        {good, false, OriginTableReader::State::Done, {"M1", "M2"}},
        {"HTTP/1.1 200 OK\r\n\r\nSTR;N;x\nENDSOURCETABLE\n", false, OriginTableReader::State::Done, {"N"}},
        // Cut short after the header: what came is kept; before it: nothing.
        {"SOURCETABLE 200 OK\r\n\r\nSTR;N;x\r\nSTR;P", true, OriginTableReader::State::Done, {"N"}},
        {"SOURCETABLE 200 OK\r\nServer: x", true, OriginTableReader::State::Failed, {}},
        {"", true, OriginTableReader::State::Failed, {}},
        {"ICY 200 OK\r\n\x01\x02", false, OriginTableReader::State::Failed, {}},
        {"HTTP/1.1 401 Unauthorized\r\n\r\n", false, OriginTableReader::State::Failed, {}},
        // An overlong body line is skipped, one in the header fails the reply.
        {"SOURCETABLE 200 OK\r\n\r\nSTR;" + std::string(5000, 'L') + "\r\nSTR;Q;\r\n", true,
         OriginTableReader::State::Done, {"Q"}},
        {"SOURCETABLE 200 OK\r\nX: " + std::string(5000, 'h'), false, OriginTableReader::State::Failed, {}},
    };
    for (const Case& c : cases) {
        // Whole, and a byte at a time: the result must not depend on how the bytes arrive.
        for (std::size_t step : {c.text.size() + 1, std::size_t(1)}) {
            OriginTableReader r;
            for (std::size_t at = 0; at < c.text.size(); at += step)
                r.Feed(std::string_view(c.text).substr(at, step));
            // Finish stands for the origin closing the connection.
            if (c.close) r.Finish();
            EXPECT_EQ(r.GetState(), c.state) << c.text.substr(0, 60);
            EXPECT_EQ(Names(r), c.names) << c.text.substr(0, 60);
        }
    }
    OriginTableReader r;
    r.Feed(good);
    EXPECT_EQ(r.Mounts()[0].strLine, "STR;M1;M1;RTCM 3;;;;;;0;0");
}

TEST(EdgeOrigins, TableReaderBoundsAnEndlessTable) {
    OriginTableReader r;
    r.Feed("SOURCETABLE 200 OK\r\n\r\n");
    std::size_t fed = 0;
    // 64u << 20 is 64 MiB, a bound that ends the loop even if the reader never leaves Reading.
    for (int i = 0; r.GetState() == OriginTableReader::State::Reading && fed < 64u << 20; ++i) {
        std::string line = "STR;M" + std::to_string(i) + ";;RTCM 3\r\n";
        fed += line.size();
        r.Feed(line);
    }
    EXPECT_EQ(r.GetState(), OriginTableReader::State::Done);
    EXPECT_LE(fed, kOriginTableMaxBytes);
    EXPECT_EQ(r.Mounts().size(), kOriginTableMaxMounts);
    // The reader's note records that the table was cut.
    EXPECT_NE(r.Note().find("cut"), std::string::npos);
}
