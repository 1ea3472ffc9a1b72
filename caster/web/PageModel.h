// The input of the browser pages: a plain copy of what the status page shows, filled by the
// caller from the running caster, plus read-only views of the account table and lookups of the
// statistics, hourly and relay tables.
//
// Threads and locks. StatusPage reads the model on the calling thread (a completion worker) and
// calls the lookups synchronously, in order, before it returns; it keeps no reference to the
// model afterwards and takes no lock of its own. The caster fills and uses the model while it
// holds its main lock shared for the whole call:
//   - m_arrSources: walk the mountpoint table in key order; copy each source's client array
//     under that source's m_lock (shared).
//   - m_pAccounts: points at CAccountStore::Table(); read only during the call.
//   - m_fnStatsOf, m_fnHourlyOf: read the statistics tables (main lock already held shared);
//     m_fnRelayAdmits takes the relay table's lock, which comes after the main lock in the
//     process-wide order (RelayTable::AdmitsClient does exactly this).
// Nothing here is written back into the caster's tables: a PRIOR of 0 is shown as weight 2, and
// a mountpoint key without hourly history is shown as empty; the caller decides whether to
// store the weight back (EffectiveWeight) and need not create a history.
#ifndef CORVANE_CASTER_WEB_PAGEMODEL_H
#define CORVANE_CASTER_WEB_PAGEMODEL_H

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "WebText.h"
#include "caster/accounts/AccountStore.h"
#include "caster/stats/Statistics.h"

// Stream format codes of the analyser.
enum PageFormat : int {
    PAGE_FORMAT_UNKNOWN = 0,
    PAGE_FORMAT_CMR = 1,
    PAGE_FORMAT_RTCM2 = 2,
    PAGE_FORMAT_RTCM3 = 3,
    PAGE_FORMAT_OTHER = 4,
};

// "UNKNOWN", "CMR", "RTCM2", "RTCM3", "OTHER"; codes out of range give "UNKNOWN".
const char* PageFormatName(int code);

// One client of a source, as shown in a client row.
struct PageClient {
    std::string m_strPeerIp;   // the client's peer IP address as text (outside text: escaped)
    int64_t m_tConnect = 0;    // wall clock (seconds since 1970) of the client's connect
    uint64_t m_nBytesSent = 0; // bytes sent on the client's send context so far
};

// One mountpoint table entry whose source context exists and has a stream analyser (entries
// without an analyser are left out by the caller), in the table's key order.
struct PageSource {
    std::string m_strMountKey;            // the table key: "mount@accountkey", or a relay's "RELAY_name"
    bool m_bRelay = false;                // the source context's m_bRelay (published by a relay worker)
    std::string m_strPeerIp;              // the source's peer IP address as text
    int64_t m_tConnect = 0;               // wall clock of the source's connect
    uint64_t m_nBytesReceived = 0;        // bytes received on the source's receive context
    int m_nFormat = PAGE_FORMAT_UNKNOWN;  // the analyser's format code
    int m_nPositionKnown = 0;             // the analyser's position-known value (3 once a position is read)
    double m_dLat = 0;                    // the analyser's station latitude, degrees (WGS-84)
    double m_dLng = 0;                    // longitude, degrees
    double m_dHeight = 0;                 // ellipsoidal height, metres
    std::vector<PageClient> m_arrClients; // the source's client array in order
};

// A copy of one statistics record of the requester's list.
struct PageStat {
    std::string m_strMount; // the record's mountpoint key (mount@accountkey or a relay name)
    StatValues m_values;    // StatRecord::Snapshot()
};

// The map service of the position links: prefix + "%.7f,%.7f" (latitude, longitude).
struct PageMapService {
    std::string m_strQueryPrefix = "https://www.openstreetmap.org/search?query=";
    // True for a map that expects GCJ-02 coordinates: positions inside the offset area are
    // converted (WgsToGcj) before they go into the link. A WGS-84 map takes them unchanged.
    bool m_bGcj = false;
};

struct PageModel {
    // "now": wall clock in seconds, and the conversion to local time used for every shown time
    // (page time, connect times, first start times, the hourly grid's dates and hours).
    int64_t m_tNow = 0;
    LocalTimeFn m_fnLocalTime = SystemLocalTime();

    // Setting DISABLE/DISPCLIENT: nonzero hides the client rows.
    bool m_bHideClientRows = false;

    std::vector<PageSource> m_arrSources;

    // The account table (key -> record); null is an empty table. Used for the see-all rule
    // (user name or encoded key field) and the login check of the relay account (disabled flag,
    // expiry against the local date of m_tNow).
    const std::map<std::string, AccountRecord>* m_pAccounts = nullptr;

    // The records of one statistics identity ("user@password", user in lower case), in list
    // order; empty when the identity has none. Called once per page. Null: no statistics.
    std::function<std::vector<PageStat>(const std::string& identity)> m_fnStatsOf;
    // The 72 hourly snapshots of a mountpoint key (slot 0 the newest); all-empty when it has
    // none. Called once per shown record. Null: every history is empty.
    std::function<HourlyHistory(const std::string& mountKey)> m_fnHourlyOf;
    // Whether the relay mountpoint named relayKey admits a client with this user and password
    // (RelayTable::AdmitsClient: Auth 0, or the white/black lists). Null: no relay is shown.
    std::function<bool(std::string_view relayKey, std::string_view user, std::string_view password)>
        m_fnRelayAdmits;

    PageMapService m_map;
};

#endif
