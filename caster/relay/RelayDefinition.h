/* One relay: a mountpoint of a remote caster republished here as "RELAY_" + local name.
 *
 * RelayDefinition is a plain record. Definitions that live in a RelayTable are guarded by the
 * table's reader/writer lock (every field, the worker-driven ones included); a copy handed out
 * by the table belongs to the caller and needs no lock.
 *
 * The free functions here are pure (no locks, no I/O) and may run on any thread: the relay key,
 * the line form of relaymnt.dat, the check of field values, and the white/black-list rule that
 * client admission applies to relay mountpoints. */
#ifndef CORVANE_RELAY_RELAYDEFINITION_H
#define CORVANE_RELAY_RELAYDEFINITION_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

// Owned by the relay worker; the table only keeps the handle (non-null while a worker runs).
class CRelayWorker;

// Prefix of every relay key, exactly as written (capitals).
inline constexpr std::string_view kRelayPrefix = "RELAY_";

// Number of TAB-separated fields of a relaymnt.dat line as every definition has them, and with
// the two optional fields of a relay over TLS after them (written only for such relays, so that
// the lines of other relays stay as they always were).
inline constexpr int kRelayFieldCount = 15;
inline constexpr int kRelayFieldCountTls = 17;

// Longest relaymnt.dat line (without its line end) that is read or written. Longer lines in the
// file are skipped at load; Add and Modify refuse definitions whose line would be longer.
inline constexpr std::size_t kRelayMaxLine = 1u << 20;

// Requests to a relay worker, in RelayDefinition::m_nControl.
enum RelayControl : int32_t {
    RELAY_CONTROL_RUN = 0,
    RELAY_CONTROL_STOP = -1,
    RELAY_CONTROL_RECONNECT = 2,
};

// Results of the table operations: 0 success, a negative code names the rule that refused.
enum RelayResult : int {
    RELAY_OK = 0,
    RELAY_EXISTS = -1,        // the relay key is already defined
    RELAY_UNKNOWN = -2,       // no definition under the relay key
    RELAY_RUNNING = -3,       // the definition's worker runs
    RELAY_BAD_CHARACTER = -4, // a field value holds TAB, CR or LF
    RELAY_TOO_LONG = -5,      // the definition's file line would exceed kRelayMaxLine
    RELAY_FILE_ERROR = -6,    // relaymnt.dat or its temporary file could not be read or written
    RELAY_NO_HOST = -7,       // a worker cannot start before the caster's services are set
    RELAY_NO_THREAD = -8,     // the worker's thread could not be started
};

// Field numbers of a relaymnt.dat line (the file order, which differs from the record order).
enum RelayFileField : int {
    RELAY_FIELD_INDEX = 0,
    RELAY_FIELD_HOST = 1,
    RELAY_FIELD_PORT = 2,
    RELAY_FIELD_USER = 3,
    RELAY_FIELD_PASSWORD = 4,
    RELAY_FIELD_MOUNT = 5,
    RELAY_FIELD_RELAY_MOUNT = 6,
    RELAY_FIELD_LAT = 7,
    RELAY_FIELD_LNG = 8,
    RELAY_FIELD_HEIGHT = 9,
    RELAY_FIELD_FREQUENCY = 10,
    RELAY_FIELD_AUTH = 11,
    RELAY_FIELD_RESERVED = 12,
    RELAY_FIELD_WHITELIST = 13,
    RELAY_FIELD_BLACKLIST = 14,
    RELAY_FIELD_TLS = 15,    // 1: TLS to the remote caster; absent or 0: plain TCP
    RELAY_FIELD_TLS_CA = 16, // CA file that verifies the remote's certificate; empty: the system's
};

struct RelayDefinition {
    // Stored in relaymnt.dat.
    std::string m_strIndex;           // creation stamp shown in the list; never used for lookups
    std::string m_strUser;            // user name for the remote caster
    std::string m_strPassword;        // password for the remote caster (the worker must send it)
    std::string m_strCasterHost;      // host name or dotted IPv4 address of the remote caster
    int32_t m_nCasterPort = 0;        // TCP port of the remote caster
    std::string m_strMountPoint;      // remote mountpoint to pull
    std::string m_strRelayMountPoint; // local name without the "RELAY_" prefix
    std::string m_strRequiredLat;     // GGA latitude, as typed
    std::string m_strRequiredLng;     // GGA longitude, as typed
    std::string m_strRequiredHeight;  // GGA height, as typed
    std::string m_strFrequency;       // "Once", "5S", "10S", "30S", "60S", "10M" or empty
    int32_t m_nAuth = 0;              // 0: every valid account; otherwise the lists decide
    int32_t m_nReserved = 0;          // always 0 in memory; written as 0
    std::string m_strBlackList;       // ",user@password,user@password," or empty
    std::string m_strWhiteList;       // same form
    int32_t m_nTls = 0;               // nonzero: TLS to the remote caster, its host name verified
    std::string m_strTlsCaFile;       // PEM file of the CAs to trust; empty: the system's store

    // Driven by the relay worker and the engine; not stored.
    std::shared_ptr<CRelayWorker> m_pWorker; // running worker, or null
    int32_t m_nControl = RELAY_CONTROL_RUN;  // RelayControl
    std::string m_strStatus;                 // last status text of the worker; empty after Load
};

// "RELAY_" + relayMount.
std::string MakeRelayKey(std::string_view relayMount);

// The relay key a definition is filed under.
inline std::string RelayKeyOf(const RelayDefinition& def) {
    return MakeRelayKey(def.m_strRelayMountPoint);
}

// File field number of the first text field that holds TAB, CR or LF, or -1 when none does.
// The lists are checked only when bCheckLists is set (Modify keeps the old lists under Auth 0).
int FindForbiddenField(const RelayDefinition& def, bool bCheckLists = true);

// Decimal text to integer with the C runtime's rules: leading blanks, an optional sign, digits up
// to the first other character; no digits give 0. Saturates at the 32-bit range instead of
// overflowing.
int32_t RelayTextToInt(std::string_view text);

// Parses one line of relaymnt.dat (without its line end). Returns false for lines that define
// nothing: empty lines, "#" comments and lines whose reserved field is not 0. Missing fields are
// empty text or 0; fields after the 17th are ignored. Worker, control and Status are reset.
bool ParseRelayLine(std::string_view line, RelayDefinition* pOut);

// The line of relaymnt.dat for a definition, without its line end; the reserved field is
// written as 0, and the TLS fields only for a relay over TLS.
std::string FormatRelayLine(const RelayDefinition& def);

// Splits the bytes of relaymnt.dat into lines, fed in chunks of any size. A line ends at LF,
// and one CR before the LF is removed. Lines longer than kRelayMaxLine are counted and dropped
// without being buffered. Single-threaded (owned by one Load).
class RelayLineSplitter {
public:
    using LineFn = std::function<void(std::string_view)>;

    explicit RelayLineSplitter(LineFn fnLine) : m_fnLine(std::move(fnLine)) {}

    void Feed(const char* pData, std::size_t nLen);
    // Ends the input. A last line without a line end is passed on, or, with bDropUnterminated,
    // counted and dropped (a cut-off write).
    void Finish(bool bDropUnterminated);

    int Overlong() const { return m_nOverlong; }
    int DroppedUnterminated() const { return m_nDroppedUnterminated; }

private:
    void _EndLine();

    LineFn m_fnLine;
    std::string m_strLine;
    bool m_bOverlong = false;
    int m_nOverlong = 0;
    int m_nDroppedUnterminated = 0;
};

// Whether a client whose account check has passed may receive the relay mountpoint of def.
// Auth 0 admits every such client. Otherwise the client's entry "," + user in lower case + "@" +
// password + "," is admitted when the white list is not empty and contains it, or when the black
// list is not empty and does not contain it; so with both lists empty nobody is admitted. The
// user name is lowered here (ASCII), so callers may pass it as typed; password is the one used
// for the account lookup.
bool RelayAdmits(const RelayDefinition& def, std::string_view user, std::string_view password);

#endif
