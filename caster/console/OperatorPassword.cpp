/*
 * Keeps the operator password as one line in the home directory. Set draws a random salt, runs
 * PBKDF2-HMAC-SHA256 and writes the hex-encoded line atomically. IsSet and Verify read it back
 * through ReadStored, which rejects any line not in the expected shape. Verify derives again with
 * the stored salt and round count, so a file written with another kIterations still verifies.
 */
#include "OperatorPassword.h"

#include "caster/base/AtomicFile.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <vector>

namespace operator_password {
namespace {

// The salt is 16 bytes (32 hex digits); the hash is the 32-byte SHA-256 output (64 hex digits).
constexpr size_t kSaltBytes = 16;
constexpr size_t kHashBytes = 32;
// A damaged file could ask for any number of rounds: more than this is not ours.
constexpr long kMaxIterations = 10000000;

// Writes the high nibble first in lowercase, e.g. byte 0xA7 becomes "a7", so Unhex, which accepts
// lowercase only, reads it back.
std::string Hex(const unsigned char* p, size_t n) {
    static const char kDigits[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < n; ++i) {
        out += kDigits[p[i] >> 4];
        out += kDigits[p[i] & 15];
    }
    return out;
}

// Odd length or any character outside 0-9 and a-f (uppercase included) fails, possibly leaving out
// partly filled; e.g. "a7" gives 10*16+7 = 167.
bool Unhex(const std::string& text, std::vector<unsigned char>* out) {
    if (text.size() % 2 != 0) return false;
    out->clear();
    for (size_t i = 0; i < text.size(); i += 2) {
        int v = 0;
        for (size_t k = i; k < i + 2; ++k) {
            char c = text[k];
            int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
            if (d < 0) return false;
            v = v * 16 + d;
        }
        out->push_back(static_cast<unsigned char>(v));
    }
    return true;
}

// Lengths and rounds are cast to int; the callers bound them by kMaxLength, kHashBytes and
// kMaxIterations.
bool Derive(const std::string& password, const std::vector<unsigned char>& salt, long iterations,
            unsigned char* out, size_t outLen) {
    return PKCS5_PBKDF2_HMAC(password.data(), int(password.size()), salt.data(), int(salt.size()), int(iterations),
                             EVP_sha256(), int(outLen), out) == 1;
}

struct Stored {
    long m_nIterations = 0;
    std::vector<unsigned char> m_salt;
    std::vector<unsigned char> m_hash;
};

// Reads at most 512 bytes of the first line and drops a trailing CR; splitting on '$' must give
// exactly four fields.
bool ReadStored(const std::string& homeDir, Stored* stored) {
    std::ifstream in(PathIn(homeDir), std::ios::binary);
    if (!in) return false;
    std::string line;
    char c;
    while (line.size() < 512 && in.get(c) && c != '\n')
        line += c;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::vector<std::string> parts;
    std::stringstream ss(line);
    std::string part;
    while (std::getline(ss, part, '$'))
        parts.push_back(part);
    if (parts.size() != 4 || parts[0] != "pbkdf2-sha256") return false;
    char* end = nullptr;
    long iterations = strtol(parts[1].c_str(), &end, 10);
    // end must reach the field's end; an empty field parses as 0 and fails the 1000-round minimum.
    if (!end || *end || iterations < 1000 || iterations > kMaxIterations) return false;
    stored->m_nIterations = iterations;
    // On failure stored may be partly filled; both callers then discard it.
    return Unhex(parts[2], &stored->m_salt) && !stored->m_salt.empty() && Unhex(parts[3], &stored->m_hash) &&
           stored->m_hash.size() == kHashBytes;
}

} // namespace

std::string PathIn(const std::string& homeDir) {
    return homeDir + "/" + kFileName;
}

bool Set(const std::string& homeDir, const std::string& password, std::string* error) {
    if (password.size() < kMinLength || password.size() > kMaxLength) {
        if (error) *error = "the password must have " + std::to_string(kMinLength) + " to " + std::to_string(kMaxLength) + " characters";
        return false;
    }
    std::vector<unsigned char> salt(kSaltBytes);
    unsigned char hash[kHashBytes];
    // A fresh salt per call makes the same password give a different line each time.
    if (RAND_bytes(salt.data(), int(salt.size())) != 1 || !Derive(password, salt, kIterations, hash, sizeof(hash))) {
        if (error) *error = "the hash cannot be computed";
        return false;
    }
    std::string line = "pbkdf2-sha256$" + std::to_string(kIterations) + "$" + Hex(salt.data(), salt.size()) + "$" +
                       Hex(hash, sizeof(hash)) + "\n";
    if (!ReplaceFileAtomically(PathIn(homeDir), line, 0600)) {
        if (error) *error = "cannot write " + PathIn(homeDir);
        return false;
    }
    return true;
}

bool IsSet(const std::string& homeDir) {
    Stored stored;
    return ReadStored(homeDir, &stored);
}

bool Verify(const std::string& homeDir, const std::string& password) {
    Stored stored;
    // A password over kMaxLength is refused before any PBKDF2 run, so oversized input costs no
    // derivation.
    if (password.size() > kMaxLength || !ReadStored(homeDir, &stored)) return false;
    unsigned char hash[kHashBytes];
    if (!Derive(password, stored.m_salt, stored.m_nIterations, hash, sizeof(hash))) return false;
    // CRYPTO_memcmp compares all 32 bytes whatever the first difference.
    return CRYPTO_memcmp(hash, stored.m_hash.data(), kHashBytes) == 0;
}

} // namespace operator_password
