/*
 * Loads an INI-style settings file into a flat list of section, key and value entries and answers
 * lookups from it. Load reads at most MAX_FILE bytes and hands them to Parse, which rebuilds the
 * list from scratch. Get scans that list in file order, so the first of duplicate keys is the one
 * returned. Names are stored and compared lower-cased, and values are cut to PROFILE_VALUE_MAX
 * bytes both when stored and when a default is returned.
 */
#include "Profile.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace {

// A settings file is a few kilobytes; reading stops here so that a wrong path (a device, a
// huge log) cannot exhaust memory.
constexpr size_t MAX_FILE = 16u << 20;

// The line feed is not a blank because Parse splits at it first; '\r' is one, so CR LF line ends
// are trimmed away.
bool IsBlank(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f';
}

std::string_view Trim(std::string_view s) {
    while (!s.empty() && IsBlank(s.front()))
        s.remove_prefix(1);
    while (!s.empty() && IsBlank(s.back()))
        s.remove_suffix(1);
    return s;
}

std::string Lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

std::string CutValue(std::string_view value) {
    return std::string(value.substr(0, std::min(value.size(), PROFILE_VALUE_MAX)));
}

} // namespace

bool CProfile::Load(const std::string& path) {
    // Cleared first so that a failed open leaves an empty profile, not the previous file's
    // entries.
    m_arrEntries.clear();
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    std::string text;
    char buf[16384];
    // The check runs before each read, so the text can overshoot by up to one buffer (16384
    // bytes); the resize below cuts it back.
    while (text.size() < MAX_FILE) {
        ssize_t got = ::read(fd, buf, sizeof buf);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        text.append(buf, static_cast<size_t>(got));
    }
    ::close(fd);
    if (text.size() > MAX_FILE) text.resize(MAX_FILE);
    Parse(text);
    return true;
}

void CProfile::Parse(std::string_view text) {
    m_arrEntries.clear();
    if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
    std::string section;
    bool inSection = false;
    while (!text.empty()) {
        size_t eol = text.find('\n');
        std::string_view line = text.substr(0, eol);
        // A last line without a line feed consumes the rest of the text.
        text.remove_prefix(eol == std::string_view::npos ? text.size() : eol + 1);
        line = Trim(line);
        if (line.empty() || line.front() == ';') continue;
        if (line.front() == '[') {
            size_t close = line.find(']');
            // Text after ']' is ignored, and a missing ']' takes the rest of the line: "[ Map ] x"
            // gives section "map", and "[]" gives the empty section name.
            section = Lower(
                Trim(line.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1)));
            inSection = true;
            continue;
        }
        size_t eq = line.find('=');
        // Key lines before the first section header, and lines without '=', are dropped.
        if (!inSection || eq == std::string_view::npos) continue;
        std::string_view key = Trim(line.substr(0, eq));
        std::string_view value = Trim(line.substr(eq + 1));
        if (key.empty()) continue;
        // Only a matching pair is removed: "'a'" becomes a, while a lone quote or mixed quotes
        // such as "'a\"" stay as they are.
        if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
            value.back() == value.front())
            value = value.substr(1, value.size() - 2);
        m_arrEntries.push_back(Entry{section, Lower(key), CutValue(value)});
    }
}

std::string CProfile::Get(std::string_view section, std::string_view key, std::string_view def) const {
    std::string s = Lower(section);
    std::string k = Lower(key);
    for (const Entry& e : m_arrEntries)
        if (e.m_strSection == s && e.m_strKey == k) return e.m_strValue;
    return CutValue(def);
}
