/* The texts a relay exchanges with a remote caster: the GGA interval of a frequency, the GGA
 * sentence, the NTRIP 1.0 client request, the classification of the remote caster's first reply,
 * the source-table request and the mountpoint names of a source table.
 *
 * Pure functions (no locks, no I/O); safe on any thread. Numbers are read and printed without the
 * process's locale, so a locale with a decimal comma cannot change a sentence. */
#ifndef CORVANE_RELAY_RELAYPROTOCOL_H
#define CORVANE_RELAY_RELAYPROTOCOL_H

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// Largest block a relay receives at once (its buffer has one more byte for a closing zero).
inline constexpr std::size_t kRelayRecvBlock = 4095;

// Seconds between GGA sentences for a frequency text: "once" (any case) 0, "<n>s" n,
// "<n>m" 60 n, anything else (the empty text included) -1, meaning no GGA at all. A negative
// count ("-5S") also gives -1.
int32_t RelayGgaInterval(std::string_view frequency);

// The leading decimal number of text as the C library's text-to-double conversion reads it
// (leading blanks, an optional sign; no number gives 0), independent of the locale.
double RelayLeadingDouble(std::string_view text);

// "$GPGGA,hhmmss.00,<lat>,N|S,<lng>,E|W,4,0,0,<height>,M,0,M,,*cc" for the UTC time of tNow
// (seconds since 1970; "GPGGA,000001," when it cannot be converted). Latitude and longitude are
// printed as typed with 7 decimals, a leading "-" selecting S or W and keeping its sign in the
// printed number; the checksum is the XOR of the bytes between "$" and "*", in lower-case hex.
// No line end.
std::string BuildGgaSentence(std::string_view lat, std::string_view lng, std::string_view height,
                             int64_t tNow);

// The NTRIP 1.0 request for a remote mountpoint. The Authorization line is always present
// (Base64 of user ":" password, also when both are empty); gga, when not empty, follows the blank
// line without a line end.
std::string BuildRelayRequest(std::string_view mount, std::string_view user, std::string_view password,
                              std::string_view gga);

// The remote caster's first block, not accepted as "ICY 200 OK".
struct RelayReplyVerdict {
    bool bStop = false;    // the remote refused the credentials: the worker ends
    std::string strStatus; // the Status text of the relay
};

// Whether block begins with "ICY 200 OK" (ASCII case ignored).
bool RelayReplyAccepted(std::string_view block);

// Longest reply the worker collects before it decides on it: a reply line split over several
// receives is gathered, but never without bound.
inline constexpr std::size_t kRelayReplyMax = kRelayRecvBlock;

// Where the remote caster's reply stands, given every byte received on the connection so far.
enum class RelayReplyState {
    Partial,  // not decided yet: more bytes are needed
    Accepted, // "ICY 200 OK" and its line end (or kRelayReplyMax bytes without one)
    Refused,  // anything else, once its first line has ended or kRelayReplyMax bytes came
};
// A reply that could still become "ICY 200 OK" (a prefix of it, or that line without its line
// end) stays Partial, also with bEnded (the remote closed, failed or fell silent: no usable
// reply came). Any other reply is Partial until its first line ends, or with bEnded Refused.
RelayReplyState RelayReplyProgress(std::string_view collected, bool bEnded = false);

// Bytes of an accepted first block that belong to the reply: up to and including its first line
// feed, or the whole block when it holds none.
std::size_t RelayReplyLength(std::string_view block);

// "stop(Unauthorized)" when block holds "Unauthorized"; otherwise "retry(Mount Point is offline)"
// when it begins with "SOURCETABLE" (case ignored), else "retry(" + the block's text up to its
// first zero byte + ")".
RelayReplyVerdict ClassifyRelayReply(std::string_view block);

// The request for a remote caster's source table; without an Authorization line when user is
// empty (password is then ignored).
std::string BuildTableRequest(std::string_view user, std::string_view password);

// The mountpoint field (between the first and second ";", or the rest of the line) of every
// line that begins with "STR;" (case ignored), in order. Lines end at LF; a CR before it is not
// part of the name. The text ends at its first zero byte.
std::vector<std::string> ParseSourceTableMounts(std::string_view text);

#endif
