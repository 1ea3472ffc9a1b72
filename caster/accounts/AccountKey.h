// Base64 and the encoding of account keys.
//
// An account line carries its defaults (authority, limits, expiry) enciphered with a key made
// from fields of the same line; the Base64 text of the ciphertext is the encoded key, and its
// first 8 characters are the account key, which users type as their password.
//
// Pure functions, safe on any thread.
#ifndef CORVANE_CASTER_ACCOUNTS_ACCOUNTKEY_H
#define CORVANE_CASTER_ACCOUNTS_ACCOUNTKEY_H

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// Standard-alphabet Base64 with "=" padding and no line breaks: 4 * ceil(n / 3) characters.
std::string Base64Encode(const uint8_t* bytes, size_t n);
inline std::string Base64Encode(std::string_view bytes) {
    return Base64Encode(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
}

// Decodes Base64 text. Trailing "=" (at most two) are dropped and counted; a last incomplete
// group decodes as if completed with zero characters; the result has 3 * groups - padding
// bytes. Any character outside the alphabet (including "=" before the end, blanks and line
// ends) or more than two "=" makes the text undecodable: no result.
std::optional<std::string> Base64Decode(std::string_view text);

// Enciphers each whole 16-character block of blockText with the cipher key text and
// concatenates the Base64 text of each ciphertext block (24 characters each). Characters past
// the last whole block are not encoded. Empty when the key text is not 16..47 bytes long.
std::string EncodeAccountKey(std::string_view blockText, std::string_view cipherKeyText);

// Reverses EncodeAccountKey for the first 16 pieces of 24 characters: the deciphered bytes read
// as text up to the first zero byte. Decoding stops at a piece that is not Base64. Empty for
// texts shorter than 24 characters or key texts that are not 16..47 bytes long.
std::string DecodeAccountKey(std::string_view encodedKey, std::string_view cipherKeyText);

#endif
