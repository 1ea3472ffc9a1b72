/*
 * Checks how CProfile reads ini text: a leading byte order mark, keys before any section,
 * comments, quotes, case-insensitive sections and keys, repeated sections, an unclosed header, the
 * 259-byte cut of values and a file that cannot be loaded.
 */
#include "caster/base/Profile.h"

#include <gtest/gtest.h>

namespace {

TEST(ProfileTest, ReadsValuesWithProfileRules) {
    CProfile p;
    p.Parse("\xEF\xBB\xBF"
            "ignored=before any section\r\n"
            "[Api]\r\n"
            "  TimeOut =  12  \r\n"
            "; comment=1\n"
            "secretkey=\"  quoted  \"\n"
            "single='x'\n"
            "mismatch=\"x'\n"
            "novalue\n"
            "empty=\n"
            "eq=a=b\n"
            "[ second ]\n"
            "k=first\n"
            "K=second\n"
            "[API]\n"
            "late=yes\n"
            "[unclosed\n"
            "u=1");
    struct Case {
        const char* section;
        const char* key;
        const char* expected;
    } cases[] = {
        {"API", "timeout", "12"},      {"api", "SECRETKEY", "  quoted  "},
        {"api", "single", "x"},        {"api", "mismatch", "\"x'"},
        {"api", "novalue", "DEF"},     {"api", "empty", ""},
        {"api", "eq", "a=b"},          {"SECOND", "k", "first"},
        {"api", "late", "yes"},        {"unclosed", "u", "1"},
        {"", "ignored", "DEF"},        {"api", "comment", "DEF"},
        {"missing", "timeout", "DEF"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(p.Get(c.section, c.key, "DEF"), c.expected) << c.section << "/" << c.key;
}

TEST(ProfileTest, ValuesAreCutTo259Bytes) {
    CProfile p;
    p.Parse("[s]\nk=" + std::string(300, 'v') + "\n");
    EXPECT_EQ(p.Get("s", "k"), std::string(259, 'v'));
    // The default passed in is also cut to 259 bytes, not only the values read from the text.
    EXPECT_EQ(p.Get("s", "absent", std::string(300, 'd')), std::string(259, 'd'));
}

TEST(ProfileTest, MissingFileIsEmpty) {
    CProfile p;
    EXPECT_FALSE(p.Load("/nonexistent/dir/caster.ini"));
    EXPECT_EQ(p.Get("API", "timeout", "10"), "10");
    EXPECT_EQ(p.Size(), 0u);
}

} // namespace
