/*
 * Converts between bytes and Base64 text, and builds account keys on top of it. EncodeAccountKey
 * enciphers each whole 16-byte block and appends that block's 24-character Base64 text.
 * DecodeAccountKey cuts the text into 24-character pieces, decodes each with Base64Decode,
 * deciphers the first 16 bytes and joins the results. Both return an empty string unless
 * CipherRounds accepts the key text's length.
 */
#include "AccountKey.h"

#include "BlockCipher.h"

#include <algorithm>
#include <cstring>

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Inverse of kAlphabet: gives the 6-bit value of c, or -1 for any other byte, including '='.
int Base64Index(unsigned char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

constexpr size_t kPieceChars = 24; // Base64 text of one 16-byte block
constexpr size_t kMaxPieces = 16;  // the decoded text has room for 16 blocks

} // namespace

std::string Base64Encode(const uint8_t* bytes, size_t n) {
    std::string out;
    out.reserve((n + 2) / 3 * 4);
    size_t i = 0;
    // Each full group of 3 bytes becomes one 24-bit value cut into four 6-bit indices; for n = 16
    // this runs 5 times and leaves 1 byte, giving 20 + 4 = 24 characters, as kPieceChars expects.
    for (; i + 3 <= n; i += 3) {
        const uint32_t v = (uint32_t{bytes[i]} << 16) | (uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += kAlphabet[(v >> 6) & 63];
        out += kAlphabet[v & 63];
    }
    if (n - i == 1) {
        const uint32_t v = uint32_t{bytes[i]} << 16;
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += "==";
    } else if (n - i == 2) {
        const uint32_t v = (uint32_t{bytes[i]} << 16) | (uint32_t{bytes[i + 1]} << 8);
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += kAlphabet[(v >> 6) & 63];
        out += '=';
    }
    return out;
}

std::optional<std::string> Base64Decode(std::string_view text) {
    size_t pad = 0;
    while (!text.empty() && text.back() == '=') {
        text.remove_suffix(1);
        ++pad;
    }
    if (pad > 2) return std::nullopt;
    const size_t groups = (text.size() + 3) / 4;
    // Text made only of '=' has padding but no group to shorten, so it is refused.
    if (groups == 0 && pad > 0) return std::nullopt;
    std::string out;
    out.reserve(groups * 3);
    for (size_t g = 0; g < groups; ++g) {
        uint32_t v = 0;
        for (size_t k = 0; k < 4; ++k) {
            const size_t pos = 4 * g + k;
            int idx = 0;
            if (pos < text.size()) {
                idx = Base64Index(static_cast<unsigned char>(text[pos]));
                if (idx < 0) return std::nullopt;
            }
            // Positions past the end of a short last group add zero bits, completing the group.
            v = (v << 6) | static_cast<uint32_t>(idx);
        }
        out += static_cast<char>((v >> 16) & 0xff);
        out += static_cast<char>((v >> 8) & 0xff);
        out += static_cast<char>(v & 0xff);
    }
    // Padding removes that many trailing bytes: 24 characters ending in "==" give 6 * 3 - 2 = 16
    // bytes.
    out.resize(groups * 3 - pad);
    return out;
}

std::string EncodeAccountKey(std::string_view blockText, std::string_view cipherKeyText) {
    if (CipherRounds(cipherKeyText.size()) == 0) return {};
    const auto* key = reinterpret_cast<const uint8_t*>(cipherKeyText.data());
    std::string out;
    // Only whole blocks are taken: 40 characters give 2 blocks, and the last 8 characters are
    // dropped.
    const size_t blocks = blockText.size() / CIPHER_BLOCK;
    for (size_t i = 0; i < blocks; ++i) {
        uint8_t plain[CIPHER_BLOCK];
        uint8_t sealed[CIPHER_BLOCK];
        std::memcpy(plain, blockText.data() + i * CIPHER_BLOCK, CIPHER_BLOCK);
        EncipherBlock(sealed, plain, key, cipherKeyText.size());
        out += Base64Encode(sealed, CIPHER_BLOCK);
    }
    return out;
}

std::string DecodeAccountKey(std::string_view encodedKey, std::string_view cipherKeyText) {
    if (CipherRounds(cipherKeyText.size()) == 0) return {};
    const auto* key = reinterpret_cast<const uint8_t*>(cipherKeyText.data());
    // Example: 100 characters give 4 pieces, and the last 4 characters are ignored; more than 16
    // pieces are cut to 16.
    const size_t pieces = std::min(encodedKey.size() / kPieceChars, kMaxPieces);
    std::string plain;
    plain.reserve(pieces * CIPHER_BLOCK);
    for (size_t i = 0; i < pieces; ++i) {
        const auto bytes = Base64Decode(encodedKey.substr(i * kPieceChars, kPieceChars));
        // With at most two "=" a 24-character piece always yields 16 to 18 bytes; only the
        // first 16 are a cipher block.
        if (!bytes || bytes->size() < CIPHER_BLOCK) break;
        uint8_t block[CIPHER_BLOCK];
        DecipherBlock(block, reinterpret_cast<const uint8_t*>(bytes->data()), key, cipherKeyText.size());
        plain.append(reinterpret_cast<const char*>(block), CIPHER_BLOCK);
    }
    // The result is read as text, so everything from the first zero byte on is dropped, even when
    // later blocks follow.
    const size_t end = plain.find('\0');
    if (end != std::string::npos) plain.resize(end);
    return plain;
}
