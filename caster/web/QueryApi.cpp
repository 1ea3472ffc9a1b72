/*
 * Answers the two query-API pages by parsing the two query fields of a verify.html or GetAll.html
 * path. ParseApiQuery is the shared parser. VerifyReply checks a signature over an account key or
 * over a statistics user key, depending on the prefix of the name. GetAllReply runs CheckGetAll
 * (time window first, then a signature over the time stamp) before GetAllArray formats the records
 * as JSON. Signatures are OpenSSL HMAC-SHA1 digests in Base64, compared with CRYPTO_memcmp. No
 * state is kept between calls.
 */
#include "QueryApi.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cinttypes>
#include <cstdio>

#include "WebText.h"
#include "caster/base/CrtNumber.h"
#include "caster/settings/CasterSettings.h"

namespace {

// Bytes skipped before the query. Both page names are 11 bytes long, so what remains begins with
// "?".
constexpr std::size_t kApiPageNameBytes = 11; // "verify.html", "GetAll.html"
// 20 digest bytes encode to 4 * ceil(20 / 3) = 28 characters, the last one "=" padding.
constexpr std::size_t kApiSignatureBytes = 28; // Base64 of a 20-byte HMAC-SHA1 digest

// Head of the refusal pages of GetAll.html.
constexpr std::string_view kApiPageHead = "HTTP/1.0 200\r\n"
                                          "Content-Type: text/html\r\n"
                                          "Connection: close\r\n"
                                          "\r\n<!DOCTYPE html>\r\n<html>";

struct ApiQuery {
    // A view into the path, so an ApiQuery must not outlive the path it was parsed from.
    std::string_view value; // field 1 between its first "=" and the next "=", as received
    std::string signature;  // field 2 after "sign=", percent-decoded; empty without it
};

// Example: "GetAll.html?t=12345&sign=ab%2Bc" leaves rest "?t=12345&sign=ab%2Bc". field1 is
// "?t=12345" and gives value "12345". field2 is "sign=ab%2Bc" and gives signature "ab+c". Text
// after a second "&" is ignored.
ApiQuery ParseApiQuery(std::string_view path) {
    ApiQuery q;
    // A path no longer than the page name gives an empty value and an empty signature.
    std::string_view rest = path.size() > kApiPageNameBytes ? path.substr(kApiPageNameBytes) : "";
    const std::size_t amp = rest.find('&');
    const std::string_view field1 = rest.substr(0, amp);
    const std::string_view field2 = amp == std::string_view::npos
                                        ? std::string_view{}
                                        : rest.substr(amp + 1).substr(0, rest.substr(amp + 1).find('&'));
    const std::size_t eq = field1.find('=');
    if (eq != std::string_view::npos) {
        const std::string_view after = field1.substr(eq + 1);
        // The value stops at a second "=", so "?a=b=c" gives "b".
        q.value = after.substr(0, after.find('='));
    }
    // "sign=" must be the start of field 2, in any case; anywhere else the signature stays empty
    // and cannot match.
    if (StartsWithNoCase(field2, "sign=")) q.signature = DecodeQueryValue(field2.substr(5));
    return q;
}

// Constant-time comparison of the expected signature with the received one. The length of a
// signature is public (28 characters), so only equal lengths are compared byte by byte.
bool SignatureMatches(std::string_view secret, std::string_view message, const std::string& received) {
    // An empty secret matches nothing, so every signed request is then refused.
    if (secret.empty()) return false;
    const std::string expected = ApiSignature(secret, message);
    // An HMAC failure yields an empty expected text and counts as no match.
    if (expected.empty() || expected.size() != received.size()) return false;
    return CRYPTO_memcmp(expected.data(), received.data(), expected.size()) == 0;
}

// "bob@k1" gives "bob"; a key without "@" is returned whole.
std::string_view IdentityName(std::string_view userKey) {
    return userKey.substr(0, userKey.find('@'));
}

// Inserts value as given, so callers escape texts first; number texts need no escaping. Only the
// first member omits the leading comma.
void AppendMember(std::string& out, const char* name, std::string_view value, bool first = false) {
    if (!first) out += ',';
    out += '"';
    out += name;
    out += "\":\"";
    out += value;
    out += '"';
}

// Formats into a 64-byte buffer. A longer result, such as "%.7f" of a very large double, is
// formatted again into a string of exactly the reported length. A formatting error gives an empty
// text.
std::string Number(const char* format, auto value) {
    char buf[64];
    const int n = std::snprintf(buf, sizeof buf, format, value);
    if (n < 0) return {};
    if (static_cast<std::size_t>(n) < sizeof buf) return std::string(buf, static_cast<std::size_t>(n));
    std::string big(static_cast<std::size_t>(n) + 1, '\0');
    std::snprintf(big.data(), big.size(), format, value);
    big.resize(static_cast<std::size_t>(n));
    return big;
}

} // namespace

std::string_view ApiMountName(std::string_view key) {
    const std::size_t at = key.find('@');
    // "M1@k1" gives "M1"; "@x" and "RELAY_a" are returned unchanged.
    return (at == std::string_view::npos || at == 0) ? key : key.substr(0, at);
}

std::string ApiSignature(std::string_view secret, std::string_view message) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digestLen = 0;
    // secret is the HMAC key and message the signed text; SHA-1 gives digestLen 20.
    if (HMAC(EVP_sha1(), secret.data(), static_cast<int>(secret.size()),
             reinterpret_cast<const unsigned char*>(message.data()), message.size(), digest,
             &digestLen) == nullptr)
        return {};
    // Sized for Base64 of the largest digest plus the NUL that EVP_EncodeBlock writes; n excludes
    // that NUL.
    unsigned char text[4 * ((EVP_MAX_MD_SIZE + 2) / 3) + 1];
    const int n = EVP_EncodeBlock(text, digest, static_cast<int>(digestLen));
    return n > 0 ? std::string(reinterpret_cast<const char*>(text), static_cast<std::size_t>(n))
                 : std::string{};
}

bool IsDefaultApiSecret(std::string_view secret) {
    return secret.empty() || secret == DEFAULT_API_SECRET;
}

VerifyQuery ParseVerify(std::string_view path) {
    const ApiQuery q = ParseApiQuery(path);
    // Every signature this caster makes has the length of one of a 20-byte digest.
    return VerifyQuery{std::string(q.value), q.signature.size() == kApiSignatureBytes};
}

std::string VerifyReply(std::string_view path, std::string_view secret,
                        const std::map<std::string, AccountRecord>& accounts,
                        const std::vector<ApiStatEntry>& stats) {
    const ApiQuery q = ParseApiQuery(path);
    bool match = false;
    // A name with the prefix is an account user name, and the signature must cover that account's
    // key. Any other name is a mountpoint name, and the signature must cover the user key of a
    // statistics record of that mountpoint.
    if (q.value.starts_with(kPartnerPrefix)) {
        // The first account of that user name decides, matching or not.
        for (const auto& [key, account] : accounts) {
            if (account.m_strUser != q.value) continue;
            match = SignatureMatches(secret, account.m_strKey, q.signature);
            break;
        }
    } else {
        // Every record of the mountpoint is tried until one matches, since several identities can
        // hold records of the same name.
        for (const ApiStatEntry& entry : stats) {
            if (ApiMountName(entry.m_strMount) != q.value) continue;
            if (SignatureMatches(secret, entry.m_strUserKey, q.signature)) {
                match = true;
                break;
            }
        }
    }
    return std::string(match ? kVerifyOk : kVerifyNg);
}

GetAllCheck CheckGetAll(std::string_view path, std::string_view secret, int32_t timeoutSeconds, int64_t now) {
    const ApiQuery q = ParseApiQuery(path);
    // The time check comes before the signature check, so an old stamp is refused as OUTDATED even
    // when it is signed correctly. Example: now 1000, stamp 1030, timeout 20 gives diff 30,
    // OUTDATED; a diff equal to the timeout passes. A negative timeout refuses every stamp.
    const int64_t stamp = CrtToInt64(q.value);
    // |now - stamp| in 128 bits: a stamp at the ends of the 64-bit range cannot overflow.
    __int128 diff = static_cast<__int128>(now) - stamp;
    if (diff < 0) diff = -diff;
    if (diff > timeoutSeconds) return GetAllCheck::OUTDATED;
    // The signed message is the time-stamp text exactly as received, before any number conversion.
    if (!SignatureMatches(secret, q.value, q.signature)) return GetAllCheck::NOT_AUTHORITY;
    return GetAllCheck::ACCEPTED;
}

std::string GetAllRefusal(GetAllCheck check) {
    return std::string(kApiPageHead) +
           (check == GetAllCheck::OUTDATED ? "API is outdate.\r\n</html>" : "API is not authority.\r\n</html>");
}

std::string GetAllArray(int64_t now, const std::vector<ApiStatEntry>& stats) {
    std::string out = "[";
    bool first = true;
    for (const ApiStatEntry& entry : stats) {
        const StatValues& v = entry.m_values;
        // Records with the DEL flag set are left out of the array.
        if (v.DEL != 0) continue;
        uint64_t online = v.TOTAL;
        // An open period (BEGIN set, END 0) counts up to now. Example: TOTAL 100, BEGIN 1000, now
        // 1300 gives 400.
        if (v.BEGIN != 0 && v.END == 0 && now > v.BEGIN)
            online += static_cast<uint64_t>(now) - static_cast<uint64_t>(v.BEGIN);
        if (!first) out += ',';
        first = false;
        out += '{';
        // Every member is a JSON string, the numbers included.
        AppendMember(out, "name", JsonEscape(IdentityName(entry.m_strUserKey)), true);
        AppendMember(out, "mount", JsonEscape(ApiMountName(entry.m_strMount)));
        AppendMember(out, "endtime", Number("%" PRId64, v.END));
        AppendMember(out, "total", Number("%" PRId64, static_cast<int64_t>(online)));
        // PRIOR is printed as stored, so 0 stays 0 here, while the status page shows it as weight
        // 2.
        AppendMember(out, "weight", Number("%d", static_cast<int>(v.PRIOR)));
        AppendMember(out, "lat", Number("%.7f", v.LAT));
        AppendMember(out, "lng", Number("%.7f", v.LNG));
        AppendMember(out, "height", Number("%.3f", v.HEIGHT));
        AppendMember(out, "extra", Number("%" PRId64, v.PADDING));
        out += '}';
    }
    out += ']';
    return out;
}

std::string GetAllReply(std::string_view path, std::string_view secret, int32_t timeoutSeconds, int64_t now,
                        const std::vector<ApiStatEntry>& stats) {
    const GetAllCheck check = CheckGetAll(path, secret, timeoutSeconds, now);
    // Tables are read only for ACCEPTED; the other results give the HTML refusal page.
    return check == GetAllCheck::ACCEPTED ? GetAllArray(now, stats) : GetAllRefusal(check);
}
