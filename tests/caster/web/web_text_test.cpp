// Query values and the escaping of outside text.
#include "caster/web/WebText.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace {

struct DecodeCase {
    std::string in, out;
};

TEST(WebTextTest, DecodeQueryValue) {
    const DecodeCase cases[] = {
        {"%41%2B%20x", "A++x"},
        {"a+b", "a+b"},
        {"%2b%2F", "+/"},
        {"%4", "%4"},
        {"%zz%", "%zz%"},
        {"0123456789012345678901234567890123456789", "01234567890123456789012345678901"},
        // Decoded first, then cut at 32 bytes: an encoded value compares like the same value sent plain.
        {std::string(30, 'a') + "%41", std::string(30, 'a') + "A"},
        {"%2B%2F%3D%2B%2F%3D%2B%2F%3D%2B%2F%3D%2B%2F%3D%2B%2F%3D%2B%2F%3D", "+/=+/=+/=+/=+/=+/=+/="},
        {std::string(31, 'a') + "%41%42", std::string(31, 'a') + "A"},
        {std::string(300, 'b'), std::string(32, 'b')},
    };
    for (const auto& c : cases)
        EXPECT_EQ(DecodeQueryValue(c.in), c.out) << c.in;
}

TEST(WebTextTest, EscapesKeepPlainTextAndQuoteSpecialBytes) {
    EXPECT_EQ(HtmlEscape("MOUNT_01-a.b@x"), "MOUNT_01-a.b@x");
    EXPECT_EQ(HtmlEscape("<a href=\"x\">'&'</a>"), "&lt;a href=&quot;x&quot;&gt;&#39;&amp;&#39;&lt;/a&gt;");
    EXPECT_EQ(JsonEscape("MOUNT_01 \xc3\xa4"), "MOUNT_01 \xc3\xa4");
    EXPECT_EQ(JsonEscape(std::string("a\"b\\c\n\x01", 7)), "a\\\"b\\\\c\\u000a\\u0001");
    EXPECT_EQ(QueryEscape("Ab9-._~+/@"), "Ab9-._~+/@");
    EXPECT_EQ(QueryEscape("a&b c%'<"), "a%26b%20c%25%27%3C");
    for (const char* value : {"a+b/c", "x&y=z#", "%41'\"<>"}) {
        EXPECT_EQ(DecodeQueryValue(QueryEscape(value)), value);
        EXPECT_EQ(DecodeQueryText(QueryEscape(value)), value);
    }
}

TEST(WebTextTest, DecodeQueryTextKeepsNamesWhole) {
    const DecodeCase cases[] = {
        {"a%26b%23c", "a&b#c"},
        {"M%20P+Q", "M P+Q"}, // a decoded space stays a space; "+" is a plus
        {"%C3%BC%4", "\xc3\xbc%4"},
        {std::string(100, 'x') + "%41", std::string(100, 'x') + "A"}, // names are not cut at 32 bytes
        {std::string(600, 'y'), std::string(512, 'y')},
    };
    for (const auto& c : cases)
        EXPECT_EQ(DecodeQueryText(c.in), c.out) << c.in;
}


} // namespace
