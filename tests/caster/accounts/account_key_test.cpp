/*
 * Checks the Base64 helpers and the account-key wrappers of AccountKey.h through their results
 * alone. A table of text and expected bytes drives a parameterised decode test, in which
 * std::nullopt marks text that Base64Decode must refuse. A second test pins the encodings of short
 * inputs and round-trips 70 growing byte strings. The account-key tests encode blocks with a key
 * text and decode them back, covering the piece sizes, the 16..47 byte key-text window and where
 * decoding stops on short, damaged or surplus input.
 */
#include "caster/accounts/AccountKey.h"

#include <gtest/gtest.h>

namespace {

// bytes holds the exact decoded string, embedded zero bytes included, or std::nullopt when the
// text must be rejected.
struct DecodeCase {
    const char* text;
    std::optional<std::string> bytes;
};

// Expected strings that contain a NUL are built with an explicit length, because a plain literal
// would end at the zero byte; "TWE" therefore expects three bytes, the last one '\0'.
const DecodeCase kDecodeCases[] = {
    {"", std::string()},
    {"TWFu", std::string("Man")},
    {"TWE=", std::string("Ma")},
    {"TQ==", std::string("M")},
    {"dXNlcjpwYXNz", std::string("user:pass")},
    // 8 characters with one "=": 2 groups, 6 - 1 = 5 bytes.
    {"aGVsbG8=", std::string("hello")},
    // A last incomplete group decodes as if completed with zero characters.
    {"TWE", std::string("Ma\0", 3)},
    {"+/+/", std::string("\xfb\xff\xbf", 3)},
    // Outside the alphabet: undecodable.
    {"TW u", std::nullopt},
    {"TWFu\r\n", std::nullopt},
    {"TW=u", std::nullopt},
    {"TWFu-_", std::nullopt},
    {"T===", std::nullopt},
    {"==", std::nullopt},
    {"\x80\xff", std::nullopt},
};

class Base64DecodeCases : public ::testing::TestWithParam<DecodeCase> {};

// Streaming c.text names the failing row in the output.
TEST_P(Base64DecodeCases, Decodes) {
    const auto& c = GetParam();
    EXPECT_EQ(Base64Decode(c.text), c.bytes) << c.text;
}

INSTANTIATE_TEST_SUITE_P(Table, Base64DecodeCases, ::testing::ValuesIn(kDecodeCases));

TEST(Base64, EncodeMatchesRfc4648AndRoundTripsEveryLength) {
    EXPECT_EQ(Base64Encode(""), "");
    EXPECT_EQ(Base64Encode("f"), "Zg==");
    EXPECT_EQ(Base64Encode("fo"), "Zm8=");
    EXPECT_EQ(Base64Encode("foo"), "Zm9v");
    EXPECT_EQ(Base64Encode("foob"), "Zm9vYg==");
    EXPECT_EQ(Base64Encode("fooba"), "Zm9vYmE=");
    EXPECT_EQ(Base64Encode("foobar"), "Zm9vYmFy");
    std::string bytes;
    // Lengths 0 to 69 hit every remainder mod 3 many times. The expected size is four characters
    // per started three-byte group, so 4 bytes give 4 * ((4 + 2) / 3) = 8 characters.
    for (int n = 0; n < 70; ++n) {
        const std::string text = Base64Encode(bytes);
        EXPECT_EQ(text.size(), 4 * ((bytes.size() + 2) / 3));
        EXPECT_EQ(Base64Decode(text), bytes);
        // The value is reduced to a char, so the bytes alternate between high and low values; n =
        // 0 gives 200 and n = 2 gives 274, which wraps to 18.
        bytes += static_cast<char>(n * 37 + 200);
    }
}

TEST(AccountKey, EncodeThenDecodeGivesTheFirstSixteenCharacters) {
    // The 24 encoded characters end in "==", which is the Base64 size of 16 bytes (five full
    // groups plus one byte). The 17th character is not carried, so decoding returns only the first
    // 16.
    const std::string block = "NL000100022030123"; // 17 characters: one whole block
    // This is index + tick + user, as DialogLine in the store tests joins them: 5 + 8 + 7 = 20
    // bytes, inside the accepted window.
    const std::string keyText = "00007"
                                "84213562"
                                "rover12";
    const std::string encoded = EncodeAccountKey(block, keyText);
    ASSERT_EQ(encoded.size(), 24u);
    EXPECT_EQ(encoded.substr(22), "==");
    // These first 8 characters are what the store keeps as the account key, so they must come from
    // the Base64 alphabet.
    for (char c : encoded.substr(0, 8))
        EXPECT_TRUE(isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '/');
    EXPECT_EQ(DecodeAccountKey(encoded, keyText), block.substr(0, 16));
    // A key text that differs in one digit must not reproduce the block.
    EXPECT_NE(DecodeAccountKey(encoded, "00008"
                                        "84213562"
                                        "rover12"),
              block.substr(0, 16));
    // 21 bytes still make 5 key words: a sixth-word byte changes nothing.
    EXPECT_EQ(DecodeAccountKey(encoded, keyText + "x"), block.substr(0, 16));
}

// 16 bytes is the shortest accepted key text. The 32-character text is two 16-character blocks of
// 24 encoded characters each, giving 48.
TEST(AccountKey, SeveralBlocksAndTheirLimits) {
    const std::string keyText(16, 'k');
    const std::string text = "0123456789abcdefFEDCBA9876543210";
    const std::string encoded = EncodeAccountKey(text, keyText);
    ASSERT_EQ(encoded.size(), 48u);
    EXPECT_EQ(DecodeAccountKey(encoded, keyText), text);
    EXPECT_EQ(DecodeAccountKey(encoded + "trailing", keyText), text) << "characters past the last piece";
    // 23 characters are less than one piece, so nothing decodes.
    EXPECT_EQ(DecodeAccountKey(encoded.substr(0, 23), keyText), "");
    // A bad second piece ends the text after the first block.
    EXPECT_EQ(DecodeAccountKey(encoded.substr(0, 24) + std::string(24, '*'), keyText), text.substr(0, 16));
    // More than 16 pieces: only 16 are read.
    std::string many;
    // Twenty 24-character pieces are concatenated. Only 16 are read, which gives 16 * 16 = 256
    // characters.
    for (int i = 0; i < 20; ++i)
        many += EncodeAccountKey("ABCDEFGHIJKLMNOP", keyText);
    EXPECT_EQ(DecodeAccountKey(many, keyText).size(), 256u);
    // Key texts outside 16..47 bytes are never passed to the cipher.
    EXPECT_EQ(EncodeAccountKey(text, std::string(15, 'k')), "");
    EXPECT_EQ(EncodeAccountKey(text, std::string(48, 'k')), "");
    EXPECT_EQ(DecodeAccountKey(encoded, std::string(48, 'k')), "");
    EXPECT_EQ(EncodeAccountKey("short", keyText), "");
}

} // namespace
