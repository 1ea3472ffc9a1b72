/*
 * Reads the bytes of one receive and decides what they are: an NTRIP 1.0 SOURCE or 2.0 POST
 * upload, an NTRIP client GET, a browser page request, or data on an established connection.
 * ClassifyReceive is the entry point. It views the text up to the first zero byte through
 * ReceivedText, optionally builds a printable dump for the debug log with the secrets masked
 * (HideCredentials, then DumpReceived), and picks a RequestClass from the method, the connection's
 * NTRIP version and the headers. ParseUpload and ParseClientLogin then take credentials,
 * mountpoint, STR text and agent out of the request, sharing FindHeader and ParseBasic. Nothing is
 * kept between calls.
 */
#include "RequestParser.h"

#include "caster/accounts/AccountKey.h"
#include "caster/base/AsciiCase.h"
#include "caster/base/LogText.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace {

// DumpReceived reads at most this many input bytes. An escaped byte takes 3 output characters, so
// a dump stays under 3 × 95 = 285 characters plus the UTF-8 text kept whole.
constexpr size_t kDumpBytes = 95;
// Length of the complete, printable UTF-8 multibyte character at the start of s, or 0. Code
// points below U+00A0 (C1 controls), line and paragraph separators and the invisible
// direction and width controls do not count as printable: they would disturb the log line.
size_t PrintableUtf8(std::string_view s) {
    // s must not be empty, because s[0] is read unchecked; DumpReceived only passes
    // bytes.substr(i) with i < size. Lead bytes C0, C1 and F5..FF are refused at once. Example: C3
    // A9 gives len 2 and cp 0x03, then (0x03 << 6) | 0x29 = 0xE9, which is at least 0xA0, so the
    // result is 2.
    const auto b0 = static_cast<unsigned char>(s[0]);
    size_t len;
    uint32_t cp;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        len = 2;
        cp = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        len = 3;
        cp = b0 & 0x0F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        len = 4;
        cp = b0 & 0x07;
    } else {
        return 0;
    }
    // A sequence cut short, for example by the 95-byte limit of the dump, is refused here, and its
    // bytes are then hex-escaped one by one.
    if (s.size() < len) return 0;
    for (size_t i = 1; i < len; ++i) {
        const auto b = static_cast<unsigned char>(s[i]);
        if ((b & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (b & 0x3F);
    }
    // Indexed by len, this rejects overlong forms: E0 80 80 decodes to 0, which is below 0x800, so
    // it returns 0. Surrogates and values above U+10FFFF are not characters.
    const uint32_t minimum[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < minimum[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    // (cp & 0xFFFE) == 0xFFFE matches the last two code points of every plane (U+FFFE, U+FFFF,
    // U+1FFFE and so on); 0xAD is the soft hyphen.
    if (cp < 0xA0 || cp == 0xAD || (cp >= 0x200B && cp <= 0x200F) || cp == 0x2028 || cp == 0x2029 ||
        (cp >= 0x202A && cp <= 0x202E) || (cp >= 0x2060 && cp <= 0x206F) || cp == 0xFEFF ||
        (cp & 0xFFFE) == 0xFFFE)
        return 0;
    return len;
}

// Only 0x20 is trimmed; tabs and other blanks stay.
std::string_view TrimSpaces(std::string_view s) {
    while (!s.empty() && s.front() == ' ')
        s.remove_prefix(1);
    while (!s.empty() && s.back() == ' ')
        s.remove_suffix(1);
    return s;
}

// The value of a header line, up to its line end. A bare CR or LF ends it too: the announced
// STR text is copied into other users' source tables, where a line break would let a source
// add lines of its own (or end the table early).
std::string_view HeaderValueLine(std::string_view text, std::string_view pattern) {
    // Uses the first match only. An absent header and an empty value both give an empty view.
    size_t at = FindHeader(text, pattern);
    if (at == std::string_view::npos) return {};
    std::string_view rest = text.substr(at + pattern.size());
    size_t end = rest.find_first_of("\r\n");
    return end == std::string_view::npos ? rest : rest.substr(0, end);
}

// A source's announced STR text without control characters: C0 bytes, DEL and the C1 controls
// (U+0080 to U+009F in UTF-8) would reach every source table, the rovers and the operator's
// console as terminal escapes. The rest, UTF-8 text included, is kept as announced.
std::string StrWithoutControls(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (IsControlByte(c)) continue;
        // C2 followed by 80..9F is the two-byte form of U+0080..U+009F, and both bytes are
        // dropped: "A\xC2\x85B" becomes "AB". A C2 at the very end is kept.
        if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) <= 0x9F &&
            static_cast<unsigned char>(text[i + 1]) >= 0x80) {
            ++i;
            continue;
        }
        out += static_cast<char>(c);
    }
    return out;
}

// The request line's two tokens after the method (offset bytes): token 1 up to the first blank,
// token 2 up to the line end, a second blank or the end of the data. False without a blank.
bool RequestTokens(std::string_view text, size_t offset, std::string_view* token1, std::string_view* token2) {
    // Example: "SOURCE pw MP\r\n" with offset 7 has its blank at 9 and CR at 12, giving "pw" and
    // "MP". "POST /MP HTTP/1.1" with offset 5 gives "/MP" and "HTTP/1.1". A blank right at offset
    // gives an empty token 1.
    size_t firstSpace = std::string_view::npos, tokenEnd = text.size();
    for (size_t i = offset; i < text.size(); ++i) {
        char ch = text[i];
        if (ch == '\r' || ch == '\n') {
            tokenEnd = i;
            break;
        }
        if (ch == ' ') {
            if (firstSpace != std::string_view::npos) {
                tokenEnd = i;
                break;
            }
            firstSpace = i;
        }
    }
    if (firstSpace == std::string_view::npos) return false;
    *token1 = text.substr(offset, firstSpace - offset);
    *token2 = text.substr(firstSpace + 1, tokenEnd - (firstSpace + 1));
    return true;
}

// Who uploads to which mountpoint: from Basic (2.0, the mountpoint is token 1), or from token 1
// "user@key" / "key" (1.0, the mountpoint is token 2).
void UploadIdentity(std::string_view text, std::string_view token1, std::string_view token2, UploadRequest* r) {
    std::string_view mount;
    // For version 2 the credentials come only from Basic; without that header, user and password
    // stay empty.
    if (r->nVersion == 2) {
        mount = token1;
        if (auto creds = ParseBasic(text)) {
            r->user = std::move(creds->user);
            r->password = std::move(creds->password);
        }
    } else {
        mount = token2;
        size_t at = token1.find('@');
        if (at == std::string_view::npos) {
            r->password = std::string(token1);
        } else if (at > 0) {
            r->user = std::string(token1.substr(0, at));
            r->password = std::string(token1.substr(at + 1));
        }
    }
    // Only one leading "/" is removed, and before trimming, so " /MP" keeps its slash while "/ MP
    // " becomes "MP".
    if (!mount.empty() && mount.front() == '/') mount.remove_prefix(1);
    r->mount = std::string(TrimSpaces(mount));
    // The cut comes before the trim: " abcdefghij" becomes " abcdefg" and then "abcdefg", which is
    // 7 bytes.
    if (r->password.size() >= 9) r->password.resize(8);
    r->password = std::string(TrimSpaces(r->password));
}

} // namespace

std::string_view ReceivedText(const char* buffer, size_t nLastBytes) {
    // memchr never looks past nLastBytes, so a buffer without a terminating zero is not overread;
    // a null buffer gives an empty view.
    if (buffer == nullptr) return {};
    const void* zero = std::memchr(buffer, 0, nLastBytes);
    const size_t n = zero ? static_cast<size_t>(static_cast<const char*>(zero) - buffer) : nLastBytes;
    return std::string_view(buffer, n);
}

size_t FindHeader(std::string_view text, std::string_view pattern) {
    return text.find(pattern);
}

std::string GetPath(std::string_view text) {
    // The first 5 bytes are skipped without checking them. "GET /MP HTTP/1.1" gives "MP". Without
    // a blank, the path runs to the end of the text, line ends included.
    if (text.size() <= 5) return {};
    const std::string_view rest = text.substr(5);
    return std::string(rest.substr(0, rest.find(' ')));
}

int GetVersion(std::string_view text) {
    // Only the presence of the header counts, whatever value follows it.
    return FindHeader(text, "\nNtrip-Version:") != std::string_view::npos ? 2 : 1;
}

std::optional<BasicCredentials> ParseBasic(std::string_view text) {
    static constexpr std::string_view kHeader = "\nAuthorization: Basic ";
    const size_t at = FindHeader(text, kHeader);
    if (at == std::string_view::npos) return std::nullopt;
    std::string_view value = text.substr(at + kHeader.size());
    value = value.substr(0, value.find_first_of("\r\n"));
    // Trailing blanks and tabs are cut; a leading one after the single blank of the pattern goes
    // to Base64Decode.
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t'))
        value.remove_suffix(1);
    auto decoded = Base64Decode(value);
    if (!decoded) return std::nullopt;
    // The decoded credentials are text: a zero byte ends them.
    if (const size_t zero = decoded->find('\0'); zero != std::string::npos) decoded->resize(zero);
    BasicCredentials creds;
    // The split is at the first colon, so "u:p:q" gives user "u" and password "p:q".
    const size_t colon = decoded->find(':');
    if (colon == std::string::npos) {
        creds.password = std::move(*decoded);
    } else {
        creds.user = decoded->substr(0, colon);
        creds.password = decoded->substr(colon + 1);
    }
    return creds;
}

std::string DateLine() {
    const time_t now = time(nullptr);
    struct tm local {};
    // localtime_r is the reentrant POSIX form, which keeps this safe for the several threads the
    // header mentions.
    localtime_r(&now, &local);
    char buf[128];
    // strftime returns 0 when the text does not fit in 128 bytes; the line is then "Date:\r\n".
    const size_t n = strftime(buf, sizeof buf, "%c(%Z)", &local);
    return "Date:" + std::string(buf, n) + "\r\n";
}

std::string DumpReceived(std::string_view bytes) {
    bytes = bytes.substr(0, kDumpBytes);
    std::string out;
    out.reserve(bytes.size() * 3);
    for (size_t i = 0; i < bytes.size();) {
        const auto b = static_cast<unsigned char>(bytes[i]);
        // "%" and "\" are escaped as well, so every backslash in the dump starts a two-hex-digit
        // escape: "/%\x01" becomes "/\25\01".
        if (b == '%') {
            out += "\\25";
        } else if (b == '\\') {
            out += "\\5C";
        } else if (b >= 0x20 && b < 0x7F) {
            out += static_cast<char>(b);
        } else if (const size_t len = b >= 0x80 ? PrintableUtf8(bytes.substr(i)) : 0; len > 0) {
            out.append(bytes.substr(i, len));
            i += len;
            continue;
        } else {
            char hex[4];
            // Four bytes hold the backslash, two hex digits and the terminating zero.
            snprintf(hex, sizeof hex, "\\%02x", b);
            out += hex;
        }
        ++i;
    }
    return out;
}

namespace {

// Replaces out[from, first of stops at or after from) by "***"; returns the position after it.
size_t Hide(std::string& out, size_t from, std::string_view stops) {
    // Example: "SOURCE pw MP" with from 7 and stops " \r\n" gives end 9, so the result is "SOURCE
    // *** MP" and the return is 10. The caller searches again from there, past the mask. from must
    // not exceed out.size(), or replace throws.
    size_t end = out.find_first_of(stops, from);
    if (end == std::string::npos) end = out.size();
    out.replace(from, end - from, "***");
    return from + 3;
}

} // namespace

std::string HideCredentials(std::string_view bytes) {
    std::string out(bytes);
    // Masks the token after "SOURCE " up to the next blank or line end.
    if (StartsWithNoCase(out, "SOURCE ")) Hide(out, 7, std::string_view(" \r\n", 3));
    // Header names and query keys in any case.
    auto findNoCase = [&out](std::string_view pattern, size_t from) {
        // Tries every position with a case-insensitive prefix compare; matches need not start a
        // line, so "Proxy-Authorization:" and "xpwd=" are masked too.
        for (size_t at = from; at + pattern.size() <= out.size(); ++at)
            if (StartsWithNoCase(std::string_view(out).substr(at), pattern)) return at;
        return std::string::npos;
    };
    // The loop bodies are empty: the step masks the value and resumes the search after the "***".
    // "Authorization: Basic dTpw\r\n" becomes "Authorization:***\r\n", including the blank after
    // the colon.
    for (size_t at = findNoCase("authorization:", 0); at != std::string::npos;
         at = findNoCase("authorization:", Hide(out, at + 14, std::string_view("\r\n", 2)))) {
    }
    // A query value ends at "&", a blank or a line end.
    for (size_t at = findNoCase("pwd=", 0); at != std::string::npos;
         at = findNoCase("pwd=", Hide(out, at + 4, std::string_view("& \r\n", 4)))) {
    }
    return out;
}

const char* KindName(int nKind) {
    switch (nKind) {
    case 1:
        return "Server";
    case 2:
        return "Client";
    default:
        return "Unknown";
    }
}

std::string RecvMessage(std::string_view peerIp, int peerPort, std::string_view dump, int nLastBytes,
                        int nKind) {
    std::string line = "Recv ";
    line.append(peerIp);
    line += ':' + std::to_string(peerPort) + " Info:";
    line.append(dump);
    line += " Len:" + std::to_string(nLastBytes) + " type:" + KindName(nKind);
    return line;
}

const char* RequestClassName(RequestClass c) {
    switch (c) {
    case RequestClass::Upload:
        return "Upload";
    case RequestClass::OpenSourceTable:
        return "OpenSourceTable";
    case RequestClass::ClientRequest:
        return "ClientRequest";
    case RequestClass::StatusPage:
        return "StatusPage";
    case RequestClass::Verify:
        return "Verify";
    case RequestClass::GetAll:
        return "GetAll";
    case RequestClass::LoginPage:
        return "LoginPage";
    case RequestClass::ConnectionData:
        return "ConnectionData";
    }
    // Reached only for a value outside the enumerators.
    return "ConnectionData";
}

Classification ClassifyReceive(const char* buffer, size_t nLastBytes, const ReceiveState& state) {
    Classification result;
    result.nNtripVersion = state.nNtripVersion;
    // A null buffer counts as zero bytes, so the dump below builds from "".
    if (buffer == nullptr) nLastBytes = 0;
    const std::string_view text = ReceivedText(buffer, nLastBytes);

    if (state.bDetail)
        result.dump = DumpReceived(HideCredentials(std::string_view(buffer ? buffer : "", nLastBytes)));
    if (state.bSelected) {
        // lastGga holds the whole received text, not one sentence of it.
        if (StartsWithNoCase(text, "$G")) result.lastGga = std::string(text);
        result.bRefreshDetail = true;
    }

    // The upload test comes first: "POST " is an upload whatever the connection already is.
    if ((StartsWithNoCase(text, "SOURCE ") && state.nNtripVersion == 0) || IsPostRequest(text)) {
        result.cls = RequestClass::Upload;
        return result;
    }
    // Text that is not "GET /", or arrives once a version is set, is stream data: for example, a
    // second GET on a connection at version 2 is ConnectionData.
    if (!StartsWithNoCase(text, "GET /") || state.nNtripVersion != 0) {
        result.cls = RequestClass::ConnectionData;
        return result;
    }

    result.path = GetPath(text);
    result.nNtripVersion = GetVersion(text);
    // Exact case. The open table needs an empty path (the text "GET / ..."), no Ntrip-Version
    // header and the switch on; adding "Ntrip-Version: Ntrip/2.0" makes the same request a
    // ClientRequest.
    if (FindHeader(text, "\nUser-Agent: NTRIP") != std::string_view::npos) {
        if (result.path.empty() && result.nNtripVersion == 1 && state.bOpenTable)
            result.cls = RequestClass::OpenSourceTable;
        else
            result.cls = RequestClass::ClientRequest;
    } else if (StartsWithNoCase(result.path, "Ntrip.html")) {
        result.cls = RequestClass::StatusPage;
    } else if (StartsWithNoCase(result.path, "verify.html")) {
        result.cls = RequestClass::Verify;
    } else if (StartsWithNoCase(result.path, "GetAll.html")) {
        result.cls = RequestClass::GetAll;
    } else {
        result.cls = RequestClass::LoginPage;
    }
    return result;
}

UploadRequest ParseUpload(std::string_view text) {
    UploadRequest r;
    // 7 is the length of "SOURCE "; 5 below is the length of "POST ".
    size_t offset = 7;
    if (StartsWithNoCase(text, "SOURCE ")) {
        r.nVersion = 1;
    } else {
        // The pattern ends in a blank, so it is stricter than the one GetVersion looks for.
        if (FindHeader(text, "\nNtrip-Version: ") == std::string_view::npos) {
            r.form = UploadForm::NoVersionHeader;
            return r;
        }
        r.nVersion = 2;
        offset = 5;
    }
    std::string_view token1, token2;
    if (!RequestTokens(text, offset, &token1, &token2)) {
        r.form = UploadForm::BadRequestLine;
        return r;
    }
    UploadIdentity(text, token1, token2, &r);

    std::string_view str = HeaderValueLine(text, "\nSTR: ");
    // "Ntrip-STR: " is used only when no "STR: " line exists at all; an empty STR line still wins.
    if (FindHeader(text, "\nSTR: ") == std::string_view::npos) str = HeaderValueLine(text, "\nNtrip-STR: ");
    r.str = StrWithoutControls(str);
    std::string_view agentPattern = r.nVersion == 2 ? "\nUser-Agent: " : "\nSource-Agent: ";
    size_t agentAt = FindHeader(text, agentPattern);
    if (agentAt != std::string_view::npos) {
        std::string_view rest = text.substr(agentAt + agentPattern.size());
        // The value ends at LF only, so a CR before it is kept unless the 63-byte cut removes it.
        std::string_view value = rest.substr(0, rest.find('\n'));
        // An exact, case-sensitive comparison of the first 20 bytes.
        r.bHiTargetAgent = value.substr(0, 20) == "NTRIP Hi-Target-VNet";
        r.agent = std::string(value.substr(0, 63));
    }
    // Exact case, matched anywhere after a line start.
    r.bChunked = FindHeader(text, "\nTransfer-Encoding: chunked") != std::string_view::npos;
    return r;
}

std::optional<BasicCredentials> ParseClientLogin(std::string_view text) {
    auto creds = ParseBasic(text);
    // The password is cut to 8 bytes but not trimmed, unlike an upload's.
    if (!creds || creds->user.empty() || creds->password.empty()) return std::nullopt;
    if (creds->password.size() >= 9) creds->password.resize(8);
    return creds;
}

bool IsPostRequest(std::string_view bytes) {
    return StartsWithNoCase(bytes, "POST ");
}

bool ValidMountName(std::string_view name) {
    // MAX_MOUNT_NAME counts bytes, so 100 bytes hold at most 50 two-byte characters.
    if (name.empty() || name.size() > MAX_MOUNT_NAME) return false;
    for (size_t i = 0; i < name.size();) {
        unsigned char c = static_cast<unsigned char>(name[i]);
        if (c < 0x80) {
            if (c <= 0x20 || c == 0x7F) return false; // controls, blank, DEL
            ++i;
            continue;
        }
        // A well-formed UTF-8 sequence (no overlong form, no surrogate).
        int len = c >= 0xF0 && c <= 0xF4 ? 4 : c >= 0xE0 ? (c <= 0xEF ? 3 : 0) : c >= 0xC2 ? 2 : 0;
        if (len == 0 || i + size_t(len) > name.size()) return false;
        // 0xFF >> (len + 1) keeps the lead's payload bits: 0x1F for 2, 0x0F for 3, 0x07 for 4.
        uint32_t cp = c & (0xFF >> (len + 1));
        for (int k = 1; k < len; ++k) {
            unsigned char cc = static_cast<unsigned char>(name[i + size_t(k)]);
            if ((cc & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (cc & 0x3F);
        }
        if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF))) return false;
        if (cp >= 0xD800 && cp <= 0xDFFF) return false;
        // C1 controls, no-break and other spaces, invisible format and direction marks, line and
        // paragraph separators, the ideographic space and the byte-order mark.
        if (cp < 0xA1 || cp == 0xAD || (cp >= 0x2000 && cp <= 0x200F) || (cp >= 0x2028 && cp <= 0x202F) ||
            (cp >= 0x205F && cp <= 0x206F) || cp == 0x3000 || cp == 0xFEFF)
            return false;
        // Example: "Mü1" passes, because C3 BC gives 0xFC. The no-break space C2 A0 gives 0xA0,
        // which is below 0xA1, and is refused.
        i += size_t(len);
    }
    return true;
}

bool IsIncompleteRequest(std::string_view text) {
    bool requestLike = false;
    for (std::string_view method :
         {std::string_view("SOURCE "), std::string_view("POST "), std::string_view("GET /")}) {
        // A text shorter than a method is compared with the method's start, so "GE" and "s" are
        // request-like; an empty text never is.
        size_t n = std::min(text.size(), method.size());
        if (n > 0 && StartsWithNoCase(text.substr(0, n), method.substr(0, n))) requestLike = true;
    }
    if (!requestLike) return false;
    // A header block ends at "\n\n" or "\n\r\n": "GET / HTTP/1.0\r\n\r\n" finds LF CR LF at its
    // first line end and is complete.
    for (size_t i = 0; i + 1 < text.size(); ++i) {
        if (text[i] != '\n') continue;
        if (text[i + 1] == '\n') return false;
        if (i + 2 < text.size() && text[i + 1] == '\r' && text[i + 2] == '\n') return false;
    }
    return true;
}
