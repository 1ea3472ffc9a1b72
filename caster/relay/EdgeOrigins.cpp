#include "EdgeOrigins.h"

#include "RelayDefinition.h"

#include "caster/base/AsciiCase.h"

#include <algorithm>

namespace {

bool ParsePort(std::string_view text, int32_t* pPort) {
    // Five digits at most keep n far inside int32 before the range check: "99999" is built and
    // then refused as above 65535, and "0" is refused as below 1.
    if (text.empty() || text.size() > 5) return false;
    int32_t n = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        n = n * 10 + (c - '0');
    }
    if (n < 1 || n > 65535) return false;
    *pPort = n;
    return true;
}

bool ParseOne(std::string_view entry, EdgeOrigin* pOut) {
    EdgeOrigin o;
    if (StartsWithNoCase(entry, "tls://")) {
        o.bTls = true;
        entry.remove_prefix(6);
    }
    std::string_view host;
    std::string_view port;
    // In the bracketed form ']' must be followed by ':': "[::1]:2101" gives host "::1" and port
    // "2101", while "[::1]" or "[::1]x" fails.
    if (!entry.empty() && entry[0] == '[') {
        const std::size_t close = entry.find(']');
        if (close == std::string_view::npos || close + 1 >= entry.size() || entry[close + 1] != ':') return false;
        host = entry.substr(1, close - 1);
        port = entry.substr(close + 2);
    } else {
        const std::size_t colon = entry.rfind(':');
        // Without brackets exactly one colon is allowed, so a bare IPv6 address such as "::1:2101"
        // is refused instead of being split at its last colon.
        if (colon == std::string_view::npos || entry.find(':') != colon) return false;
        host = entry.substr(0, colon);
        port = entry.substr(colon + 1);
    }
    if (host.empty() || host.find_first_of("/@[] ") != std::string_view::npos) return false;
    if (!ParsePort(port, &o.nPort)) return false;
    o.strHost = std::string(host);
    *pOut = std::move(o);
    return true;
}

bool UsableName(std::string_view name) {
    if (name.empty() || name.size() > kOriginMountMaxName) return false;
    // A name that would read as one of this caster's own forms (a relay key, an account's key
    // after "@") or that a request line could not carry is not offered.
    if (StartsWithNoCase(name, kRelayPrefix)) return false;
    for (char c : name)
        if (static_cast<unsigned char>(c) <= ' ' || static_cast<unsigned char>(c) >= 0x7f || c == '@' || c == '/' ||
            c == '?' || c == '%' || c == '#')
            return false;
    return true;
}

} // namespace

std::string EdgeOrigin::Label() const {
    std::string s = bTls ? "tls://" : "";
    // A host holding a colon is an IPv6 address, so it is bracketed again; the label then parses
    // back through ParseOne.
    if (strHost.find(':') != std::string::npos)
        s += "[" + strHost + "]";
    else
        s += strHost;
    return s + ":" + std::to_string(nPort);
}

std::vector<EdgeOrigin> ParseEdgeOrigins(std::string_view text, std::vector<std::string>* pBad) {
    std::vector<EdgeOrigin> out;
    std::size_t at = 0;
    while (at < text.size()) {
        // Commas, spaces and tabs all end an entry, so "a:1, b:2" yields "a:1", an empty entry
        // (skipped below) and "b:2".
        const std::size_t end = std::min(text.find_first_of(", \t", at), text.size());
        std::string_view entry = text.substr(at, end - at);
        at = end + 1;
        if (entry.empty()) continue;
        EdgeOrigin o;
        if (ParseOne(entry, &o))
            out.push_back(std::move(o));
        else if (pBad)
            pBad->push_back(PrintableExcerpt(entry));
    }
    return out;
}

std::string PrintableExcerpt(std::string_view text, std::size_t nMax) {
    std::string out(text.substr(0, nMax));
    for (char& c : out)
        if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7f) c = '.';
    // The "..." is added after the nMax bytes, so the result can be up to nMax + 3 bytes long.
    if (text.size() > nMax) out += "...";
    return out;
}

void OriginTableReader::_Fail(std::string note) {
    // Mounts and names are cleared so that a failed reader never exposes part of a table.
    m_state = State::Failed;
    m_strNote = std::move(note);
    m_arrMounts.clear();
    m_setNames.clear();
}

OriginTableReader::State OriginTableReader::Feed(std::string_view data) {
    while (m_state == State::Reading && !data.empty()) {
        // Once kOriginTableMaxBytes have been consumed the reader ends as Done with what it has
        // kept, not as Failed.
        const std::size_t room = kOriginTableMaxBytes - m_nBytes;
        if (room == 0) {
            m_state = State::Done;
            m_strNote = "table cut at " + std::to_string(kOriginTableMaxBytes) + " bytes";
            break;
        }
        std::string_view piece = data.substr(0, std::min(room, data.size()));
        const std::size_t nl = piece.find('\n');
        const std::string_view part = nl == std::string_view::npos ? piece : piece.substr(0, nl);
        if (!m_bOverlong) {
            // In the status line or the headers an overlong line fails the reader. In the body the
            // line is marked overlong, its buffered part is dropped, and the rest is consumed
            // unbuffered up to its LF, where it is counted as skipped.
            if (m_strLine.size() + part.size() > kOriginTableMaxLine) {
                if (m_stage != Stage::Body) {
                    _Fail("overlong line in the reply's header");
                    break;
                }
                m_bOverlong = true;
                m_strLine.clear();
            } else {
                m_strLine.append(part);
            }
        }
        // The LF is counted as consumed, so m_nBytes matches the bytes actually removed from data.
        const std::size_t used = nl == std::string_view::npos ? piece.size() : nl + 1;
        m_nBytes += used;
        data.remove_prefix(used);
        if (nl == std::string_view::npos) continue;
        if (m_bOverlong) {
            ++m_nSkipped;
            m_bOverlong = false;
            continue;
        }
        std::string line = std::move(m_strLine);
        m_strLine.clear();
        if (!line.empty() && line.back() == '\r') line.pop_back();
        _Line(line);
    }
    return m_state;
}

void OriginTableReader::_Line(std::string_view line) {
    switch (m_stage) {
    case Stage::Status: {
        const bool ntrip1 = StartsWithNoCase(line, "SOURCETABLE 200");
        // The status must be "SOURCETABLE 200..." or "HTTP/1.x 200...", where bytes 8 to 11 are "
        // 200", as in "HTTP/1.1 200 OK".
        const bool http = StartsWithNoCase(line, "HTTP/1.") && line.size() >= 12 && line.substr(8, 4) == " 200";
        if (!ntrip1 && !http) {
            _Fail("not a source table: \"" + PrintableExcerpt(line) + "\"");
            return;
        }
        m_stage = Stage::Headers;
        return;
    }
    case Stage::Headers:
        // Whichever status form was used, the body begins only after an empty line.
        if (line.empty()) m_stage = Stage::Body;
        return;
    case Stage::Body:
        break;
    }
    if (StartsWithNoCase(line, "ENDSOURCETABLE")) {
        m_state = State::Done;
        if (m_nSkipped) m_strNote = std::to_string(m_nSkipped) + " lines skipped";
        return;
    }
    // Lines that are not STR lines, such as CAS or NET lines, are ignored and not counted as
    // skipped.
    if (!StartsWithNoCase(line, "STR;")) return;
    std::string_view rest = line.substr(4);
    std::string_view name = rest.substr(0, rest.find(';'));
    // Unusable names and names past kOriginTableMaxMounts count as skipped. This check comes
    // before the duplicate check.
    if (!UsableName(name) || m_arrMounts.size() >= kOriginTableMaxMounts) {
        ++m_nSkipped;
        return;
    }
    // A repeated name is ignored without being counted, so the first STR line of a name is the one
    // kept.
    if (!m_setNames.emplace(name).second) return;
    m_arrMounts.push_back({std::string(name), std::string(line)});
}

OriginTableReader::State OriginTableReader::Finish() {
    if (m_state != State::Reading) return m_state;
    // Once the header was good, a table cut short is kept as Done with a note; otherwise it fails,
    // with "no reply" when no byte came at all.
    if (m_stage == Stage::Body) {
        m_state = State::Done;
        m_strNote = "table without its end line";
        return m_state;
    }
    _Fail(m_nBytes == 0 ? "no reply" : "reply ended in its header");
    return m_state;
}
