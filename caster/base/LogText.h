// What may stand in a log line. Log files and the window's log console are read in terminals
// and by tools that split at line ends, so text that came from outside (request names, user
// names, announced texts) must not carry control bytes; and log files are readable by more
// people than the account files, so an account key (which is the user's password) must never
// be written there. Every log call site of the caster formats its line first and passes it
// through DotControlBytes; lines that name a mountpoint or an identity name the account by its
// user name (MountLogName, UserLogName) instead of by its key.
//
// Pure functions; any thread.
#ifndef CORVANE_CASTER_BASE_LOGTEXT_H
#define CORVANE_CASTER_BASE_LOGTEXT_H

#include <string>
#include <string_view>

// True for the bytes below 0x20 and DEL (0x7F).
constexpr bool IsControlByte(unsigned char b) {
    return b < 0x20 || b == 0x7F;
}

// True when text holds a control byte.
bool HasControlBytes(std::string_view text);

// text with every control byte replaced by ".". Bytes from 0x80 (UTF-8 text) are kept.
std::string DotControlBytes(std::string_view text);

// The same, keeping line feeds: the caster's own server messages carry some in their formats
// ("Stop Listen\n"). Outside text cannot bring one in: names with control bytes are refused
// at admission and header values end at their line end.
std::string DotControlBytesKeepLineFeeds(std::string_view text);

// A mountpoint name that the caster accepts from a request: no control byte in it.
bool IsPrintableName(std::string_view name);

// A user name that the caster accepts from a request: no control byte in it (an empty name is
// allowed: NTRIP 1.0 sources may send none).
bool IsPrintableUserName(std::string_view user);

// The mountpoint key "MNT@KEY" of the account whose identity is "user@KEY", as a log line names
// it: "MNT(user)". Keys under an identity without "@" (relay keys under the relay account) are
// returned as they are.
std::string MountLogName(std::string_view mountKey, std::string_view identity);

// The identity "user@KEY" as a log line names it: "user". Identities without "@" (the relay
// account) are returned as they are.
std::string UserLogName(std::string_view identity);

#endif
