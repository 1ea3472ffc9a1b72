/*
 * Parses decimal text leniently. ReadSign skips blanks and takes one sign, ReadDigits accumulates
 * the digit run while saturating at a limit, and each public function applies the sign and
 * clamping for its type; the real parser hands the digits to std::from_chars.
 */
#include "CrtNumber.h"

#include <charconv>
#include <cmath>
#include <limits>

namespace {

bool IsBlank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Skips leading blanks and reads the sign; returns the position of the first digit candidate.
size_t ReadSign(std::string_view text, bool& negative) {
    size_t i = 0;
    while (i < text.size() && IsBlank(text[i]))
        ++i;
    negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
    }
    return i;
}

// Magnitude of the digit run at i, saturated at limit; sets overflow when it was cut.
uint64_t ReadDigits(std::string_view text, size_t i, uint64_t limit, bool& overflow) {
    uint64_t value = 0;
    overflow = false;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        uint64_t digit = static_cast<uint64_t>(text[i] - '0');
        // Checked before multiplying, so value * 10 + digit never exceeds limit. Once cut, value
        // stays at limit while the remaining digits are still consumed.
        if (value > (limit - digit) / 10) {
            overflow = true;
            value = limit;
            continue;
        }
        value = value * 10 + digit;
    }
    return value;
}

template <typename T> T ToSigned(std::string_view text) {
    bool negative = false;
    size_t i = ReadSign(text, negative);
    uint64_t max = static_cast<uint64_t>(std::numeric_limits<T>::max());
    bool overflow = false;
    // A negative number may reach one past max. For int32_t, "-2147483648" reads magnitude
    // 2147483648, which is returned as the minimum directly because negating it as T would
    // overflow.
    uint64_t magnitude = ReadDigits(text, i, negative ? max + 1 : max, overflow);
    if (!negative) return static_cast<T>(magnitude);
    if (magnitude == max + 1) return std::numeric_limits<T>::min();
    return static_cast<T>(-static_cast<T>(magnitude));
}

} // namespace

int32_t CrtToInt32(std::string_view text) {
    return ToSigned<int32_t>(text);
}

int64_t CrtToInt64(std::string_view text) {
    return ToSigned<int64_t>(text);
}

uint64_t CrtToUInt64(std::string_view text) {
    bool negative = false;
    size_t i = ReadSign(text, negative);
    bool overflow = false;
    uint64_t magnitude = ReadDigits(text, i, std::numeric_limits<uint64_t>::max(), overflow);
    // "-5" yields 2^64 - 5, while an overflowing magnitude returns the maximum whatever its sign.
    if (overflow) return std::numeric_limits<uint64_t>::max();
    return negative ? 0 - magnitude : magnitude;
}

double CrtToDouble(std::string_view text) {
    bool negative = false;
    size_t i = ReadSign(text, negative);
    // ReadSign already took one sign, so a second one, as in "+-1", counts as no number.
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) return 0;
    double value = 0;
    // from_chars does not depend on the process locale, unlike strtod.
    auto [ptr, ec] =
        std::from_chars(text.data() + i, text.data() + text.size(), value, std::chars_format::general);
    (void)ptr;
    // Text without a number, results out of range, and a spelled-out infinity or NaN all give 0.
    if (ec != std::errc() || !std::isfinite(value)) return 0;
    return negative ? -value : value;
}
