/*
 * Converts query text from requests into plain strings and turns outside strings back into HTML,
 * JSON or link text. Local time comes through a LocalTimeFn clock, so a caller can pass a fixed
 * clock instead of the system zone. Percent-decoding is shared by the value and name decoders,
 * which differ only in their input bounds, their output cut and how a decoded space is handled.
 */
#include "WebText.h"

#include <limits>

LocalTimeFn SystemLocalTime() {
    return [](int64_t t, std::tm* out) {
        // time_t may be narrower than int64_t, so an out-of-range t gives false instead of a
        // wrapped time.
        if (t < std::numeric_limits<time_t>::min() || t > std::numeric_limits<time_t>::max()) return false;
        const time_t tt = static_cast<time_t>(t);
        return localtime_r(&tt, out) != nullptr;
    };
}

namespace {


int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::string PercentDecode(std::string_view text, bool spaceAsPlus) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        // A "%" needs two more bytes after it; a trailing "%" or "%4" is copied as it stands.
        if (text[i] == '%' && i + 2 < text.size()) {
            const int hi = HexValue(text[i + 1]);
            const int lo = HexValue(text[i + 2]);
            if (hi >= 0 && lo >= 0) {
                const char c = static_cast<char>(hi * 16 + lo);
                // In value mode "a%20b" decodes to "a+b", the same text as a plain "a+b", which is
                // also copied unchanged.
                out += (spaceAsPlus && c == ' ') ? '+' : c;
                i += 2;
                continue;
            }
        }
        out += text[i];
    }
    return out;
}


} // namespace

std::string_view TrimBlanks(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t'))
        text.remove_suffix(1);
    return text;
}

std::string DecodeQueryValue(std::string_view text) {
    // The input is cut before decoding and the output after it: 256 bytes of "%41" decode to 85
    // "A" bytes, which are then cut to 32.
    std::string out = PercentDecode(text.substr(0, kQueryValueInputBytes), true);
    if (out.size() > kQueryValueBytes) out.resize(kQueryValueBytes);
    return out;
}

std::string DecodeQueryText(std::string_view text) {
    return PercentDecode(text.substr(0, kQueryTextInputBytes), false);
}


std::string HtmlEscape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '"':
            out += "&quot;";
            break;
        case '\'':
            out += "&#39;";
            break;
        default:
            out += c;
        }
    }
    return out;
}

std::string JsonEscape(std::string_view text) {
    static const char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        const auto u = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (u < 0x20 || u == 0x7f) {
            out += "\\u00";
            out += kHex[u >> 4];
            out += kHex[u & 15];
        } else {
            out += c;
        }
    }
    return out;
}

std::string QueryEscape(std::string_view text) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        const auto u = static_cast<unsigned char>(c);
        const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                          c == '-' || c == '.' || c == '_' || c == '~' || c == '+' || c == '/' || c == '@';
        if (keep) {
            out += c;
        } else {
            // The byte goes out as two uppercase hex digits, so "%" becomes "%25" and a space
            // becomes "%20".
            out += '%';
            out += kHex[u >> 4];
            out += kHex[u & 15];
        }
    }
    return out;
}

std::string FormatLocal(const LocalTimeFn& localTime, int64_t t, const char* format) {
    std::tm tm{};
    if (!localTime || !localTime(t, &tm)) return "";
    char buf[128];
    // strftime returns 0 when the text does not fit in 128 bytes, so such a format gives "".
    const std::size_t n = std::strftime(buf, sizeof buf, format, &tm);
    return std::string(buf, n);
}
