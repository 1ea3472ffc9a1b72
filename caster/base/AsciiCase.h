// ASCII case rules of the caster's texts: request methods and headers, user names, mountpoint
// and statistics keys compare without regard to ASCII case, and nothing else (no locale: a byte
// outside A-Z is compared as it is). Pure functions, any thread.
#ifndef CORVANE_CASTER_BASE_ASCIICASE_H
#define CORVANE_CASTER_BASE_ASCIICASE_H

#include <string>
#include <string_view>

inline char LowerAscii(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

inline std::string LowerAscii(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        c = LowerAscii(c);
    return out;
}

inline bool EqualsNoCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (LowerAscii(a[i]) != LowerAscii(b[i])) return false;
    return true;
}

// True when text begins with prefix, ignoring ASCII case.
inline bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && EqualsNoCase(text.substr(0, prefix.size()), prefix);
}

#endif
