// The record layout, the format sanitising and the fallback letters.
#include "mlog_internal.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

TEST(Record, HeaderBytesAreLittleEndianWithTheStampMagic) {
    uint8_t record[drel::kRecordMax];
    NtTimeval stamp{0x01020304, 7999}; // 7 ms
    size_t len = drel::build_record(record, 70000, 0x8001, stamp, 0xA0B0C0D0, "hi", 2);
    // The header takes 16 bytes, so two text bytes give a record of 18, and that length is itself
    // the first little-endian field.
    ASSERT_EQ(len, 18u);
    // Traced field by field: 70000 keeps only its low 16 bits (0x1170), then comes the category
    // 0x8001, then 7999 µs as 7 ms ORed into 0x9800, then the seconds, then the last 32-bit
    // argument, each little-endian.
    const std::vector<uint8_t> expected = {18,   0,    0x70, 0x11, 0x01, 0x80, 0x07, 0x98, 0x04,
                                           0x03, 0x02, 0x01, 0xD0, 0xC0, 0xB0, 0xA0, 'h',  'i'};
    EXPECT_EQ(std::vector<uint8_t>(record, record + len), expected);

    stamp.tv_usec = 999999;
    drel::build_record(record, 0, 1, stamp, 0, "", 0);
    // 999999 µs truncates to 999 ms, which still fits below the 0x9800 bits.
    EXPECT_EQ(record[6] | record[7] << 8, 999 | 0x9800);
    // Text beyond 255 bytes is dropped: 16 + 255 = 271.
    EXPECT_EQ(drel::build_record(record, 0, 1, stamp, 0, std::string(300, 'x').c_str(), 300), 271u);
}

TEST(Record, SanitisingReplacesNonPrintableCharactersOfTheFormat) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {"plain %d text", "plain %d text"},
        {"line end\r\n", "line end.."},
        {"tab\there\x7f", "tab.here."},
        {"温度 %d°C", "温度 %d°C"},       // printable multibyte characters stay
        {"nel\xc2\x85 end", "nel.. end"}, // a non-printable two-byte character: both bytes
        {"bad \xff byte", "bad . byte"},  // not UTF-8 at all
        {std::string(300, 'a'), std::string(255, 'a')},
        {std::string(254, 'a') + "温", std::string(254, 'a') + "\xe6"}, // cut character ends the walk
    };
    // The output buffer holds kTextMax characters plus the terminator, so a 300-character format
    // comes back as 255 characters.
    for (const Case& c : cases) {
        char out[drel::kTextMax + 1];
        drel::sanitize_format(c.in.c_str(), out);
        EXPECT_EQ(std::string(out), c.out) << c.in;
    }
}

// Categories 1 to 3 map to their own letters and the other low values shown map to X. With bit
// 0x8000 set the result is SX whatever the low bits are, even 1.
TEST(Record, FallbackLetters) {
    struct Case {
        uint16_t category;
        const char* letter;
    } cases[] = {{1, "N"}, {2, "D"},       {3, "G"},       {0, "X"},
                 {7, "X"}, {0x8001, "SX"}, {0x8000, "SX"}, {0x8003, "SX"}};
    for (const Case& c : cases)
        EXPECT_STREQ(drel::category_letter(c.category), c.letter) << c.category;
}

} // namespace
