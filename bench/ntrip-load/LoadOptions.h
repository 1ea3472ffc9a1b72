// Command-line options of ntrip-load, and the request texts built from them. Parsed once by the
// main thread before any other thread starts; read-only afterwards.
#ifndef CORVANE_BENCH_NTRIP_LOAD_LOADOPTIONS_H
#define CORVANE_BENCH_NTRIP_LOAD_LOADOPTIONS_H

#include <cstdint>
#include <string>
#include <vector>

namespace corvane::load {

enum class SourceMode { Ntrip1, Raw };

struct LoadOptions {
    std::string m_strHost = "127.0.0.1";
    uint16_t m_nPort = 2101;    // the caster's client port
    uint16_t m_nSourcePort = 0; // the port sources connect to; 0 = m_nPort
    bool m_bTls = false;        // clients speak TLS to m_nPort (the certificate is not checked)
    SourceMode m_eSourceMode = SourceMode::Ntrip1;
    std::string m_strSourcePassword; // NTRIP 1.0 "SOURCE <password> /<mount>"
    std::string m_strUser;           // clients' Basic credentials
    std::string m_strPassword;
    std::string m_strMountPattern = "LOAD%03d";
    uint32_t m_nSources = 1;
    uint32_t m_nClients = 1; // per mountpoint
    // 1000: a frame the caster's stream analyser recognises (it takes RTCM 3 frames of at most
    // 1023 bytes), as it recognises a reference station's.
    uint32_t m_nFrameBytes = 1000;
    double m_dRate = 1.0; // frames per second per source
    double m_dDuration = 10.0;
    double m_dWarmup = 2.0;
    int m_nPid = 0; // the caster's process, 0 = none
    bool m_bStorm = false;
    uint32_t m_nLoginParallel = 256; // logins in flight at once (not in a storm)
    double m_dLoginTimeout = 30.0;
    double m_dLoginDelay = 0.2; // from the sources' first frames to the clients' logins
    double m_dDrain = 3.0;
    uint32_t m_nClientPollUs = 0; // pause of the client thread between two waits; 0 = none
    std::string m_strLabel = "run";
    bool m_bHeader = true;
    std::string m_strSummaryFile;
    // Loopback addresses the tool's sockets come from (127.77.0.1 upwards, in turn); 1 = the
    // system's choice. Rovers reach a caster from many addresses; one address for all would meet
    // the caster's cap on connections per address that have not completed a request.
    uint32_t m_nPeers = 1024;
};

// Binds socket fd, before its connect, to the source address of connection number index (see
// m_nPeers). Returns 0 or an errno.
int BindPeer(int fd, const LoadOptions& o, uint32_t index);

// Parses argv. On error or --help returns false and fills *message (the usage text for --help,
// with *exitCode 0; otherwise the error, *exitCode 2).
bool ParseOptions(int argc, char** argv, LoadOptions* options, std::string* message, int* exitCode);

// Expands the mountpoint pattern for index i. The pattern holds exactly one "%d" directive,
// optionally with a zero flag and a width ("%03d"); "%%" stands for "%". Returns false for any
// other pattern or when the result is not a usable mountpoint name (empty, longer than 100
// bytes, or containing a space, "/", a control character or a byte above 0x7E).
bool FormatMount(const std::string& pattern, uint32_t i, std::string* mount);

// The whole NTRIP 1.0 upload request of a source.
std::string SourceRequest(const LoadOptions& o, const std::string& mount);
// The whole NTRIP 1.0 request of a client (HTTP/1.0 GET with Basic credentials).
std::string ClientRequest(const LoadOptions& o, const std::string& mount);

// Outcome of a caster's reply to a login, looked at as the bytes arrive.
enum class ReplyState { Incomplete, Accepted, Refused };
// Looks at the first n reply bytes. Accepted: "ICY 200 OK\r\n", or an HTTP status line with
// code 200 and its header block; *bodyOffset is where the stream starts. Refused: any other
// status line (or one not ending within the bytes that fit the caller's buffer: the caller
// passes full = true).
ReplyState ParseReply(const char* p, size_t n, bool full, size_t* bodyOffset);
// The reply's first line made printable, at most 80 characters, for the report.
std::string ReplyFirstLine(const char* p, size_t n);

} // namespace corvane::load

#endif
