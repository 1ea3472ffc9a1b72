/*
 * Builds and reads the texts a relay trades with a remote caster, printing numbers through
 * to_chars and reading them by hand or with from_chars, so the process locale never enters.
 * BuildGgaSentence reads its coordinates with RelayLeadingDouble and prints them with Fixed. Both
 * request builders share the same agent lines and Base64 credentials. RelayReplyProgress judges
 * the bytes collected so far; once it has decided, RelayReplyLength measures an accepted reply and
 * ClassifyRelayReply turns any other into a status.
 */
#include "RelayProtocol.h"

#include "caster/accounts/AccountKey.h"

#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <strings.h>

namespace {

constexpr std::string_view kUserAgentLines = "User-Agent: NTRIP Corvane\r\nAccept: */*\r\n";

bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
    // The size test comes first, so strncasecmp never compares past the end of text, which need
    // not be zero-terminated.
    return text.size() >= prefix.size() && ::strncasecmp(text.data(), prefix.data(), prefix.size()) == 0;
}

// Fixed notation with the given decimals, as "%.*f" prints in the C locale.
std::string Fixed(double value, int nDecimals) {
    char buffer[512]; // the largest double has 309 integer digits
    auto [end, ec] =
        std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, nDecimals);
    // 512 bytes fit 309 integer digits plus the few decimals used here, so this fallback is
    // reached only when to_chars fails.
    if (ec != std::errc()) return "0";
    return std::string(buffer, end);
}

std::string Credentials(std::string_view user, std::string_view password) {
    std::string plain;
    plain.reserve(user.size() + 1 + password.size());
    plain.append(user).append(":").append(password);
    // Empty user and password still give the Base64 of ":".
    return Base64Encode(plain);
}

} // namespace

int32_t RelayGgaInterval(std::string_view frequency) {
    // The length test keeps "onces" out; it ends in 's' and, having no digits, gives 0 below.
    if (frequency.size() == 4 && StartsWithNoCase(frequency, "once")) return 0;
    if (frequency.empty()) return -1;
    const char last = frequency.back();
    int64_t nFactor = 0;
    if (last == 's' || last == 'S')
        nFactor = 1;
    else if (last == 'm' || last == 'M')
        nFactor = 60;
    else
        return -1;
    // Leading integer with the C runtime's rules: blanks, a sign, digits up to the first other
    // character. Counted in 64 bits and clamped so that "99999999M" cannot overflow.
    std::size_t i = 0;
    while (i < frequency.size() && std::isspace(static_cast<unsigned char>(frequency[i])))
        ++i;
    bool bNegative = false;
    if (i < frequency.size() && (frequency[i] == '+' || frequency[i] == '-'))
        bNegative = frequency[i++] == '-';
    int64_t nValue = 0;
    for (; i < frequency.size() && frequency[i] >= '0' && frequency[i] <= '9'; ++i) {
        nValue = nValue * 10 + (frequency[i] - '0');
        // Clamping at every digit keeps nValue * 10 inside 64 bits; "99999999M" then gives
        // 5999999940 after the factor, clamped to INT32_MAX.
        if (nValue > INT32_MAX) nValue = INT32_MAX;
    }
    // "-0s" still gives 0, while "-5s" gives -1.
    if (bNegative && nValue != 0) return -1;
    nValue *= nFactor;
    return nValue > INT32_MAX ? INT32_MAX : static_cast<int32_t>(nValue);
}

double RelayLeadingDouble(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i])))
        ++i;
    bool bNegative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) bNegative = text[i++] == '-';
    // from_chars rejects a leading '+', so one sign is taken here; a second sign means no number.
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) return 0.0; // "+-5" holds no number
    double value = 0.0;
    auto [ptr, ec] =
        std::from_chars(text.data() + i, text.data() + text.size(), value, std::chars_format::general);
    if (ec == std::errc::result_out_of_range) {
        // Like strtod: too large gives infinity, too small (a negative exponent) zero.
        std::string_view number(text.data() + i, static_cast<std::size_t>(ptr - (text.data() + i)));
        std::size_t nExponent = number.find_first_of("eE");
        bool bTiny =
            nExponent != std::string_view::npos && number.find('-', nExponent) != std::string_view::npos;
        // "1e999" gives HUGE_VAL; "1e-999" has a '-' after its exponent letter and gives 0.
        value = bTiny ? 0.0 : HUGE_VAL;
    } else if (ec != std::errc()) {
        // No digits at all (invalid_argument) reads as 0, as the C conversion gives.
        return 0.0;
    }
    return bNegative ? -value : value;
}

std::string BuildGgaSentence(std::string_view lat, std::string_view lng, std::string_view height,
                             int64_t tNow) {
    std::string text;
    std::tm utc{};
    const std::time_t t = static_cast<std::time_t>(tNow);
    if (::gmtime_r(&t, &utc) != nullptr) {
        char szTime[32];
        // 13:05:09 UTC prints "130509.00,", with the comma that separates it from the latitude.
        std::snprintf(szTime, sizeof szTime, "%02d%02d%02d.00,", utc.tm_hour, utc.tm_min, utc.tm_sec);
        text = "GPGGA,";
        text += szTime;
    } else {
        text = "GPGGA,000001,";
    }

    double dLat = 0.0;
    const char* pszLatSide = "N";
    if (!lat.empty() && lat.front() == '-') {
        // "-12.5" reads as -12.5 with side S, so the printed number keeps its sign.
        dLat = -RelayLeadingDouble(lat.substr(1));
        pszLatSide = "S";
    } else {
        dLat = RelayLeadingDouble(lat);
    }
    double dLng = 0.0;
    const char* pszLngSide = "E";
    if (!lng.empty() && lng.front() == '-') {
        dLng = -RelayLeadingDouble(lng.substr(1));
        pszLngSide = "W";
    } else {
        dLng = RelayLeadingDouble(lng);
    }
    const double dHeight = RelayLeadingDouble(height);

    text += Fixed(dLat, 7) + "," + pszLatSide + "," + Fixed(dLng, 7) + "," + pszLngSide + ",4,0,0," +
            Fixed(dHeight, 3) + ",M,0,M,,";

    // The checksum is taken before "$" and "*" are added, so it covers exactly the bytes between
    // them.
    unsigned char nSum = 0;
    for (char c : text)
        nSum ^= static_cast<unsigned char>(c);
    char szSum[3];
    // Three bytes hold the two lower-case hex digits of the single checksum byte and the closing
    // zero.
    std::snprintf(szSum, sizeof szSum, "%02x", nSum);
    return "$" + text + "*" + szSum;
}

std::string BuildRelayRequest(std::string_view mount, std::string_view user, std::string_view password,
                              std::string_view gga) {
    std::string request;
    // Base64 grows the credentials by a third, so twice their size leaves room.
    request.reserve(128 + mount.size() + 2 * (user.size() + password.size()) + gga.size());
    request.append("GET /").append(mount).append(" HTTP/1.1\r\n").append(kUserAgentLines);
    request.append("Authorization: Basic ").append(Credentials(user, password)).append("\r\n\r\n");
    request.append(gga);
    return request;
}

bool RelayReplyAccepted(std::string_view block) {
    return StartsWithNoCase(block, "ICY 200 OK");
}

RelayReplyState RelayReplyProgress(std::string_view collected, bool bEnded) {
    constexpr std::string_view kAccept = "ICY 200 OK";
    // Only as many bytes as have arrived are compared, so "ICY 2" still counts as a prefix.
    const std::size_t nCompared = collected.size() < kAccept.size() ? collected.size() : kAccept.size();
    const bool bIcyLike = StartsWithNoCase(collected, kAccept.substr(0, nCompared));
    const bool bLineEnded = collected.find('\n') != std::string_view::npos;
    const bool bFull = collected.size() >= kRelayReplyMax;
    if (bIcyLike && collected.size() < kAccept.size()) return RelayReplyState::Partial;
    // "ICY 200 OK\r\n" is Accepted; "ICY 200 OK" alone waits for its line end or for
    // kRelayReplyMax bytes.
    if (bIcyLike) return bLineEnded || bFull ? RelayReplyState::Accepted : RelayReplyState::Partial;
    // "HTTP/1.1 401" stays Partial until a line feed arrives, until kRelayReplyMax bytes arrive,
    // or until bEnded.
    return bLineEnded || bFull || bEnded ? RelayReplyState::Refused : RelayReplyState::Partial;
}

std::size_t RelayReplyLength(std::string_view block) {
    std::size_t nEnd = block.find('\n');
    // For "ICY 200 OK\r\nXYZ" this is 12; the bytes after the line feed are not counted.
    return nEnd == std::string_view::npos ? block.size() : nEnd + 1;
}

RelayReplyVerdict ClassifyRelayReply(std::string_view block) {
    RelayReplyVerdict verdict;
    // Searched in every byte received: a zero byte in the reply does not hide the word.
    if (block.find("Unauthorized") != std::string_view::npos) {
        verdict.bStop = true;
        verdict.strStatus = "stop(Unauthorized)";
        return verdict;
    }
    if (StartsWithNoCase(block, "SOURCETABLE")) {
        verdict.strStatus = "retry(Mount Point is offline)";
        return verdict;
    }
    // Text after a zero byte is left out of the status.
    std::string_view text = block.substr(0, block.find('\0'));
    verdict.strStatus.reserve(text.size() + 7);
    verdict.strStatus.append("retry(").append(text).append(")");
    return verdict;
}

std::string BuildTableRequest(std::string_view user, std::string_view password) {
    std::string request = "GET / HTTP/1.1\r\n";
    request.append(kUserAgentLines);
    // With an empty user, the password is not used at all.
    if (!user.empty())
        request.append("Authorization: Basic ").append(Credentials(user, password)).append("\r\n");
    request.append("\r\n");
    return request;
}

std::vector<std::string> ParseSourceTableMounts(std::string_view text) {
    // Bytes after the first zero are ignored.
    text = text.substr(0, text.find('\0'));
    std::vector<std::string> arrMounts;
    while (!text.empty()) {
        std::size_t nEnd = text.find('\n');
        std::string_view line = text.substr(0, nEnd);
        // A last line without LF is still parsed, and then the loop ends.
        text = nEnd == std::string_view::npos ? std::string_view() : text.substr(nEnd + 1);
        if (!StartsWithNoCase(line, "STR;")) continue;
        std::string_view rest = line.substr(4);
        std::size_t nSemicolon = rest.find(';');
        std::string_view name = rest.substr(0, nSemicolon);
        // The CR is stripped only when no second ';' follows: "STR;MNT1\r" and "STR;MNT1;x\r" both
        // give "MNT1". "STR;;" gives an empty name, which is kept.
        if (nSemicolon == std::string_view::npos && !name.empty() && name.back() == '\r')
            name.remove_suffix(1);
        arrMounts.emplace_back(name);
    }
    return arrMounts;
}
