// The operator's console password, kept as a salted PBKDF2-HMAC-SHA256 hash in the home
// directory ("console.pwd", mode 0600, replaced atomically). The password itself is never stored
// or logged.
//
// File format, one line: "pbkdf2-sha256$<iterations>$<salt hex>$<hash hex>".
//
// Threads: pure functions over the file; any thread. Verify costs one PBKDF2 run (tens of
// milliseconds); the console slows failed logins down per address on top of that.
#ifndef CORVANE_CASTER_CONSOLE_OPERATORPASSWORD_H
#define CORVANE_CASTER_CONSOLE_OPERATORPASSWORD_H

#include <string>

namespace operator_password {

inline constexpr const char* kFileName = "console.pwd";
inline constexpr int kIterations = 100000;
inline constexpr size_t kMinLength = 8;
inline constexpr size_t kMaxLength = 1024;

// The password file of a home directory.
std::string PathIn(const std::string& homeDir);
// Hashes password with a fresh random salt and writes the file. False (with *error) for a
// password shorter than kMinLength or longer than kMaxLength, or when the file cannot be written.
bool Set(const std::string& homeDir, const std::string& password, std::string* error);
// True when the home directory holds a well-formed password file.
bool IsSet(const std::string& homeDir);
// True when password matches the stored hash (compared in constant time). False when no
// password is set or the file is damaged.
bool Verify(const std::string& homeDir, const std::string& password);

} // namespace operator_password

#endif
