// Every text the console itself answers with (error replies and its own messages). The message
// boxes of the main window and its dialogs keep their texts beside the window's logic
// (caster/gui); the console passes them on unchanged.
#ifndef CORVANE_CASTER_CONSOLE_CONSOLETEXT_H
#define CORVANE_CASTER_CONSOLE_CONSOLETEXT_H

#include <cstdint>
#include <string>

namespace console_text {

// Error replies: {"error": text} with the HTTP status named.
inline constexpr const char* kInternalError = "internal error";         // 500
inline constexpr const char* kMissingHeader = "missing console header"; // 403
inline constexpr const char* kLoginRequired = "login required";         // 401
inline constexpr const char* kWrongPassword = "Wrong password.";        // 401
inline constexpr const char* kNoSession = "no session could be made";   // 500
inline constexpr const char* kBadRequest = "bad request";               // 400
inline constexpr const char* kUnknownAction = "unknown action";         // 400
inline constexpr const char* kUnknownFolder = "unknown folder";         // 400
inline constexpr const char* kBadFileName = "bad file name";            // 400
inline constexpr const char* kNoSuchFile = "no such file";              // 404

// 429 after failed logins; seconds: the wait rounded up.
inline std::string TooManyLogins(uint64_t seconds) {
    return "Too many failed logins. Try again in " + std::to_string(seconds) + " s.";
}

// Messages of actions.
inline constexpr const char* kFailedToStart = "Failed to Start!";
inline constexpr const char* kRelayTableFieldBreak =
    "Host, User and Password must not hold line breaks, tabs or NUL characters.";

// Start's error when the console cannot listen.
inline std::string CannotListen(const std::string& address, int port) {
    return "cannot listen on " + address + ":" + std::to_string(port);
}

} // namespace console_text

#endif
