// Text helpers of the web pages and the query API: ASCII case rules, query values, escaping of
// outside text for HTML, JSON and links, and local-time formatting through an injectable clock.
// All functions are pure and thread-safe.
#ifndef CORVANE_CASTER_WEB_WEBTEXT_H
#define CORVANE_CASTER_WEB_WEBTEXT_H

#include <cstddef>
#include "caster/base/AsciiCase.h"

#include <cstdint>
#include <ctime>
#include <functional>
#include <string>
#include <string_view>

// Longest value that DecodeQueryValue gives, and the most input bytes it reads: a value of 32
// bytes may be sent with every byte percent-encoded, so the input bound is well above 3 x 32.
inline constexpr std::size_t kQueryValueBytes = 32;
inline constexpr std::size_t kQueryValueInputBytes = 256;
// The most input bytes DecodeQueryText reads (a 100-byte mountpoint name fully encoded fits).
inline constexpr std::size_t kQueryTextInputBytes = 512;

// Converts wall-clock seconds to broken-down local time (tm_gmtoff set, as localtime_r does);
// false when the time cannot be converted.
using LocalTimeFn = std::function<bool(int64_t, std::tm*)>;
// The process's local time zone (localtime_r).
LocalTimeFn SystemLocalTime();

// Removes blanks (space, tab) at both ends.
std::string_view TrimBlanks(std::string_view text);

// Percent-decoding of a key or signature: at most the first kQueryValueInputBytes bytes are
// read; "%" followed by two hex digits within them gives the byte they encode, a decoded space
// becomes "+", every other byte (a "+" too) is copied. The decoded text is then cut to its first
// kQueryValueBytes bytes, so an encoded value compares like the same value sent plain.
std::string DecodeQueryValue(std::string_view text);
// Percent-decoding of a name (user, mountpoint): at most the first kQueryTextInputBytes bytes
// are read; "%" followed by two hex digits gives the byte they encode, every other byte (a "+"
// too) is copied.
std::string DecodeQueryText(std::string_view text);


// Text for HTML element content and quoted attribute values: & < > " ' become entities; every
// other byte is kept, so a text without them keeps its exact bytes.
std::string HtmlEscape(std::string_view text);
// Contents of a JSON string: " and \ are escaped, control bytes become \u00XX; other bytes
// (UTF-8 included) are kept.
std::string JsonEscape(std::string_view text);
// A decoded query value put back into a link: bytes other than letters, digits and - . _ ~ + /
// @ become %XX, so DecodeQueryValue gives the same text back (a space was already "+").
std::string QueryEscape(std::string_view text);

// strftime of t in local time; "" when t cannot be converted.
std::string FormatLocal(const LocalTimeFn& localTime, int64_t t, const char* format);

#endif
