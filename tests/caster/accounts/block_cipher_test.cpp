/*
 * Checks the block cipher against known-answer vectors for 16-, 24- and 32-byte keys in both
 * directions, then the key lengths between and around those. CipherRounds maps a key length to a
 * round count and gives 0 for a length it refuses; EncipherBlock and DecipherBlock then return
 * false and leave the output alone. Only the first 4 * (length / 4) key bytes count. Every
 * accepted length must round-trip a 16-byte block in place.
 */
#include "caster/accounts/BlockCipher.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Reads pairs of hex digits. A trailing odd digit is dropped because the loop needs two
// characters, so "0a1" gives {0x0a}. std::stoi throws on a pair that is not hex.
std::vector<uint8_t> Hex(const std::string& h) {
    std::vector<uint8_t> out;
    for (size_t i = 0; i + 1 < h.size(); i += 2)
        out.push_back(static_cast<uint8_t>(std::stoi(h.substr(i, 2), nullptr, 16)));
    return out;
}

std::vector<uint8_t> Counting(size_t n) {
    std::vector<uint8_t> key(n);
    for (size_t i = 0; i < n; ++i)
        key[i] = static_cast<uint8_t>(i);
    return key;
}

struct KnownAnswer {
    const char* name;
    std::string key;
    std::string plain;
    std::string cipher;
};

// FIPS-197 Appendix B and Appendix C.1 to C.3.
const KnownAnswer kVectors[] = {
    {"B_AES128", "2b7e151628aed2a6abf7158809cf4f3c", "3243f6a8885a308d313198a2e0370734",
     "3925841d02dc09fbdc118597196a0b32"},
    {"C1_AES128", "000102030405060708090a0b0c0d0e0f", "00112233445566778899aabbccddeeff",
     "69c4e0d86a7b0430d8cdb78070b4c55a"},
    {"C2_AES192", "000102030405060708090a0b0c0d0e0f1011121314151617", "00112233445566778899aabbccddeeff",
     "dda97ca4864cdfe06eaf70a0ec0d7191"},
    {"C3_AES256", "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f",
     "00112233445566778899aabbccddeeff", "8ea2b7ca516745bfeafc49904b496089"},
};

class CipherVectors : public ::testing::TestWithParam<KnownAnswer> {};

TEST_P(CipherVectors, EnciphersAndDeciphersTheStandardVector) {
    const auto& v = GetParam();
    const auto key = Hex(v.key);
    const auto plain = Hex(v.plain);
    const auto expected = Hex(v.cipher);
    uint8_t out[16];
    ASSERT_TRUE(EncipherBlock(out, plain.data(), key.data(), key.size()));
    EXPECT_EQ(std::vector<uint8_t>(out, out + 16), expected);
    uint8_t back[16];
    // Deciphers the expected ciphertext rather than out, so a wrong encipher cannot hide a wrong
    // decipher.
    ASSERT_TRUE(DecipherBlock(back, expected.data(), key.data(), key.size()));
    EXPECT_EQ(std::vector<uint8_t>(back, back + 16), plain);
}

INSTANTIATE_TEST_SUITE_P(Fips197, CipherVectors, ::testing::ValuesIn(kVectors),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(BlockCipher, RoundsFollowKeyWordsAndOutOfRangeKeysAreRefused) {
    // The round count is the number of key words plus six, where words = length / 4. So 19 bytes
    // gives 4 words and 10 rounds, 21 gives 5 words and 11 rounds, and 47 gives 11 words and 17
    // rounds.
    EXPECT_EQ(CipherRounds(16), 10);
    EXPECT_EQ(CipherRounds(19), 10);
    EXPECT_EQ(CipherRounds(21), 11);
    EXPECT_EQ(CipherRounds(32), 14);
    EXPECT_EQ(CipherRounds(47), 17);
    EXPECT_EQ(CipherRounds(15), 0);
    EXPECT_EQ(CipherRounds(48), 0);

    // The key has 48 bytes so that even the refused 48-byte call stays inside the buffer.
    const auto key = Counting(48);
    const uint8_t plain[16] = {1, 2, 3};
    // 0xAA marks the first byte. Both refused calls target the same out, so the one check below
    // covers both.
    uint8_t out[16] = {0xAA};
    EXPECT_FALSE(EncipherBlock(out, plain, key.data(), 15));
    EXPECT_FALSE(DecipherBlock(out, plain, key.data(), 48));
    EXPECT_EQ(out[0], 0xAA) << "a refused call leaves the output alone";
}

TEST(BlockCipher, TwentyOneByteKeyUsesFiveWordsAndIgnoresItsLastByte) {
    const auto plain = Hex("00112233445566778899aabbccddeeff");
    auto key = Counting(21);
    uint8_t a[16], b[16], c[16], d[16];
    ASSERT_TRUE(EncipherBlock(a, plain.data(), key.data(), 21));
    // Index 20, the 21st byte, lies past the 4 * 5 = 20 bytes that are used.
    key[20] ^= 0xFF;
    ASSERT_TRUE(EncipherBlock(b, plain.data(), key.data(), 21));
    EXPECT_EQ(0, memcmp(a, b, 16)) << "byte 21 lies past 4 * Nk and must not matter";
    ASSERT_TRUE(EncipherBlock(c, plain.data(), key.data(), 20));
    EXPECT_EQ(0, memcmp(a, c, 16)) << "20 and 21 bytes both give Nk = 5";
    // Index 19 is the last byte of the fifth word. key[20] is still flipped, which the check above
    // showed has no effect.
    key[19] ^= 0x01;
    ASSERT_TRUE(EncipherBlock(d, plain.data(), key.data(), 21));
    EXPECT_NE(0, memcmp(a, d, 16)) << "byte 20 belongs to the fifth key word";
    uint8_t aes128[16];
    // The first four words match, but a 16-byte key uses only four words and 10 rounds, so the
    // result must differ.
    ASSERT_TRUE(EncipherBlock(aes128, plain.data(), key.data(), 16));
    EXPECT_NE(0, memcmp(a, aes128, 16));
}

TEST(BlockCipher, EveryKeyLengthRoundTripsInPlace) {
    const auto key = Counting(47);
    for (size_t len = CIPHER_MIN_KEY; len <= CIPHER_MAX_KEY; ++len) {
        uint8_t block[16];
        for (int i = 0; i < 16; ++i)
            block[i] = static_cast<uint8_t>(0x30 + i + len);
        uint8_t original[16];
        memcpy(original, block, 16);
        ASSERT_TRUE(EncipherBlock(block, block, key.data(), len));
        // Rejects a call that reports success but leaves the block unchanged, since that would
        // round-trip trivially.
        EXPECT_NE(0, memcmp(block, original, 16)) << len;
        ASSERT_TRUE(DecipherBlock(block, block, key.data(), len));
        EXPECT_EQ(0, memcmp(block, original, 16)) << len;
    }
}

} // namespace
