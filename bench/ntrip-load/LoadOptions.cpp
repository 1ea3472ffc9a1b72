/*
 * Turns the command line into LoadOptions and builds the text that sources and clients send.
 * ParseOptions parses each getopt_long option with range-checked number parsers, then checks the
 * combined settings. It tries the mount pattern through FormatMount and refuses credentials that
 * could break a request line, so SourceRequest and ClientRequest can paste the values in
 * unchanged. ParseReply sorts a caster's reply bytes into incomplete, accepted or refused as they
 * arrive, and ReplyFirstLine makes the first line printable for the report.
 */
#include "LoadOptions.h"

#include <arpa/inet.h>
#include <getopt.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <sys/socket.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "LoadFrame.h"

namespace corvane::load {

namespace {

const char kUsage[] =
    "usage: ntrip-load [options]\n"
    "Plays S sources and C clients per mountpoint against an NTRIP 1.0 caster on loopback and\n"
    "reports delivery, latency and the caster's CPU and memory as one table row.\n"
    "\n"
    "  --host ADDR             caster address, IPv4 loopback only [127.0.0.1]\n"
    "  --port P                caster port for clients [2101]\n"
    "  --source-port P         port for sources [same as --port]\n"
    "  --tls                   clients connect with TLS (certificate not checked); sources\n"
    "                          stay plain, so give --source-port\n"
    "  --source-mode M         ntrip1: \"SOURCE <password> /<mount>\" with a Source-Agent line;\n"
    "                          raw: plain TCP, the stream only [ntrip1]\n"
    "  --source-password PW    password of the SOURCE line (e.g. user@key)\n"
    "  --user U --password PW  clients' Basic credentials\n"
    "  --mount PATTERN         mountpoint names, one %d directive [LOAD%03d]\n"
    "  --sources S             mountpoints, one source each [1]\n"
    "  --clients C             clients per mountpoint [1]\n"
    "  --frame-size B          bytes per RTCM 3 frame, 28..1029 [1000]\n"
    "  --rate R                frames per second per source [1]\n"
    "  --duration SEC          measured time [10]\n"
    "  --warmup SEC            streaming before the measurement [2]\n"
    "  --pid PID               the caster's process: CPU seconds and RSS from /proc\n"
    "  --storm                 all clients log in at once; report their login time\n"
    "  --login-parallel N      logins in flight at once outside a storm [256]\n"
    "  --login-timeout SEC     longest wait for the replies of all logins [30]\n"
    "  --login-delay SEC       wait from the sources' first frames to the clients' logins\n"
    "                          (a relaying caster must have connected its relays) [0.2]\n"
    "  --drain SEC             longest wait for the last frames after sending stops [3]\n"
    "  --client-poll-us N      pause the client thread N us between waits: fewer wake-ups\n"
    "                          (cheaper for the tool), latency resolution N us [0]\n"
    "  --peers N               loopback addresses the connections come from, 127.77.0.1\n"
    "                          upwards in turn (1: the system's choice) [1024]\n"
    "  --label TEXT            first column of the row [run]\n"
    "  --no-header             print the row without the table header\n"
    "  --summary FILE          also write the figures as \"key value\" lines to FILE\n"
    "  --help\n";

bool ParseUnsigned(const char* s, uint64_t lo, uint64_t hi, uint64_t* out) {
    // Requiring a leading digit refuses signs and spaces, which strtoull would otherwise accept;
    // "-1", for example, would wrap to a huge value.
    if (s == nullptr || *s < '0' || *s > '9') return false;
    errno = 0;
    char* end = nullptr;
    const unsigned long long v = std::strtoull(s, &end, 10);
    // end must reach the terminator, so trailing text such as "10x" fails. errno catches values
    // beyond unsigned long long.
    if (errno != 0 || *end != '\0' || v < lo || v > hi) return false;
    *out = v;
    return true;
}

bool ParseSeconds(const char* s, double lo, double hi, double* out) {
    if (s == nullptr || *s == '\0') return false;
    errno = 0;
    char* end = nullptr;
    const double v = std::strtod(s, &end);
    // strtod accepts "inf" and "nan", and isfinite turns them away. NaN would otherwise pass both
    // range comparisons, since every comparison with NaN is false.
    if (errno != 0 || *end != '\0' || !std::isfinite(v) || v < lo || v > hi) return false;
    *out = v;
    return true;
}

// Credentials and names go into request lines: refuse bytes that would end or split a line.
bool IsLineSafe(const std::string& s) {
    // Anything below a space, or DEL, is refused. CR and LF are included, so a value cannot end
    // the line or add a header.
    for (unsigned char c : s)
        if (c < 0x20 || c == 0x7F) return false;
    return true;
}

std::string Base64(const std::string& s) {
    // EVP_EncodeBlock writes 4 characters per started group of 3 bytes plus a terminating NUL,
    // hence the + 1. Example: "user:pw" (7 bytes) gets 13 bytes, and the returned 12 trims the
    // NUL.
    std::string out(4 * ((s.size() + 2) / 3) + 1, '\0');
    const int n =
        EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                        reinterpret_cast<const unsigned char*>(s.data()), static_cast<int>(s.size()));
    out.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return out;
}

} // namespace

bool FormatMount(const std::string& pattern, uint32_t i, std::string* mount) {
    std::string out;
    // Counts %d directives. A second one fails the check below, so every index has exactly one
    // place to go.
    int directives = 0;
    for (size_t k = 0; k < pattern.size(); ++k) {
        if (pattern[k] != '%') {
            out += pattern[k];
            continue;
        }
        // "%%" yields a literal % and is skipped, so it never counts as a directive.
        if (k + 1 < pattern.size() && pattern[k + 1] == '%') {
            out += '%';
            ++k;
            continue;
        }
        size_t j = k + 1;
        bool zero = false;
        if (j < pattern.size() && pattern[j] == '0') {
            zero = true;
            ++j;
        }
        int width = 0;
        // width < 100 stops the accumulation before int overflow. Any width above 20 is refused
        // just after.
        while (j < pattern.size() && pattern[j] >= '0' && pattern[j] <= '9' && width < 100)
            width = width * 10 + (pattern[j++] - '0');
        // Example: "LOAD%03d" reaches here at the 'd' with zero set and width 3. Index 7 then
        // becomes "007" and the name "LOAD007".
        if (j >= pattern.size() || pattern[j] != 'd' || width > 20 || ++directives > 1) return false;
        std::string digits = std::to_string(i);
        if (static_cast<int>(digits.size()) < width)
            digits.insert(0, static_cast<size_t>(width) - digits.size(), zero ? '0' : ' ');
        out += digits;
        k = j;
    }
    // The name goes into request lines after "/". The byte check therefore refuses spaces, '/',
    // controls and bytes above 0x7E, and the length is capped at 100.
    if (directives != 1 || out.empty() || out.size() > 100) return false;
    for (unsigned char c : out)
        if (c <= 0x20 || c > 0x7E || c == '/') return false;
    *mount = std::move(out);
    return true;
}

int BindPeer(int fd, const LoadOptions& o, uint32_t index) {
    // One peer means the kernel picks the source address, so the socket is left unbound.
    if (o.m_nPeers <= 1) return 0;
    // The port is chosen at connect, per destination, so the addresses do not use up ports.
    const int one = 1;
    // The result is not checked, so bind still runs if this option is unavailable.
    setsockopt(fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    // index wraps over m_nPeers addresses starting at 127.77.0.1. Example: 1024 peers and index
    // 1025 give 1 + 1, that is 127.77.0.2.
    local.sin_addr.s_addr = htonl((127u << 24 | 77u << 16) + 1 + index % o.m_nPeers);
    // Returns the bind errno so the caller can report it. Binding must happen before connect.
    return bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0 ? 0 : errno;
}

bool ParseOptions(int argc, char** argv, LoadOptions* o, std::string* message, int* exitCode) {
    // The values start at 1000 so they cannot clash with option characters. Their order must match
    // kLong, because the error message finds the option name as kLong[c - kHost].
    enum {
        kHost = 1000,
        kPort,
        kSourcePort,
        kTls,
        kSourceMode,
        kSourcePassword,
        kUser,
        kPassword,
        kMount,
        kSources,
        kClients,
        kFrameSize,
        kRate,
        kDuration,
        kWarmup,
        kPid,
        kStorm,
        kLoginParallel,
        kLoginTimeout,
        kLoginDelay,
        kDrain,
        kClientPoll,
        kLabel,
        kPeers,
        kNoHeader,
        kSummary,
        kHelp
    };
    static const option kLong[] = {
        {"host", required_argument, nullptr, kHost},
        {"port", required_argument, nullptr, kPort},
        {"source-port", required_argument, nullptr, kSourcePort},
        {"tls", no_argument, nullptr, kTls},
        {"source-mode", required_argument, nullptr, kSourceMode},
        {"source-password", required_argument, nullptr, kSourcePassword},
        {"user", required_argument, nullptr, kUser},
        {"password", required_argument, nullptr, kPassword},
        {"mount", required_argument, nullptr, kMount},
        {"sources", required_argument, nullptr, kSources},
        {"clients", required_argument, nullptr, kClients},
        {"frame-size", required_argument, nullptr, kFrameSize},
        {"rate", required_argument, nullptr, kRate},
        {"duration", required_argument, nullptr, kDuration},
        {"warmup", required_argument, nullptr, kWarmup},
        {"pid", required_argument, nullptr, kPid},
        {"storm", no_argument, nullptr, kStorm},
        {"login-parallel", required_argument, nullptr, kLoginParallel},
        {"login-timeout", required_argument, nullptr, kLoginTimeout},
        {"login-delay", required_argument, nullptr, kLoginDelay},
        {"drain", required_argument, nullptr, kDrain},
        {"client-poll-us", required_argument, nullptr, kClientPoll},
        {"label", required_argument, nullptr, kLabel},
        {"peers", required_argument, nullptr, kPeers},
        {"no-header", no_argument, nullptr, kNoHeader},
        {"summary", required_argument, nullptr, kSummary},
        {"help", no_argument, nullptr, kHelp},
        {nullptr, 0, nullptr, 0},
    };
    *exitCode = 2;
    // Resetting optind lets ParseOptions run more than once in a process, and opterr = 0 silences
    // getopt's own messages so the usage text below is the only report.
    optind = 1;
    opterr = 0;
    int c = 0;
    uint64_t u = 0;
    // The empty short-option string means only long options are accepted. Anything else comes back
    // as '?' and reaches the default case.
    while ((c = getopt_long(argc, argv, "", kLong, nullptr)) != -1) {
        const std::string name = (c >= kHost && c <= kHelp) ? kLong[c - kHost].name : "";
        bool ok = true;
        switch (c) {
        case kHost:
            o->m_strHost = optarg;
            break;
        case kPort:
            // The comma operator stores the cast value even when parsing fails. That store is
            // harmless, because ok being false ends parsing below.
            ok = ParseUnsigned(optarg, 1, 65535, &u), o->m_nPort = static_cast<uint16_t>(u);
            break;
        case kSourcePort:
            ok = ParseUnsigned(optarg, 1, 65535, &u), o->m_nSourcePort = static_cast<uint16_t>(u);
            break;
        case kSourceMode:
            if (std::strcmp(optarg, "ntrip1") == 0)
                o->m_eSourceMode = SourceMode::Ntrip1;
            else if (std::strcmp(optarg, "raw") == 0)
                o->m_eSourceMode = SourceMode::Raw;
            else
                ok = false;
            break;
        case kSourcePassword:
            o->m_strSourcePassword = optarg;
            break;
        case kUser:
            o->m_strUser = optarg;
            break;
        case kPassword:
            o->m_strPassword = optarg;
            break;
        case kMount:
            o->m_strMountPattern = optarg;
            break;
        case kSources:
            ok = ParseUnsigned(optarg, 1, 10000, &u), o->m_nSources = static_cast<uint32_t>(u);
            break;
        case kClients:
            ok = ParseUnsigned(optarg, 0, 100000, &u), o->m_nClients = static_cast<uint32_t>(u);
            break;
        case kFrameSize:
            // The frame-size bounds come from LoadFrame.h, which keeps FrameLayout's precondition.
            // The minimum is header, four fields and CRC; the maximum is a 1023-byte payload.
            ok = ParseUnsigned(optarg, kMinFrameBytes, kMaxFrameBytes, &u),
            o->m_nFrameBytes = static_cast<uint32_t>(u);
            break;
        case kRate:
            ok = ParseSeconds(optarg, 0.001, 100000, &o->m_dRate);
            break;
        case kDuration:
            ok = ParseSeconds(optarg, 0.1, 86400, &o->m_dDuration);
            break;
        case kWarmup:
            ok = ParseSeconds(optarg, 0, 3600, &o->m_dWarmup);
            break;
        case kPid:
            ok = ParseUnsigned(optarg, 1, 0x7FFFFFFF, &u), o->m_nPid = static_cast<int>(u);
            break;
        case kStorm:
            o->m_bStorm = true;
            break;
        case kTls:
            o->m_bTls = true;
            break;
        case kLoginParallel:
            ok = ParseUnsigned(optarg, 1, 100000, &u), o->m_nLoginParallel = static_cast<uint32_t>(u);
            break;
        case kLoginTimeout:
            ok = ParseSeconds(optarg, 0.1, 3600, &o->m_dLoginTimeout);
            break;
        case kLoginDelay:
            ok = ParseSeconds(optarg, 0, 600, &o->m_dLoginDelay);
            break;
        case kDrain:
            ok = ParseSeconds(optarg, 0, 600, &o->m_dDrain);
            break;
        case kClientPoll:
            ok = ParseUnsigned(optarg, 0, 1000000, &u), o->m_nClientPollUs = static_cast<uint32_t>(u);
            break;
        case kLabel:
            o->m_strLabel = optarg;
            break;
        case kPeers:
            ok = ParseUnsigned(optarg, 1, 65000, &u), o->m_nPeers = static_cast<uint32_t>(u);
            break;
        case kNoHeader:
            o->m_bHeader = false;
            break;
        case kSummary:
            o->m_strSummaryFile = optarg;
            break;
        case kHelp:
            *message = kUsage;
            *exitCode = 0;
            return false;
        // Unknown options and options missing their argument land here. The argument named is the
        // one just consumed, argv[optind - 1].
        default:
            *message = std::string("unknown or incomplete option ") + (optind > 0 ? argv[optind - 1] : "") +
                       "\n" + kUsage;
            return false;
        }
        if (!ok) {
            *message = "bad value for --" + name + ": " + (optarg ? optarg : "") + "\n";
            return false;
        }
    }
    // getopt_long moves non-option arguments to the end. Any left after the options are refused.
    if (optind < argc) {
        *message = std::string("unexpected argument ") + argv[optind] + "\n";
        return false;
    }
    in_addr addr{};
    if (inet_pton(AF_INET, o->m_strHost.c_str(), &addr) != 1 || (ntohl(addr.s_addr) >> 24) != 127) {
        *message = "--host must be an IPv4 loopback address (127.x.y.z): " + o->m_strHost + "\n";
        return false;
    }
    // A zero source port means --source-port was not given, so sources share the client port.
    if (o->m_nSourcePort == 0) o->m_nSourcePort = o->m_nPort;
    std::string mount;
    // Trying the first and the last index checks the names at both ends of the range. Example:
    // "LOAD%03d" with 1000 sources tries LOAD000 and LOAD999.
    if (!FormatMount(o->m_strMountPattern, 0, &mount) ||
        !FormatMount(o->m_strMountPattern, o->m_nSources - 1, &mount)) {
        *message =
            "--mount needs exactly one %d directive (e.g. LOAD%03d) and must give names without spaces, "
            "\"/\" or control characters: " +
            o->m_strMountPattern + "\n";
        return false;
    }
    if (!IsLineSafe(o->m_strSourcePassword) || !IsLineSafe(o->m_strUser) || !IsLineSafe(o->m_strPassword)) {
        *message = "credentials must not contain control characters\n";
        return false;
    }
    // In ntrip1 mode the password is one space-separated token of the SOURCE line, so a space
    // would split it.
    if (o->m_eSourceMode == SourceMode::Ntrip1 && o->m_strSourcePassword.find(' ') != std::string::npos) {
        *message = "--source-password must not contain a space (it is one token of the SOURCE line)\n";
        return false;
    }
    // Basic credentials join user and password with ':' before encoding, so a ':' in the user
    // would move the split.
    if (o->m_strUser.find(':') != std::string::npos) {
        *message = "--user must not contain \":\" (Basic credentials split there)\n";
        return false;
    }
    // A storm logs in the clients of one mountpoint only, so it needs exactly one source.
    if (o->m_bStorm && o->m_nSources != 1) {
        *message = "--storm logs the clients of one mountpoint in: use --sources 1\n";
        return false;
    }
    return true;
}

std::string SourceRequest(const LoadOptions& o, const std::string& mount) {
    // Safe to concatenate because ParseOptions has already refused control characters in the
    // password and unusable mount names.
    return "SOURCE " + o.m_strSourcePassword + " /" + mount +
           "\r\n"
           "Source-Agent: NTRIP CorvaneLoad/1.0\r\n"
           "\r\n";
}

std::string ClientRequest(const LoadOptions& o, const std::string& mount) {
    // The Host header repeats the client port, m_nPort, not the source port.
    return "GET /" + mount +
           " HTTP/1.0\r\n"
           "Host: " +
           o.m_strHost + ":" + std::to_string(o.m_nPort) +
           "\r\n"
           "User-Agent: NTRIP CorvaneLoad/1.0\r\n"
           "Authorization: Basic " +
           Base64(o.m_strUser + ":" + o.m_strPassword) +
           "\r\n"
           "Connection: close\r\n"
           "\r\n";
}

ReplyState ParseReply(const char* p, size_t n, bool full, size_t* bodyOffset) {
    const char* eol = static_cast<const char*>(std::memchr(p, '\n', n));
    // With no line end yet, more bytes may still complete the status line. A full buffer means it
    // never will, so the reply counts as refused.
    if (eol == nullptr) return full ? ReplyState::Refused : ReplyState::Incomplete;
    const std::string_view line(p, static_cast<size_t>(eol - p));
    // An NTRIP 1.0 "ICY 200" reply has no header block, so the stream starts right after the
    // status line.
    if (line.starts_with("ICY 200")) {
        *bodyOffset = static_cast<size_t>(eol - p) + 1;
        return ReplyState::Accepted;
    }
    // "HTTP/1.x 200 ...": the stream starts after the blank line ending the headers.
    if (line.starts_with("HTTP/") && line.size() >= 12 && line.substr(8, 4) == " 200" &&
        (line.size() == 12 || line[12] == ' ' || line[12] == '\r')) {
        const std::string_view all(p, n);
        size_t end = all.find("\r\n\r\n");
        size_t skip = 4;
        const size_t lf = all.find("\n\n");
        // Takes whichever header end comes first. It is a bare "\n\n" for servers that omit CR,
        // skipping 2 bytes instead of 4.
        if (lf != std::string_view::npos && (end == std::string_view::npos || lf < end)) end = lf, skip = 2;
        if (end == std::string_view::npos) return full ? ReplyState::Refused : ReplyState::Incomplete;
        *bodyOffset = end + skip;
        return ReplyState::Accepted;
    }
    return ReplyState::Refused;
}

std::string ReplyFirstLine(const char* p, size_t n) {
    std::string out;
    // Stops at the first CR or LF or once 80 characters are reached. A final escape may take the
    // length to 83.
    for (size_t i = 0; i < n && out.size() < 80; ++i) {
        const unsigned char c = static_cast<unsigned char>(p[i]);
        if (c == '\r' || c == '\n') break;
        if (c >= 0x20 && c < 0x7F) {
            out += static_cast<char>(c);
        } else {
            char hex[8];
            // Other bytes appear as \xNN, so a binary reply stays one printable line.
            std::snprintf(hex, sizeof hex, "\\x%02x", c);
            out += hex;
        }
    }
    // An empty first line and an empty buffer both report "(no reply)".
    return out.empty() ? "(no reply)" : out;
}

} // namespace corvane::load
