/*
 * Prepares names and texts for the log: control bytes are found or turned into dots, and account
 * and mount keys lose what follows their last "@".
 */
#include "LogText.h"

std::string DotControlBytes(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (IsControlByte(static_cast<unsigned char>(c))) c = '.';
    return out;
}

// Line feeds survive, so a text of several lines stays several lines in the log.
std::string DotControlBytesKeepLineFeeds(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c != '\n' && IsControlByte(static_cast<unsigned char>(c))) c = '.';
    return out;
}

bool HasControlBytes(std::string_view text) {
    for (char c : text)
        if (IsControlByte(static_cast<unsigned char>(c))) return true;
    return false;
}

bool IsPrintableName(std::string_view name) {
    return !HasControlBytes(name);
}

bool IsPrintableUserName(std::string_view user) {
    return !HasControlBytes(user);
}

std::string UserLogName(std::string_view identity) {
    size_t at = identity.rfind('@');
    // "u@x" gives "u"; an identity without "@" is kept whole.
    return std::string(at == std::string_view::npos ? identity : identity.substr(0, at));
}

std::string MountLogName(std::string_view mountKey, std::string_view identity) {
    size_t idAt = identity.rfind('@');
    // Relay keys under the relay account: nothing secret in them.
    if (idAt == std::string_view::npos) return std::string(mountKey);
    // An account key holds no "@", so the key is what follows the last one.
    size_t mountAt = mountKey.rfind('@');
    // For example, "M1@x" with identity "u@x" gives "M1(u)".
    std::string out(mountAt == std::string_view::npos ? mountKey : mountKey.substr(0, mountAt));
    out += '(';
    out.append(identity.substr(0, idAt));
    out += ')';
    return out;
}
