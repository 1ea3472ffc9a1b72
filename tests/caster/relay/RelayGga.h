// Pieces of the GGA tests: the relay line they define (remote mountpoint M1, position -33.9,
// 151.2, 20 m), the request head a relay must send, the reading of a whole request and the check
// of a GGA sentence.
#ifndef CORVANE_TESTS_RELAY_RELAYGGA_H
#define CORVANE_TESTS_RELAY_RELAYGGA_H

#include "RelayPeers.h"

#include <cstdio>
#include <regex>

namespace relaytest {

// A relay of the remote played by the test, published as RELAY_ + relayMount.
inline RelayLine GgaRelay(int port, const std::string& frequency, const std::string& user,
                          const std::string& password, const std::string& relayMount) {
    RelayLine line;
    line.nPort = port;
    line.strUser = user;
    line.strPassword = password;
    line.strMount = "M1";
    line.strRelayMount = relayMount;
    line.strLat = "-33.9";
    line.strLng = "151.2";
    line.strHeight = "20";
    line.strFrequency = frequency;
    return line;
}

inline std::string RequestHead(const std::string& mount, const std::string& authorization) {
    return "GET /" + mount + " HTTP/1.1\r\nUser-Agent: NTRIP Corvane\r\nAccept: */*\r\n" + authorization +
           "\r\n";
}

// The request up to its blank line and whatever follows it within half a second.
inline std::string ReadRequest(CConn& conn) {
    std::string request = conn.Read(10000, "\r\n\r\n");
    return request + conn.Read(500);
}

// A sentence for the relay's position, without line end, with a correct lower-case checksum.
inline ::testing::AssertionResult IsGga(const std::string& text) {
    static const std::regex form(
        R"(\$GPGGA,[0-9]{6}\.00,-33\.9000000,S,151\.2000000,E,4,0,0,20\.000,M,0,M,,\*([0-9a-f]{2}))");
    std::smatch m;
    if (!std::regex_match(text, m, form)) return ::testing::AssertionFailure() << "not a GGA sentence";
    unsigned sum = 0;
    for (size_t i = 1; i < text.size() - 3; ++i)
        sum ^= static_cast<unsigned char>(text[i]);
    char hex[3];
    snprintf(hex, sizeof(hex), "%02x", sum);
    if (m[1] != hex) return ::testing::AssertionFailure() << "checksum " << m[1] << ", expected " << hex;
    return ::testing::AssertionSuccess();
}

// n consecutive blocks of a recorded stream.
inline std::vector<std::string> Blocks(size_t n, size_t size = 700) {
    const std::string data = ReadData("str17_msm7_1006_500s.rtcm3");
    std::vector<std::string> blocks;
    for (size_t i = 0; i < n; ++i)
        blocks.push_back(data.substr(i * size, size));
    return blocks;
}

} // namespace relaytest

#endif
