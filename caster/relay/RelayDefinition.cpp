/*
 * Provides the relay key, the TAB-separated line form of relaymnt.dat, the check for characters
 * that would break that form, the lenient integer conversion used when parsing, the chunked line
 * splitter used while loading, and the white/black-list admission rule. ParseRelayLine and
 * FormatRelayLine round-trip a definition only when FindForbiddenField finds nothing: a TAB inside
 * a field would shift the fields that follow, and a CR or LF would end the line early. The
 * splitter delivers lines to a callback and never buffers more than kRelayMaxLine + 1 bytes of one
 * line.
 */
#include "RelayDefinition.h"

#include <array>
#include <cstdint>
#include <utility>

// No check is made on relayMount; an empty name gives the bare prefix.
std::string MakeRelayKey(std::string_view relayMount) {
    std::string key;
    key.reserve(kRelayPrefix.size() + relayMount.size());
    key.append(kRelayPrefix);
    key.append(relayMount);
    return key;
}

namespace {

bool HasForbidden(const std::string& text) {
    return text.find_first_of("\t\r\n") != std::string::npos;
}

} // namespace

int FindForbiddenField(const RelayDefinition& def, bool bCheckLists) {
    // In file order, so the first offending field is the one the operator sees first.
    const std::array<std::pair<int, const std::string*>, 13> fields{{
        {RELAY_FIELD_INDEX, &def.m_strIndex},
        {RELAY_FIELD_HOST, &def.m_strCasterHost},
        {RELAY_FIELD_USER, &def.m_strUser},
        {RELAY_FIELD_PASSWORD, &def.m_strPassword},
        {RELAY_FIELD_MOUNT, &def.m_strMountPoint},
        {RELAY_FIELD_RELAY_MOUNT, &def.m_strRelayMountPoint},
        {RELAY_FIELD_LAT, &def.m_strRequiredLat},
        {RELAY_FIELD_LNG, &def.m_strRequiredLng},
        {RELAY_FIELD_HEIGHT, &def.m_strRequiredHeight},
        {RELAY_FIELD_FREQUENCY, &def.m_strFrequency},
        {RELAY_FIELD_WHITELIST, &def.m_strWhiteList},
        {RELAY_FIELD_BLACKLIST, &def.m_strBlackList},
        {RELAY_FIELD_TLS_CA, &def.m_strTlsCaFile},
    }};
    for (const auto& [nField, pText] : fields) {
        // With bCheckLists clear, TAB, CR or LF in either list is not reported.
        if (!bCheckLists && (nField == RELAY_FIELD_WHITELIST || nField == RELAY_FIELD_BLACKLIST)) continue;
        if (HasForbidden(*pText)) return nField;
    }
    return -1;
}

int32_t RelayTextToInt(std::string_view text) {
    std::size_t i = 0;
    // Skips the bytes that C's isspace accepts in the default locale: space and TAB through CR.
    while (i < text.size() && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r')))
        ++i;
    bool bNegative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        bNegative = text[i] == '-';
        ++i;
    }
    // Accumulate the magnitude in 64 bits and stop growing once it is past the 32-bit range.
    int64_t nValue = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        // Past 2^32 the value is beyond both ends of the 32-bit range, so later digits are ignored
        // and the int64 cannot overflow. "99999999999" gives INT32_MAX, "-3000000000" gives
        // INT32_MIN, and "-2147483648" comes back exactly.
        if (nValue <= INT64_C(0x100000000)) nValue = nValue * 10 + (text[i] - '0');
    }
    if (bNegative) nValue = -nValue;
    if (nValue > INT32_MAX) return INT32_MAX;
    if (nValue < INT32_MIN) return INT32_MIN;
    return static_cast<int32_t>(nValue);
}

bool ParseRelayLine(std::string_view line, RelayDefinition* pOut) {
    if (line.empty() || line[0] == '#') return false;

    std::array<std::string_view, kRelayFieldCountTls> fields{};
    std::size_t nStart = 0;
    // Once the seventeenth field is taken the loop stops, and the rest of the line, tabs included,
    // is ignored. Fields the line does not have stay empty views, which convert to 0.
    for (int k = 0; k < kRelayFieldCountTls; ++k) {
        std::size_t nTab = line.find('\t', nStart);
        fields[k] =
            line.substr(nStart, nTab == std::string_view::npos ? std::string_view::npos : nTab - nStart);
        if (nTab == std::string_view::npos) break;
        nStart = nTab + 1;
    }
    // An empty or "0" reserved field passes; any other value, such as "1", makes the line define
    // nothing.
    if (RelayTextToInt(fields[RELAY_FIELD_RESERVED]) != 0) return false;

    RelayDefinition def;
    def.m_strIndex = fields[RELAY_FIELD_INDEX];
    def.m_strCasterHost = fields[RELAY_FIELD_HOST];
    def.m_nCasterPort = RelayTextToInt(fields[RELAY_FIELD_PORT]);
    def.m_strUser = fields[RELAY_FIELD_USER];
    def.m_strPassword = fields[RELAY_FIELD_PASSWORD];
    def.m_strMountPoint = fields[RELAY_FIELD_MOUNT];
    def.m_strRelayMountPoint = fields[RELAY_FIELD_RELAY_MOUNT];
    def.m_strRequiredLat = fields[RELAY_FIELD_LAT];
    def.m_strRequiredLng = fields[RELAY_FIELD_LNG];
    def.m_strRequiredHeight = fields[RELAY_FIELD_HEIGHT];
    def.m_strFrequency = fields[RELAY_FIELD_FREQUENCY];
    def.m_nAuth = RelayTextToInt(fields[RELAY_FIELD_AUTH]);
    def.m_nReserved = 0;
    def.m_strWhiteList = fields[RELAY_FIELD_WHITELIST];
    def.m_strBlackList = fields[RELAY_FIELD_BLACKLIST];
    // Any nonzero TLS value, such as "2", is stored as 1.
    def.m_nTls = RelayTextToInt(fields[RELAY_FIELD_TLS]) != 0 ? 1 : 0;
    def.m_strTlsCaFile = fields[RELAY_FIELD_TLS_CA];
    *pOut = std::move(def);
    return true;
}

std::string FormatRelayLine(const RelayDefinition& def) {
    std::string line;
    line.reserve(128 + def.m_strWhiteList.size() + def.m_strBlackList.size());
    auto text = [&line](const std::string& s) {
        line += s;
        line += '\t';
    };
    auto number = [&line](int32_t n) {
        line += std::to_string(n);
        line += '\t';
    };
    text(def.m_strIndex);
    text(def.m_strCasterHost);
    number(def.m_nCasterPort);
    text(def.m_strUser);
    text(def.m_strPassword);
    text(def.m_strMountPoint);
    text(def.m_strRelayMountPoint);
    text(def.m_strRequiredLat);
    text(def.m_strRequiredLng);
    text(def.m_strRequiredHeight);
    text(def.m_strFrequency);
    number(def.m_nAuth);
    number(0);
    text(def.m_strWhiteList);
    // The black list is written without a trailing TAB, so a plain relay's line has exactly 15
    // fields. A TLS relay's line continues with "\t1\t" and the CA file, giving 17.
    line += def.m_strBlackList;
    if (def.m_nTls != 0) {
        line += "\t1\t";
        line += def.m_strTlsCaFile;
    }
    return line;
}

void RelayLineSplitter::Feed(const char* pData, std::size_t nLen) {
    std::string_view data(pData, nLen);
    while (!data.empty()) {
        std::size_t nEnd = data.find('\n');
        std::string_view part = data.substr(0, nEnd);
        // While the line is overlong its bytes are discarded unbuffered until the next LF.
        if (!m_bOverlong) {
            // One byte of slack for the CR that a CR LF line end leaves before the LF.
            if (m_strLine.size() + part.size() > kRelayMaxLine + 1) {
                m_bOverlong = true;
                m_strLine.clear();
                // shrink_to_fit gives back the memory already used for the dropped part.
                m_strLine.shrink_to_fit();
            } else {
                m_strLine.append(part);
            }
        }
        // A line without its LF stays in m_strLine and is continued by the next Feed.
        if (nEnd == std::string_view::npos) return;
        _EndLine();
        data.remove_prefix(nEnd + 1);
    }
}

void RelayLineSplitter::Finish(bool bDropUnterminated) {
    if (m_strLine.empty() && !m_bOverlong) return;
    // An overlong line is still passed to _EndLine even when dropping is asked for, so it is
    // counted under Overlong and not under DroppedUnterminated.
    if (bDropUnterminated && !m_bOverlong) {
        ++m_nDroppedUnterminated;
        m_strLine.clear();
        return;
    }
    _EndLine();
}

void RelayLineSplitter::_EndLine() {
    if (!m_strLine.empty() && m_strLine.back() == '\r') m_strLine.pop_back();
    // The length is checked after the CR is removed, so a line of kRelayMaxLine bytes ending in CR
    // LF passes, while kRelayMaxLine + 1 bytes before a bare LF is counted as overlong.
    if (m_bOverlong || m_strLine.size() > kRelayMaxLine) {
        ++m_nOverlong;
    } else {
        m_fnLine(m_strLine);
    }
    m_strLine.clear();
    m_bOverlong = false;
}

bool RelayAdmits(const RelayDefinition& def, std::string_view user, std::string_view password) {
    if (def.m_nAuth == 0) return true;
    // Builds the entry ",user@password," with the user name lowered and the password unchanged:
    // "Bob" with "pw" gives ",bob@pw,". The surrounding commas keep it from matching part of
    // another entry.
    std::string token;
    token.reserve(user.size() + password.size() + 3);
    token += ',';
    for (char c : user)
        token += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    token += '@';
    token.append(password);
    token += ',';
    if (!def.m_strWhiteList.empty() && def.m_strWhiteList.find(token) != std::string::npos) return true;
    // A client missing from the white list is admitted only by a non-empty black list that does
    // not name it.
    return !def.m_strBlackList.empty() && def.m_strBlackList.find(token) == std::string::npos;
}
