// An NMEA sentence as rovers send it: "$", the body, "*" and the XOR checksum of the body
// (without the line end).
#ifndef CORVANE_TESTS_CASTER_NTRIP_NMEASENTENCE_H
#define CORVANE_TESTS_CASTER_NTRIP_NMEASENTENCE_H

#include <cstdio>
#include <string>

namespace nmeatest {

inline std::string Sentence(const std::string& body) {
    unsigned sum = 0;
    for (char c : body)
        sum ^= static_cast<unsigned char>(c);
    char tail[8];
    std::snprintf(tail, sizeof(tail), "*%02X", sum);
    return "$" + body + tail;
}

} // namespace nmeatest

#endif
