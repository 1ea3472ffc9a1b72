/* What an edge caster knows of its origins: the origin list of caster.ini ([EDGE] ORIGINS) and
 * the reader of an origin's source table.
 *
 * Pure code (no locks, no I/O); safe on any thread. The table reader bounds what one origin can
 * cost: the bytes it reads, the length of a line and the number of mountpoints it keeps, so an
 * origin that sends garbage or an endless table is cut off at a known size. */
#ifndef CORVANE_RELAY_EDGEORIGINS_H
#define CORVANE_RELAY_EDGEORIGINS_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

struct EdgeOrigin {
    std::string strHost; // host name or address (an IPv6 address without brackets)
    int32_t nPort = 0;
    bool bTls = false;   // written "tls://host:port"
    // "host:port" as written for log lines (with "tls://" when it has it).
    std::string Label() const;
};

// Parses "host:port[,host:port...]": entries separated by commas or blanks, each "host:port",
// "[v6-address]:port" or either with a "tls://" prefix. Entries that do not parse are left out
// and named in *pBad (when given), so one typo does not cost the other origins.
std::vector<EdgeOrigin> ParseEdgeOrigins(std::string_view text, std::vector<std::string>* pBad = nullptr);

// Bounds of one origin's table.
inline constexpr std::size_t kOriginTableMaxBytes = 4u << 20; // read at most this much
inline constexpr std::size_t kOriginTableMaxLine = 4096;      // longer lines are skipped
inline constexpr std::size_t kOriginTableMaxMounts = 20000;   // mountpoints kept per origin
inline constexpr std::size_t kOriginMountMaxName = 100;       // longest mountpoint name kept

struct OriginMount {
    std::string strName; // the mountpoint, the STR line's second field
    std::string strLine; // the whole STR line without its line end
};

// Reads a source-table reply fed in pieces of any size. The reply must begin with
// "SOURCETABLE 200 OK" or an HTTP 200 status line; after the header block every "STR;" line
// with a usable name is kept (the first of a name that repeats), others are skipped; the table
// ends at "ENDSOURCETABLE". Single-threaded.
class OriginTableReader {
public:
    enum class State { Reading, Done, Failed };

    // Takes the next bytes; once Done or Failed further input is ignored.
    State Feed(std::string_view data);
    // The origin closed the connection (or it was given up): a table without its end line is
    // taken as it stands when its header was good, else Failed.
    State Finish();

    State GetState() const { return m_state; }
    const std::vector<OriginMount>& Mounts() const { return m_arrMounts; }
    // Why it failed, or what was cut ("" when nothing): for the log line, printable ASCII only.
    const std::string& Note() const { return m_strNote; }

private:
    void _Line(std::string_view line);
    void _Fail(std::string note);

    State m_state = State::Reading;
    enum class Stage { Status, Headers, Body } m_stage = Stage::Status;
    std::string m_strLine;
    bool m_bOverlong = false;
    std::size_t m_nBytes = 0;
    std::size_t m_nSkipped = 0;
    std::vector<OriginMount> m_arrMounts;
    std::set<std::string, std::less<>> m_setNames; // for the duplicate check
    std::string m_strNote;
};

// A text made safe for a log line: at most nMax bytes, bytes outside printable ASCII as '.'.
std::string PrintableExcerpt(std::string_view text, std::size_t nMax = 80);

#endif
