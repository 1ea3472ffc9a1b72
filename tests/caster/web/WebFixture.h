// Shared fixture pieces of the web tests: a UTC clock at a fixed "now" and small builders.
#ifndef CORVANE_TESTS_CASTER_WEB_WEBFIXTURE_H
#define CORVANE_TESTS_CASTER_WEB_WEBFIXTURE_H

#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include "caster/web/WebText.h"

namespace webtest {

// Local time of the tests: UTC, so dates and hours are known.
inline LocalTimeFn UtcTime() {
    return [](int64_t t, std::tm* out) {
        const time_t tt = static_cast<time_t>(t);
        if (gmtime_r(&tt, out) == nullptr) return false;
        out->tm_gmtoff = 0;
        return true;
    };
}

inline int64_t UtcSeconds(int year, int month, int day, int hour, int minute, int second) {
    std::tm tm{};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = second;
    return static_cast<int64_t>(timegm(&tm));
}

// Every occurrence of the text between open and close, in order.
inline std::vector<std::string> Between(std::string_view text, std::string_view open,
                                        std::string_view close) {
    std::vector<std::string> out;
    std::size_t pos = 0;
    while ((pos = text.find(open, pos)) != std::string_view::npos) {
        pos += open.size();
        const std::size_t end = text.find(close, pos);
        if (end == std::string_view::npos) break;
        out.emplace_back(text.substr(pos, end - pos));
        pos = end + close.size();
    }
    return out;
}

inline std::size_t Count(std::string_view text, std::string_view what) {
    std::size_t n = 0;
    for (std::size_t pos = text.find(what); pos != std::string_view::npos;
         pos = text.find(what, pos + what.size()))
        ++n;
    return n;
}

} // namespace webtest

#endif
