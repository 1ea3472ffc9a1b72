// Reading and classifying what a connection received: the first request of a new connection
// (an upload, an NTRIP client request, a browser request) or data on an established one, and
// the parsing rules that the serving code shares (headers, path, NTRIP version, Basic
// credentials, query values, the Date line of replies).
//
// All functions here are pure and run on whatever thread calls them (completion workers in the
// server, test threads). The service calls ClassifyReceive once per completed receive of a
// connection that is not an admitted source (a source's blocks are its stream); one receive is
// all a request gets, nothing is carried to the next one.
#ifndef CORVANE_CASTER_NTRIP_REQUESTPARSER_H
#define CORVANE_CASTER_NTRIP_REQUESTPARSER_H

#include "caster/web/WebText.h" // DecodeQueryValue of the status pages and the query API

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

// The text view of a receive buffer: its first nLastBytes bytes, up to the first zero byte.
// The buffer need not be zero-terminated (a full 8192-byte receive is not).
std::string_view ReceivedText(const char* buffer, size_t nLastBytes);

// Plain substring search over the whole text; patterns begin with "\n" to match only at the
// start of a line, and names and values match with their exact case. npos when absent.
size_t FindHeader(std::string_view text, std::string_view pattern);

// The bytes after "GET /" up to the first space or the end of the text; a query stays in the
// path; empty for the root. The text must begin with the 5 bytes of "GET /" in any case.
std::string GetPath(std::string_view text);

// 2 when the text contains "\nNtrip-Version:", otherwise 1.
int GetVersion(std::string_view text);

struct BasicCredentials {
    std::string user;
    std::string password;
};

// Credentials of the "\nAuthorization: Basic " header: the value up to the line end (blanks
// before it ignored) decoded from Base64, read as text up to a zero byte, and split at the
// first ":" (without one the user is empty). Nothing when there is no such header or the value
// is not Base64. The results are at most 3/4 of the text's length; callers cut the password.
std::optional<BasicCredentials> ParseBasic(std::string_view text);

// An upload request as the caster reads it: "SOURCE <password> <mount>" of NTRIP 1.0 (the
// password "user@key", or the key alone) or "POST /<mount> ..." of NTRIP 2.0, which must carry
// the "Ntrip-Version: " header and takes its credentials from Basic. The text begins "SOURCE " or
// "POST " (any case).
enum class UploadForm {
    Ok,
    NoVersionHeader, // POST without the NTRIP 2.0 header (nothing else is read)
    BadRequestLine,  // no blank after the first token (only nVersion is read)
};
struct UploadRequest {
    UploadForm form = UploadForm::Ok;
    int nVersion = 0;       // 1 SOURCE, 2 POST; 0 with NoVersionHeader
    std::string user;       // as sent; "" when none
    std::string password;   // the account key: cut to 8 bytes, then blanks around removed
    std::string mount;      // without a leading "/", blanks around removed
    std::string str;        // announced STR text ("STR: ", else "Ntrip-STR: "), controls removed
    std::optional<std::string> agent; // "Source-Agent: " (1.0) / "User-Agent: " (2.0), 63 bytes at most
    bool bHiTargetAgent = false;      // the agent begins "NTRIP Hi-Target-VNet"
    bool bChunked = false;            // "\nTransfer-Encoding: chunked"
};
UploadRequest ParseUpload(std::string_view text);

// The credentials of an NTRIP client request: Basic with a user and a password, the password
// cut to 8 bytes. Nothing when either part is missing or empty.
std::optional<BasicCredentials> ParseClientLogin(std::string_view text);

// True for the start of a request whose header block has not ended: the text begins like an
// upload or a GET ("SOURCE ", "POST ", "GET /" in any case, or a beginning of one of them) and
// holds no blank line (CR LF or bare LF line ends). Such a text is collected further before it
// is classified; anything else is classified as it is.
bool IsIncompleteRequest(std::string_view text);

// True when the bytes begin "POST " (any case): an upload, whatever the connection already is.
bool IsPostRequest(std::string_view bytes);

// A mountpoint name a source may publish: 1 to MAX_MOUNT_NAME bytes of printable characters
// (ASCII, or well-formed UTF-8 outside the control, blank and invisible ranges), no blank.
inline constexpr size_t MAX_MOUNT_NAME = 100;
bool ValidMountName(std::string_view name);

// "Date:" + local time as "%c(<time-zone name>)" + "\r\n", for NTRIP replies.
std::string DateLine();

// Printable dump of the first 95 received bytes for the debug server message: printable ASCII
// and complete printable UTF-8 characters stand for themselves, except "%" -> "\25" and
// backslash -> "\5C"; every other byte becomes a backslash and two lower-case hex digits.
std::string DumpReceived(std::string_view bytes);

// bytes with the secrets a request may carry replaced by "***", for the debug dump: the password
// token of "SOURCE <password> <mount>", the value of every "Authorization:" header and every
// "pwd=" value of a query (up to "&", a blank or the line end). Everything else is kept.
std::string HideCredentials(std::string_view bytes);

// Name of a connection kind for the dump line: 0 "Unknown", 1 "Server", 2 "Client"; any other
// value "Unknown".
const char* KindName(int nKind);

// The server message line of the debug dump: "Recv %s:%d Info:%s Len:%d type:%s".
std::string RecvMessage(std::string_view peerIp, int peerPort, std::string_view dump, int nLastBytes,
                        int nKind);

// What one received block is, and which part of the service answers it.
enum class RequestClass {
    Upload,          // "SOURCE " on an unclassified connection, or "POST " on any
    OpenSourceTable, // NTRIP user agent, root path, version 1, open source-table switch on
    ClientRequest,   // other GET requests of the NTRIP user agent
    StatusPage,      // browser: path begins "Ntrip.html"
    Verify,          // browser: path begins "verify.html"
    GetAll,          // browser: path begins "GetAll.html"
    LoginPage,       // browser: any other path
    ConnectionData,  // anything else
};

const char* RequestClassName(RequestClass c);

// The connection state that classification depends on, copied from the connection context and
// the main window's switches by the caller.
struct ReceiveState {
    int nKind = 0;           // 0 unclassified, 1 source, 2 client
    int nNtripVersion = 0;   // 0 until a request was recognised
    bool bSelected = false;  // this connection is the one selected in the main window
    bool bDetail = false;    // "Detail(For debug)" switch
    bool bOpenTable = false; // "Get mount table without auth" switch
};

struct Classification {
    RequestClass cls = RequestClass::ConnectionData;
    std::string path;                   // GET requests: GetPath
    int nNtripVersion = 0;              // the version the connection has afterwards (GET: GetVersion)
    std::optional<std::string> dump;    // set when the detail switch is on
    std::optional<std::string> lastGga; // selected connection and text beginning "$G": the text
    bool bRefreshDetail = false;        // selected connection: post the detail refresh
};

// One completed receive of nLastBytes bytes in buffer, classified against state. Uploads leave
// nNtripVersion as it was (the upload handler sets it).
Classification ClassifyReceive(const char* buffer, size_t nLastBytes, const ReceiveState& state);

#endif
