// Reader of profile (INI) files: "[section]" lines and "key=value" lines, with the rules the
// caster's settings file has always been read by: section and key names match without regard to
// ASCII case, the first matching key in file order wins, names and values
// are trimmed of blanks, one pair of matching quotes around a value is removed, and a value is
// cut to 259 bytes (the 260-byte value buffer). Lines end in LF or CR LF; a UTF-8 byte-order
// mark is skipped. Missing file, section or key is not an error: the default is returned.
//
// Threads: an instance is built and read by one thread (LoadSettings on the operator thread).
#ifndef CORVANE_CASTER_BASE_PROFILE_H
#define CORVANE_CASTER_BASE_PROFILE_H

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

// Longest value kept, in bytes (the profile API's 260-byte buffer with its terminating zero).
inline constexpr size_t PROFILE_VALUE_MAX = 259;

class CProfile {
public:
    // Reads a file; false when it cannot be opened (the profile is then empty).
    bool Load(const std::string& path);
    // Parses text already in memory. Any input is safe.
    void Parse(std::string_view text);

    // The value of section/key, or def when the section or the key is absent.
    std::string Get(std::string_view section, std::string_view key, std::string_view def = {}) const;
    // Number of key lines read.
    size_t Size() const { return m_arrEntries.size(); }

private:
    struct Entry {
        std::string m_strSection; // lower case
        std::string m_strKey;     // lower case
        std::string m_strValue;
    };
    std::vector<Entry> m_arrEntries; // in file order
};

#endif
