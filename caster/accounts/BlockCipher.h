// The block cipher of account keys: Rijndael with a 128-bit block and a key of L bytes,
// 16 <= L <= 47. The key supplies Nk = L / 4 big-endian words (bytes past 4 * Nk are ignored)
// and the cipher runs Nr = Nk + 6 rounds, so L = 16, 24 and 32 are exactly AES-128, AES-192
// and AES-256. Each 16-byte block is enciphered on its own (no chaining, no padding).
//
// Pure functions, safe on any thread.
#ifndef CORVANE_CASTER_ACCOUNTS_BLOCKCIPHER_H
#define CORVANE_CASTER_ACCOUNTS_BLOCKCIPHER_H

#include <cstddef>
#include <cstdint>

inline constexpr size_t CIPHER_BLOCK = 16;
inline constexpr size_t CIPHER_MIN_KEY = 16;
inline constexpr size_t CIPHER_MAX_KEY = 47;

// Rounds used for a key of keyLen bytes, or 0 when the length is outside 16..47.
int CipherRounds(size_t keyLen);

// out and in may be the same buffer. Return false (out untouched) when keyLen is outside 16..47.
bool EncipherBlock(uint8_t out[CIPHER_BLOCK], const uint8_t in[CIPHER_BLOCK], const uint8_t* key,
                   size_t keyLen);
bool DecipherBlock(uint8_t out[CIPHER_BLOCK], const uint8_t in[CIPHER_BLOCK], const uint8_t* key,
                   size_t keyLen);

#endif
