// Checks shared by the operator dialogs: text typed into a dialog that ends up in a file whose
// lines and fields are separated by line ends and tabs must hold none of them.
//
// Pure functions, any thread.
#ifndef CORVANE_CASTER_GUI_DIALOGTEXT_H
#define CORVANE_CASTER_GUI_DIALOGTEXT_H

#include <string>
#include <string_view>

// True when text holds CR, LF, TAB or NUL.
inline bool HasLineBreakOrTab(std::string_view text) {
    return text.find_first_of(std::string_view("\r\n\t\0", 4)) != std::string_view::npos;
}

// The message shown when a field holds one of them.
inline std::string LineBreakMessage(std::string_view field) {
    return std::string(field) + " must not hold line breaks, tabs or NUL characters.";
}

// The first count characters of a UTF-8 text (a multibyte character counts as one; a broken
// sequence counts its bytes one by one).
inline std::string FirstCharacters(std::string_view text, size_t count) {
    size_t i = 0;
    for (size_t n = 0; i < text.size() && n < count; ++n) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 1;
        if (i + len > text.size()) len = 1;
        for (size_t k = 1; k < len; ++k)
            if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) len = 1;
        i += len;
    }
    return std::string(text.substr(0, i));
}

#endif
