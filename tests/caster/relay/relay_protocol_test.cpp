/*
 * Tests the relay worker's pure text helpers: parsing the GGA frequency, building the GGA sentence
 * and its checksum, building the request to the remote caster, judging the remote's reply as it
 * arrives, and reading mountpoint names out of a source table. Each test feeds fixed strings and
 * compares exact results, so the expected texts are the contract, down to case, header order and
 * line ends. The reply helpers are used in sequence: RelayReplyProgress decides when enough has
 * come, RelayReplyLength then splits an accepted reply from the stream bytes, and
 * ClassifyRelayReply turns a refused one into stop or retry.
 */
#include "caster/relay/RelayProtocol.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

// Its time of day is what appears as the "123456.00" field in every expected sentence below.
constexpr int64_t k123456Utc = 1714998896; // 2024-05-06 12:34:56 UTC

// The unit suffix S or M is read in any case, and M multiplies by 60 ("10M" gives 600). "Once" in
// any case gives 0. A number with no unit, an empty text, a negative number or an unknown unit
// gives -1. A bare "S" reads its missing number as 0. Leading blanks are skipped, and an
// overflowing count saturates at INT32_MAX.
TEST(RelayGgaInterval, FrequencyTexts) {
    struct Case {
        const char* pszFrequency;
        int32_t nInterval;
    } cases[] = {
        {"Once", 0},
        {"ONCE", 0},
        {"once", 0},
        {"5S", 5},
        {"10S", 10},
        {"30s", 30},
        {"60S", 60},
        {"10M", 600},
        {"1m", 60},
        {"", -1},
        {"Onc", -1},
        {"10", -1},
        {"S", 0},
        {"-5S", -1},
        {" 7S", 7},
        {"10X", -1},
        {"99999999999M", INT32_MAX},
    };
    for (const Case& c : cases)
        EXPECT_EQ(RelayGgaInterval(c.pszFrequency), c.nInterval) << "\"" << c.pszFrequency << "\"";
}

// The latitude and longitude keep their own sign, and the hemisphere letter follows that sign:
// -33.9 gives S and -8.5 gives W. Coordinates print with seven decimals and the height with three.
// The quality, satellite, HDOP and geoid fields are fixed at 4, 0, 0 and 0.
TEST(RelayGgaSentence, SignsKeptChecksumLowerCaseAndFixedFields) {
    struct Case {
        const char* pszLat;
        const char* pszLng;
        const char* pszHeight;
        const char* pszSentence;
    } cases[] = {
        {"-33.9", "151.2", "20", "$GPGGA,123456.00,-33.9000000,S,151.2000000,E,4,0,0,20.000,M,0,M,,*62"},
        // Checksum 0x5f must be printed in lower case.
        {"47.1234567", "-8.5", "", "$GPGGA,123456.00,47.1234567,N,-8.5000000,W,4,0,0,0.000,M,0,M,,*5f"},
        // Leading number only; text without a number reads as 0.
        {"47.1234567xyz", "-8.5abc", "none",
         "$GPGGA,123456.00,47.1234567,N,-8.5000000,W,4,0,0,0.000,M,0,M,,*5f"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(BuildGgaSentence(c.pszLat, c.pszLng, c.pszHeight, k123456Utc), c.pszSentence) << c.pszLat;
}

// Odd inputs are used here: empty, a lone sign, overflow, underflow, nan, an embedded comma and an
// explicit plus. For each, the sentence must still start with "$GPGGA,", end in '*' plus two
// digits, and carry the right checksum.
TEST(RelayGgaSentence, ChecksumIsXorBetweenDollarAndStarForAnyInput) {
    for (const char* pszLat : {"", "-", "1e400", "-1e-400", "nan", "12,5", "+3"}) {
        std::string s = BuildGgaSentence(pszLat, "2", "3", k123456Utc + 1);
        ASSERT_EQ(s.substr(0, 7), "$GPGGA,");
        size_t nStar = s.rfind('*');
        ASSERT_EQ(nStar, s.size() - 3) << s;
        unsigned nSum = 0;
        // Starting at index 1 leaves the '$' out of the XOR, and stopping before the last '*'
        // leaves the checksum out.
        for (size_t i = 1; i < nStar; ++i)
            nSum ^= static_cast<unsigned char>(s[i]);
        char szSum[3];
        // %02x gives two lower-case hex digits, the form the builder must match.
        std::snprintf(szSum, sizeof szSum, "%02x", nSum);
        EXPECT_EQ(s.substr(nStar + 1), szSum) << s;
    }
}

// The header is sent even with empty credentials, where ":" encodes to "Og==". A GGA sentence goes
// right after the blank line, with no line end of its own added.
TEST(RelayRequest, AuthorizationAlwaysPresentAndGgaAfterTheBlankLine) {
    EXPECT_EQ(BuildRelayRequest("MP1", "user", "pass", ""),
              "GET /MP1 HTTP/1.1\r\nUser-Agent: NTRIP Corvane\r\nAccept: */*\r\n"
              "Authorization: Basic dXNlcjpwYXNz\r\n\r\n");
    EXPECT_EQ(BuildRelayRequest("MP1", "", "", ""),
              "GET /MP1 HTTP/1.1\r\nUser-Agent: NTRIP Corvane\r\nAccept: */*\r\n"
              "Authorization: Basic Og==\r\n\r\n");
    EXPECT_EQ(BuildRelayRequest("MP1", "user", "pass", "$GPGGA,x*00"),
              "GET /MP1 HTTP/1.1\r\nUser-Agent: NTRIP Corvane\r\nAccept: */*\r\n"
              "Authorization: Basic dXNlcjpwYXNz\r\n\r\n$GPGGA,x*00");
}

// Acceptance needs "ICY 200 OK" at the start, in any case. An HTTP 200 is not accepted.
// RelayReplyLength counts the first line with its own end: "\r\n" gives 12, a bare "\n" gives 11
// (the "\r\n" after it is stream data), and no end gives 10.
TEST(RelayReply, AcceptanceAndClassification) {
    EXPECT_TRUE(RelayReplyAccepted("ICY 200 OK\r\n"));
    EXPECT_TRUE(RelayReplyAccepted("icy 200 ok"));
    EXPECT_FALSE(RelayReplyAccepted("ICY 200"));
    EXPECT_FALSE(RelayReplyAccepted("HTTP/1.1 200 OK\r\n"));
    // What of an accepted first block is reply and not stream data.
    EXPECT_EQ(RelayReplyLength("ICY 200 OK\r\n"), 12u);
    EXPECT_EQ(RelayReplyLength("ICY 200 OK\r\n\xD3\x13\n"), 12u);
    EXPECT_EQ(RelayReplyLength("icy 200 ok\n\r\n"), 11u);
    EXPECT_EQ(RelayReplyLength("ICY 200 OK"), 10u);

    // A stop comes only when "Unauthorized" with a capital U appears, even past a NUL. A source
    // table reply reads as an offline mountpoint. Any other block is quoted in the retry status,
    // up to its first NUL.
    struct Case {
        std::string strBlock;
        bool bStop;
        std::string strStatus;
    } cases[] = {
        {"HTTP/1.1 401 Unauthorized\r\n\r\n", true, "stop(Unauthorized)"},
        {std::string("X\0 Unauthorized", 15), true, "stop(Unauthorized)"},
        {"HTTP/1.1 401 unauthorized\r\n", false, "retry(HTTP/1.1 401 unauthorized\r\n)"},
        {"SOURCETABLE 200 OK\r\nSTR;A;\r\n", false, "retry(Mount Point is offline)"},
        {"sourcetable 200 OK", false, "retry(Mount Point is offline)"},
        {"HTTP/1.1 200 OK\r\n\r\n", false, "retry(HTTP/1.1 200 OK\r\n\r\n)"},
        {std::string("BAD\0TAIL", 8), false, "retry(BAD)"},
        {"", false, "retry()"},
    };
    for (const Case& c : cases) {
        RelayReplyVerdict v = ClassifyRelayReply(c.strBlock);
        EXPECT_EQ(v.bStop, c.bStop) << c.strBlock;
        EXPECT_EQ(v.strStatus, c.strStatus);
    }
}

// A reply is decided once its first line has ended (or the remote has ended): a reply line split
// over receives, "ICY 20" then "0 OK\r\n", was refused for good.
TEST(RelayReply, ProgressOfAReplyThatComesInPieces) {
    using S = RelayReplyState;
    // A reply stays Partial until its first line ends. Once kRelayReplyMax bytes have come, a
    // decision is forced: an ICY start is accepted and anything else is refused. An empty reply
    // stays Partial even when the remote has ended.
    struct Case {
        std::string strCollected;
        bool bEnded;
        RelayReplyState state;
    } cases[] = {
        {"", false, S::Partial},
        {"", true, S::Partial}, // nothing came: no reply to judge
        {"ICY 20", false, S::Partial},
        {"icy 200 ok", false, S::Partial}, // its line end may still follow
        {"ICY 20", true, S::Partial},      // cut short: the end of the session, not a refusal
        {"ICY 200 OK\r\n", false, S::Accepted},
        {"ICY 200 OK\n\xD3", false, S::Accepted},
        {"ICY 200 OK" + std::string(kRelayReplyMax, 'x'), false, S::Accepted}, // bounded
        {"HTTP/1.1 401 Unauth", false, S::Partial},
        {"HTTP/1.1 401 Unauthorized\r\n", false, S::Refused},
        {"ERROR - Bad Password", true, S::Refused},
        {"ICX", false, S::Partial}, // not ICY, but its first line goes on
        {std::string(kRelayReplyMax, 'x'), false, S::Refused}, // bounded
    };
    for (const Case& c : cases)
        EXPECT_EQ(RelayReplyProgress(c.strCollected, c.bEnded), c.state)
            << "\"" << c.strCollected.substr(0, 30) << "\" ended " << c.bEnded;
}

// With an empty user, the Authorization header is left out and the password is ignored. Mount
// names come from lines starting "STR;" in any case, taken as the text up to the next ';' or the
// line end. "STRX;" and CAS lines give nothing, and reading stops at a NUL, so "C" is never
// reached.
TEST(RemoteTableText, RequestAndMountpointNames) {
    EXPECT_EQ(BuildTableRequest("user", "pass"),
              "GET / HTTP/1.1\r\nUser-Agent: NTRIP Corvane\r\nAccept: */*\r\n"
              "Authorization: Basic dXNlcjpwYXNz\r\n\r\n");
    EXPECT_EQ(BuildTableRequest("", "ignored"),
              "GET / HTTP/1.1\r\nUser-Agent: NTRIP Corvane\r\nAccept: */*\r\n\r\n");

    EXPECT_EQ(ParseSourceTableMounts("SOURCETABLE 200 OK\r\nSTR;MP1;x;RTCM 3\r\nstr;MP2;\r\n\n\nCAS;a;b\r\n"
                                     "STR;LAST\r\nSTRX;NO;\r\nENDSOURCETABLE\r\n"),
              (std::vector<std::string>{"MP1", "MP2", "LAST"}));
    EXPECT_EQ(ParseSourceTableMounts(std::string("STR;A;\nSTR;B;\0STR;C;\n", 22)),
              (std::vector<std::string>{"A", "B"}));
    EXPECT_TRUE(ParseSourceTableMounts("HTTP/1.1 401 Unauthorized\r\n\r\n").empty());
    EXPECT_EQ(ParseSourceTableMounts("STR;;"), (std::vector<std::string>{""}));
}

} // namespace
