// Every reply the NTRIP service gives to uploads, client requests and source-table requests, in
// one place: peers (sources, rovers, their libraries) match these bytes, so each text is kept
// exactly as it has always been sent. Pure functions; any thread.
#ifndef CORVANE_CASTER_NTRIP_REPLYTEXT_H
#define CORVANE_CASTER_NTRIP_REPLYTEXT_H

#include "RequestParser.h" // DateLine

#include <string>
#include <string_view>

namespace replytext {

inline constexpr const char* kServerV2 = "Server: NTRIP CorvaneCaster\r\n";
inline constexpr const char* kNtripV2 = "Ntrip-Version: Ntrip/2.0\r\n";

// NTRIP 1.0 success of an upload and of a client request.
inline constexpr const char* kIcyOk = "ICY 200 OK\r\n";

// A request line or header the upload cannot do without is missing or malformed.
inline constexpr const char* kBadRequestV2 = "HTTP/1.1 501 Bad Request\r\n";
inline constexpr const char* kBadRequestV1 = "Error - Bad Request";
inline const char* BadRequest(int version) {
    return version == 2 ? kBadRequestV2 : kBadRequestV1;
}

// Head of the NTRIP 2.0 refusals and of an upload's success (ends with the header lines, not
// with the blank line).
inline std::string V2Head(const char* statusLine) {
    std::string s = statusLine;
    s += kNtripV2;
    s += kServerV2;
    s += DateLine();
    s += "Content-Type: text/html\r\n";
    s += "Connection: close\r\n";
    return s;
}

// An NTRIP 2.0 refusal: the head, a blank line and the body.
inline std::string V2Refusal(const char* statusLine, const std::string& body) {
    return V2Head(statusLine) + "\r\n" + body;
}

inline std::string UploadOk(int version) {
    return version == 2 ? V2Head("HTTP/1.1 200 OK\r\n") + "\r\n" : std::string(kIcyOk);
}

// A connection that already is a source or a client asked to upload.
inline std::string Conflict() {
    return V2Refusal("HTTP/1.1 409 Conflict\r\n", "409 Conflict\r\n");
}

// An upload's login refused: rc is the account check's result (-2 expired, -3 disabled, other
// negative values a bad user or password).
inline std::string UploadUnauthorized(int version, int rc) {
    if (version == 2) return V2Refusal("HTTP/1.1 401 Unauthorized\r\n", "401 Unauthorized\r\n");
    return rc == -2 ? "ERROR - User Expired\r\n"
           : rc == -3 ? "ERROR - User Disable\r\n"
                      : "ERROR - Bad User or Password\r\n";
}

// An upload's admission refused: r is -1 when the mountpoint has a source, else the account's
// mountpoint limit.
inline std::string MountRefused(int version, int r) {
    if (version == 2) {
        if (r == -1) return Conflict();
        return V2Refusal("HTTP/1.1 503 MOUNTPOINT OVER\r\n", "503 MOUNTPOINT OVER, LIMIT:" + std::to_string(r) + "\r\n");
    }
    return r == -1 ? "ERROR - EXIST MOUNTPOINT\r\n" : "ERROR - MOUNTPOINT OVER THE LIMIT\r\n";
}

// A client request without valid credentials; realm is the request path made safe for a
// quoted header value.
inline std::string ClientUnauthorized(const std::string& realm) {
    std::string s = "HTTP/1.0 401 Unauthorized\r\n";
    s += "WWW-Authenticate: Basic realm=\"" + realm + "\"\r\n";
    s += "Content-Type: text/html\r\n";
    s += "Connection: close\r\n";
    s += "\r\n";
    return s;
}

// An NTRIP 2.0 client that asked for the root path.
inline std::string ClientNotFoundV2() {
    return V2Refusal("HTTP/1.1 404 Not Found\r\n", "404 Not Found\r\n");
}

// A client refused by its account's client limit.
inline std::string AccountLimited(int limit) {
    std::string s = "HTTP/1.0 503 ACCOUNT LIMITED\r\n";
    s += "Content-Type: text/html\r\n";
    s += "Connection: close\r\n";
    s += "\r\nAccount Limit:" + std::to_string(limit) + "\r\n";
    return s;
}

// A client admitted to a source; chunked: the source's upload announced chunked coding.
inline std::string ClientOk(int version, bool chunked) {
    if (version != 2) return kIcyOk;
    std::string s = "HTTP/1.1 200 OK\r\n";
    s += kNtripV2;
    s += "Server: CorvaneCaster/2.0\r\n";
    s += DateLine();
    s += "Cache-Control: no-store, no-cache, max-age=0\r\n";
    s += "Pragma: no-cache\r\n";
    s += "Connection: close\r\n";
    if (chunked) s += "Transfer-Encoding: chunked\r\n";
    s += "Content-Type: gnss/data\r\n\r\n";
    return s;
}

// One STR line of a source table: the announced text, or a default line for the mountpoint
// key's name (before "@") and its stream format.
inline std::string StrLine(std::string_view mountKey, const std::string& announced, const char* formatName) {
    if (!announced.empty()) return "STR;" + announced + "\r\n";
    std::string_view name = mountKey.substr(0, mountKey.find('@'));
    std::string line = "STR;";
    line.append(name);
    line += ";;";
    line += formatName;
    line += ";;;GNSS;CorvaneNet;;0.0;0.0;0;0;Corvane;none;B;N;500;CorvaneDefault\r\n";
    return line;
}

// The nearest-base mountpoint's entry: NMEA 1 (the rover must send its GGA); its streams are
// usually RTCM 3, from one base at a time.
inline std::string NearStrLine(std::string_view name) {
    std::string line = "STR;";
    line.append(name);
    line += ";Nearest base;RTCM3;;;GNSS;CorvaneNet;;0.0;0.0;1;0;Corvane;none;B;N;500;nearest base to the rover's GGA\r\n";
    return line;
}

// A whole source-table reply around its STR lines; the open form carries a Date line.
inline std::string SourceTable(std::string lines, bool withDate) {
    lines += "ENDSOURCETABLE\r\n";
    std::string s = "SOURCETABLE 200 OK\r\n";
    if (withDate) s += DateLine();
    s += "Content-Type: text/plain\r\n";
    s += "Content-Length: " + std::to_string(lines.size()) + "\r\n";
    s += "Connection: close\r\n";
    s += "\r\n";
    s += lines;
    return s;
}

// What follows the source table in the login page's reply.
inline constexpr const char* kLoginPageEnd = "</pre></BODY></HTML>";

} // namespace replytext

#endif
