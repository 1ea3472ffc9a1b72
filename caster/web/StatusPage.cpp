// The status page: sources and their clients visible to the requester, the statistics of the
// requester's mountpoints, and for each of them a grid of hourly online rates over three days.
//
// Every outside text (mountpoint names, peer addresses, the user and password echoed into the
// links) is escaped for HTML; a text without special characters keeps its bytes.
#include "WebPages.h"

#include <cinttypes>
#include <cstdarg>
#include <cstdio>

#include "caster/geo/MapOffset.h"

namespace {

// RouteBrowserPath compares these names without case as prefixes of the path. ParseStatusQuery
// skips the first 10 bytes whatever their case.
constexpr std::string_view kStatusPageName = "Ntrip.html"; // first 10 bytes of the path
constexpr std::string_view kVerifyPageName = "verify.html";
constexpr std::string_view kGetAllPageName = "GetAll.html";
constexpr std::string_view kAll = "all";
// An account table key is the first 8 bytes of the password; a longer password must equal the
// account's m_strKeyField in full (SeeAll, CheckStatusLogin).
constexpr std::size_t kAccountKeyBytes = 8;
constexpr int64_t kHour = 3600;
// Today's cells (one per hour up to the current one) are added to these in StatusPage.
constexpr int kFullGridCells = 48; // the two days before today

// Two-digit year, followed by the UTC offset of the local time.
constexpr const char* kTimeFormat = "%y-%m-%d %H:%M:%S(%z)";

constexpr std::string_view kPageHead = "HTTP/1.0 200\r\n"
                                       "Content-Type: text/html\r\n"
                                       "Connection: close\r\n"
                                       "\r\n<!DOCTYPE html>\r\n<html>";

// Cell classes used by AppendCell: FB for 100, HB for 91-99, LB for 1-90, NONE for 0 and NG.
constexpr std::string_view kStyle =
    "<head><style>.FB{background-color:#359; color:#fff; font-size:10px; line-height:22px;text-align:center} "
    "\r\n"
    " .HB{background-color:#406abf;color:#fff;font-size:10px; line-height:22px;text-align:center} \r\n"
    " .LB{background-color:#b3c4e6;color:#fff; font-size:10px; line-height:22px;text-align:center}\r\n"
    " .NONE{font-size:10px; line-height:22px;text-align:center}</style></head>";

constexpr std::string_view kSourceColumns =
    "<table border='1' bordercolor='#999999'><tr><td>S/C</td><td>From IP</td><td>MountPoint</td>"
    "<td>StartTime</td><td>Data Bytes(KB)</td><td>DataType</td><td>lat/long/ellipsoid height</td></tr>";

constexpr std::string_view kStatHeader =
    "\r\n<BR>Statistics <table border='1' bordercolor='#999999'><tr><td>MountPoint</td><td>First Start "
    "Time</td>"
    "<td>PAS Count/ideal</td><td>total online rate(%)</td><td>Error/Valid Package</td>"
    "<td>lat/long/ellipsoid height</td></tr>";

constexpr std::string_view kGridHeader =
    "<tr><th></th><th>00</th><th>01</th><th>02</th><th>03</th><th>04</th><th>05</th><th>06</th><th>07</th>"
    "<th>08</th><th>09</th><th>10</th><th>11</th><th>12</th><th>13</th><th>14</th><th>15</th><th>16</th>"
    "<th>17</th><th>18</th><th>19</th><th>20</th><th>21</th><th>22</th><th>23</th>\r\n";

// Same two-pass formatting as Number. va_start is called again because the first vsnprintf
// consumed args.
[[gnu::format(printf, 2, 3)]] void AppendF(std::string& out, const char* format, ...) {
    char buf[512];
    va_list args;
    va_start(args, format);
    const int n = std::vsnprintf(buf, sizeof buf, format, args);
    va_end(args);
    if (n < 0) return;
    if (static_cast<std::size_t>(n) < sizeof buf) {
        out.append(buf, static_cast<std::size_t>(n));
        return;
    }
    // Rare: a very long number text; format again into a buffer of the right size.
    std::string big(static_cast<std::size_t>(n) + 1, '\0');
    va_start(args, format);
    std::vsnprintf(big.data(), big.size(), format, args);
    va_end(args);
    big.resize(static_cast<std::size_t>(n));
    out += big;
}

struct StatusQuery {
    std::string user;     // DecodeQueryText
    std::string password; // trimmed, then DecodeQueryValue
    std::string filter;   // "all" with a user, replaced by mnt= when present (trimmed, then DecodeQueryText)
};

// Each field is recognised only in its own position. Example:
// "Ntrip.html?usr=ann&pwd=k1234567&mnt=M1" gives user "ann", password "k1234567", filter "M1". The
// size checks require a non-empty user and password, and an mnt value of at least two bytes; a
// shorter mnt value leaves the filter as it was. Without usr and mnt the filter stays empty, which
// StatusPage answers with the hint page.
StatusQuery ParseStatusQuery(std::string_view path) {
    StatusQuery q;
    std::string_view rest = path.size() > kStatusPageName.size() ? path.substr(kStatusPageName.size()) : "";
    for (int field = 1; field <= 3; ++field) {
        const std::size_t amp = rest.find('&');
        const std::string_view text = rest.substr(0, amp);
        if (field == 1 && text.size() >= 6 && StartsWithNoCase(text, "?usr=")) {
            q.user = DecodeQueryText(text.substr(5));
            q.filter = std::string(kAll);
        } else if (field == 2 && text.size() >= 5 && StartsWithNoCase(text, "pwd=")) {
            q.password = DecodeQueryValue(TrimBlanks(text.substr(4)));
        } else if (field == 3 && text.size() >= 6 && StartsWithNoCase(text, "mnt=")) {
            q.filter = DecodeQueryText(TrimBlanks(text.substr(4)));
        }
        // At most three fields are read; anything after the third "&" is ignored.
        if (amp == std::string_view::npos) break;
        rest.remove_prefix(amp + 1);
    }
    return q;
}

// Mountpoint name of a key: the part before the first "@" when that "@" is not the first byte,
// otherwise the whole key.
std::string_view DisplayName(std::string_view key) {
    const std::size_t at = key.find('@');
    return (at == std::string_view::npos || at == 0) ? key : key.substr(0, at);
}

const AccountRecord* FindAccount(const PageModel& model, const std::string& key) {
    // A null table acts as an empty one.
    if (model.m_pAccounts == nullptr) return nullptr;
    const auto it = model.m_pAccounts->find(key);
    return it == model.m_pAccounts->end() ? nullptr : &it->second;
}

// year*10000 + month*100 + day, so dates compare as numbers; 0 when no local time can be computed.
int LocalDateNumber(const PageModel& model) {
    std::tm tm{};
    if (!model.m_fnLocalTime || !model.m_fnLocalTime(model.m_tNow, &tm)) return 0;
    return (tm.tm_year + 1900) * 10000 + (tm.tm_mon + 1) * 100 + tm.tm_mday;
}

bool AccountUsable(const PageModel& model, const AccountRecord& account) {
    // Only the value 1 disables the account.
    if (account.m_bDisabled == 1) return false;
    if (account.m_nExpireDate != 0) {
        const int today = LocalDateNumber(model);
        // The account is usable only before its expiry date; when today cannot be computed, an
        // account with an expiry date is refused.
        if (today == 0 || today >= account.m_nExpireDate) return false;
    }
    return true;
}

// The login rule of the account table: the account of key password exists, is not disabled,
// has not expired, and its user name equals user ignoring case.
bool LoginValid(const PageModel& model, std::string_view user, const std::string& password) {
    // Callers pass the 8-byte account key as password here.
    const AccountRecord* account = FindAccount(model, password);
    if (account == nullptr || !AccountUsable(model, *account)) return false;
    return EqualsNoCase(user, account->m_strUser);
}

bool SeeAll(const PageModel& model, const StatusQuery& q) {
    // Requires a password of at least 8 bytes and the filter "all", which comes from a usr field
    // without mnt or from "mnt=all".
    if (q.password.size() < kAccountKeyBytes || !EqualsNoCase(q.filter, kAll)) return false;
    const AccountRecord* account = FindAccount(model, q.password.substr(0, kAccountKeyBytes));
    if (account == nullptr) return false;
    // With a user, the user names must be equal ignoring case. Without one, the whole password
    // must equal the key field.
    if (!q.user.empty()) return EqualsNoCase(account->m_strUser, q.user);
    return account->m_strKeyField == q.password;
}

// Relay mountpoints are shown to the relay account only after its login check, and only those
// whose white/black lists would admit it as a client.
bool RelayVisible(const PageModel& model, const StatusQuery& q, bool relayLogin, const PageSource& s) {
    if (!s.m_bRelay || !relayLogin || !model.m_fnRelayAdmits) return false;
    // The relay's key is passed together with the 8-byte account key.
    return model.m_fnRelayAdmits(s.m_strMountKey, q.user, q.password.substr(0, kAccountKeyBytes));
}

// Other sources: the account part of the key (after its "@") must be a non-empty prefix of the
// password, and the name must match the filter unless see-all holds. Keys without "@" belong to
// relays and are never shown by this rule.
bool OwnSourceVisible(const StatusQuery& q, bool seeAll, const PageSource& s) {
    const std::size_t at = s.m_strMountKey.find('@');
    if (s.m_bRelay || at == std::string::npos) return false;
    const std::string_view account = std::string_view(s.m_strMountKey).substr(at + 1);
    const std::string_view name = std::string_view(s.m_strMountKey).substr(0, at);
    // Example: key "M1@k123" with password "k1234567": "k123" is a prefix, so the source is shown
    // when the filter is "M1" or see-all holds.
    if (account.empty() || !q.password.starts_with(account)) return false;
    return seeAll || EqualsNoCase(name, q.filter);
}

void AppendMapLink(std::string& page, const PageModel& model, double lat, double lng) {
    // WgsToGcjMap takes longitude first. Only the link target is converted; the link text printed
    // by the callers keeps the WGS-84 values.
    if (model.m_map.m_bGcj) {
        const GeoPoint p = WgsToGcjMap(lng, lat);
        lat = p.lat;
        lng = p.lng;
    }
    page += "<a target='_blank' href='";
    page += HtmlEscape(model.m_map.m_strQueryPrefix);
    // The anchor is left open. Each caller appends the link text and "</a>".
    AppendF(page, "%.7f,%.7f'>", lat, lng);
}

void AppendSourceRows(std::string& page, const PageModel& model, const StatusQuery& q) {
    // Computed once for every source row.
    const bool seeAll = SeeAll(model, q);
    // Only the relay account can see relays, and only after LoginValid with its 8-byte key.
    const bool relayLogin = EqualsNoCase(q.user, RELAY_ACCOUNT) &&
                            LoginValid(model, q.user, q.password.substr(0, kAccountKeyBytes));
    for (const PageSource& s : model.m_arrSources) {
        if (!RelayVisible(model, q, relayLogin, s) && !OwnSourceVisible(q, seeAll, s)) continue;
        // A nonzero position-known value is shown in place of the format code, through
        // PageFormatName; values outside 0..4 show "UNKNOWN".
        const int code = s.m_nPositionKnown != 0 ? s.m_nPositionKnown : s.m_nFormat;
        page += "<tr><td>Server</td><td>";
        page += HtmlEscape(s.m_strPeerIp);
        page += "</td><td>";
        page += HtmlEscape(DisplayName(s.m_strMountKey));
        page += "</td><td>";
        page += FormatLocal(model.m_fnLocalTime, s.m_tConnect, kTimeFormat);
        // Bytes as KB with three decimals: 2048 shows as "2.000".
        AppendF(page, "</td><td>%.3f</td><td>%s</td><td>", static_cast<double>(s.m_nBytesReceived) / 1024.0,
                PageFormatName(code));
        AppendMapLink(page, model, s.m_dLat, s.m_dLng);
        AppendF(page, "%.7f/%.7f/%.4f</a></td></tr>\r\n", s.m_dLat, s.m_dLng, s.m_dHeight);
        // A source's client rows follow its own row, in array order.
        if (!model.m_bHideClientRows) {
            for (const PageClient& c : s.m_arrClients) {
                page += "<tr><td>Client</td><td>";
                page += HtmlEscape(c.m_strPeerIp);
                page += "</td><td>";
                page += HtmlEscape(DisplayName(s.m_strMountKey));
                page += "</td><td>";
                page += FormatLocal(model.m_fnLocalTime, c.m_tConnect, kTimeFormat);
                AppendF(page, "</td><td>%.3f</td><td></td></tr>\r\n",
                        static_cast<double>(c.m_nBytesSent) / 1024.0);
            }
        }
        // Without see-all, the loop stops after the first source shown, so at most one source and
        // its clients are listed.
        if (!seeAll) break;
    }
}

// Derived values of a record at now; see the statistics records for their meaning.
uint64_t OnlineSeconds(const StatValues& v, int64_t now) {
    uint64_t online = v.TOTAL;
    // Same rule as GetAllArray: an open period counts up to now.
    if (v.END == 0 && v.BEGIN != 0 && now > v.BEGIN)
        online += static_cast<uint64_t>(now) - static_cast<uint64_t>(v.BEGIN);
    return online;
}

uint64_t SpanSeconds(const StatValues& v, int64_t now) {
    // Seconds since the record's first start; 0 when that time is unset or not before now.
    if (v.ORIGINTIME == 0 || now <= v.ORIGINTIME) return 0;
    return static_cast<uint64_t>(now) - static_cast<uint64_t>(v.ORIGINTIME);
}

uint64_t WholeCount(double value) {
    // Truncates toward zero. NaN and non-positive values give 0; values of 2^64 and above give
    // UINT64_MAX.
    if (!(value > 0)) return 0;
    if (value >= 18446744073709551615.0) return UINT64_MAX;
    return static_cast<uint64_t>(value);
}

void AppendStatRow(std::string& page, const PageModel& model, const PageStat& stat) {
    const StatValues& v = stat.m_values;
    const int64_t now = model.m_tNow;
    const uint64_t online = OnlineSeconds(v, now);
    const uint64_t span = SpanSeconds(v, now);
    // Example: online 1800 over a span of 3600 gives 50.00.
    const float rate = span != 0 ? static_cast<float>(online) / static_cast<float>(span) * 100.0f : 0.0f;
    const int weight = v.PRIOR == 0 ? 2 : v.PRIOR;
    // Hours times weight. Example: online 7200 with weight 2 gives pas 4; a span of 36000 gives
    // ideal 20.
    const uint64_t pas = WholeCount(static_cast<double>(online) / 3600.0 * weight);
    const uint64_t ideal = WholeCount(static_cast<double>(span) / 3600.0 * weight);

    page += "<tr><td>";
    page += HtmlEscape(DisplayName(stat.m_strMount));
    page += "</td><td>";
    page += FormatLocal(model.m_fnLocalTime, v.ORIGINTIME, kTimeFormat);
    page += "</td><td>";
    if (v.PADDING > 0) {
        const auto padding = static_cast<uint64_t>(v.PADDING);
        // Example: pas 4, PADDING 3, ideal 20 shows "7(+3)/20".
        AppendF(page, "%" PRIu64 "(+%" PRIu64 ")/%" PRIu64, pas + padding, padding, ideal);
    } else {
        AppendF(page, "%" PRIu64 "/%" PRIu64, pas, ideal);
    }
    // The packet column shows ERROR before VALID.
    AppendF(page, "</td><td>%.2f</td><td>%" PRIu64 "/%" PRIu64 "</td><td>", static_cast<double>(rate),
            v.ERROR, v.VALID);
    AppendMapLink(page, model, v.LAT, v.LNG);
    AppendF(page, "%.7f/%.7f/%.4f</a></td></tr>", v.LAT, v.LNG, v.HEIGHT);
}

// The value of one grid cell: the online percentage of the hour between the earlier snapshot P
// and the later one C. Arithmetic is in 128 bits, so values read from hand-edited files cannot
// overflow; results outside 0..100 are shown as "NG".
int64_t CellValue(HourlyRecord p, HourlyRecord c) {
    using Wide = __int128;
    // C without a first start means the record did not exist yet, so the cell is 0.
    if (c.ORIGINTIME == 0) return 0;
    // P's online seconds up to its own flush time, its open period included.
    auto closeP = [&p]() -> Wide {
        Wide total = p.TOTAL;
        if (p.BEGIN != 0 && p.END == 0) total += Wide(p.FLUSHTIME) - p.BEGIN;
        return total;
    };
    Wide v;
    if (c.BEGIN != 0 && c.END == 0) { // online at C's snapshot
        // Online since at least one hour before C's flush, so the whole hour counts.
        if (Wide(c.BEGIN) <= Wide(c.FLUSHTIME) - kHour) return 100;
        const Wide d = Wide(c.FLUSHTIME) - c.BEGIN;
        if (p.ORIGINTIME == 0) {
            // Without P, only C's open period d counts, or TOTAL + d when that is below an hour.
            // Dividing by 36 turns seconds into a percentage of 3600: 1800 gives 50.
            v = (Wide(c.TOTAL) + d >= kHour) ? d / 36 : (Wide(c.TOTAL) + d) / 36;
        } else {
            Wide cTotal = c.TOTAL;
            if (c.BEGIN <= c.FLUSHTIME) cTotal += d;
            // Growth of the online total between the snapshots. Example: closeP 5400, cTotal 7200
            // gives 1800/36 = 50.
            v = (cTotal - closeP()) / 36;
        }
    } else if (p.ORIGINTIME == 0) {
        // Without P and offline at C: the total when below an hour, otherwise the length of the
        // last closed period.
        v = c.TOTAL < static_cast<uint64_t>(kHour) ? Wide(c.TOTAL) / 36 : (Wide(c.END) - c.BEGIN) / 36;
    } else {
        v = (Wide(c.TOTAL) - closeP()) / 36;
    }
    // Out-of-range results are clamped to -1 and 101, which AppendCell shows as NG.
    if (v < 0) return -1;
    if (v > 100) return 101;
    return static_cast<int64_t>(v);
}

void AppendCell(std::string& page, const HourlyRecord& p, const HourlyRecord& c) {
    // The tooltip shows how many shutdowns happened between the two snapshots.
    const auto offline = static_cast<int64_t>(c.SHUTDOWN - p.SHUTDOWN);
    const int64_t v = CellValue(p, c);
    if (v < 0 || v > 100)
        AppendF(page, "<td><div class=NONE title='%" PRId64 " Offline'>NG</div></td>", offline);
    else if (v == 100)
        page += "<td><div class=FB>100</div></td>";
    else if (v >= 91)
        AppendF(page, "<td><div class=HB title='%" PRId64 " Offline'>%" PRId64 "</div></td>", offline, v);
    else if (v >= 1)
        AppendF(page, "<td><div class=LB title='%" PRId64 " Offline'>%" PRId64 "</div></td>", offline, v);
    else
        page += "<td><div class=NONE>0</div></td>";
}

// The record's current values as a snapshot taken now, an open online period closed at now.
HourlyRecord CurrentSnapshot(const StatValues& v, int64_t now) {
    // The braces fill HourlyRecord's members in declaration order, so that order must match this
    // list.
    HourlyRecord c{v.ORIGINTIME, v.BEGIN, v.END, now, v.SHUTDOWN, v.VALID, v.ERROR, v.TOTAL};
    // Closing the open period at now makes CellValue treat C as offline, with the period counted
    // in TOTAL.
    if (c.BEGIN != 0 && c.END == 0) {
        if (now > c.BEGIN) c.TOTAL += static_cast<uint64_t>(now) - static_cast<uint64_t>(c.BEGIN);
        c.END = now;
    }
    return c;
}

// Labels of the three row dates, the end of the caption, and the number of hourly cells: 48 plus
// today's hours so far.
struct GridDates {
    std::string label1, label2, label3, captionEnd;
    int cells = kFullGridCells;
};

void AppendGridRows(std::string& page, const PageModel& model, const GridDates& dates, const PageStat& stat) {
    const HourlyHistory history = model.m_fnHourlyOf ? model.m_fnHourlyOf(stat.m_strMount) : HourlyHistory{};
    int skip = 0;
    // Snapshots with a flush time later than now are skipped; the grid starts at the first slot
    // not in the future.
    while (skip < HOURLY_SLOTS && history[static_cast<std::size_t>(skip)].FLUSHTIME > model.m_tNow)
        ++skip;
    const int cells = dates.cells;
    // Example: at 05:xx there are 54 cells, so at most 18 of the 72 slots may be skipped. At 23:xx
    // there are 72 cells, and any skipped slot leaves the grid without rows.
    if (skip + cells > HOURLY_SLOTS) {
        page += "</tbody></table>"; // no rows, but the table is closed
        return;
    }
    const HourlyRecord current = CurrentSnapshot(stat.m_values, model.m_tNow);
    for (int c = 0; c < cells; ++c) {
        // Rows break at cells 24 and 48. With only 48 cells, when local time is unavailable, the
        // third row never starts.
        if (c == 0) page += "<tr><td>" + dates.label1 + "</td>";
        if (c == 24) page += "</tr><tr><td>" + dates.label2 + "</td>";
        if (c == 48) page += "</tr><tr><td>" + dates.label3 + "</td>";
        const auto slot = [&](int k) -> const HourlyRecord& { return history[static_cast<std::size_t>(k)]; };
        // Oldest first: cell c compares the older slot skip+cells-c-1 with the newer one after it.
        // Example with 50 cells and no skip: cell 0 uses slots 49 and 48, cell 48 uses slots 1 and
        // 0, and cell 49 compares slot 0 with the current values.
        if (c < cells - 1)
            AppendCell(page, slot(skip + cells - c - 1), slot(skip + cells - c - 2));
        else
            AppendCell(page, slot(skip), current);
    }
    page += "</tr></tbody></table>";
}

std::string HintPage() {
    std::string page(kPageHead);
    page += "Please query like Ntrip.html?usr=xxx&pwd=xxx</html>";
    return page;
}

} // namespace

const char* PageFormatName(int code) {
    static const char* const kNames[] = {"UNKNOWN", "CMR", "RTCM2", "RTCM3", "OTHER"};
    // Codes outside 0..4 fall back to "UNKNOWN".
    return (code >= 0 && code <= PAGE_FORMAT_OTHER) ? kNames[code] : kNames[0];
}

// Page names are matched by prefix, in this order. The logo must equal the file part before "?"
// exactly, and every other path gets the login page.
WebRoute RouteBrowserPath(std::string_view path) {
    if (StartsWithNoCase(path, kStatusPageName)) return WebRoute::STATUS;
    if (StartsWithNoCase(path, kVerifyPageName)) return WebRoute::VERIFY;
    if (StartsWithNoCase(path, kGetAllPageName)) return WebRoute::GETALL;
    const std::string_view file = path.substr(0, path.find('?'));
    if (file == kLogoPath) return WebRoute::LOGO;
    return WebRoute::LOGIN;
}

StatusLogin CheckStatusLogin(std::string_view path, const PageModel& model) {
    const StatusQuery q = ParseStatusQuery(path);
    StatusLogin login;
    // A login counts as asked for only with a password and a filter, the same condition StatusPage
    // uses before building the page.
    login.m_bAsked = !q.filter.empty() && !q.password.empty();
    login.m_strUser = q.user;
    if (!login.m_bAsked) return login;
    // Tries the whole password first, then its 8-byte key. Example: "k1234567extra" is looked up
    // as a whole, then as "k1234567".
    for (const std::string& key : {q.password, q.password.substr(0, kAccountKeyBytes)}) {
        const AccountRecord* account = FindAccount(model, key);
        if (account == nullptr || !AccountUsable(model, *account)) continue;
        // Without a user, either the whole password is the table key or it equals the account's
        // key field; with a user, the names must match ignoring case.
        if (q.user.empty() ? (key == q.password || account->m_strKeyField == q.password)
                           : EqualsNoCase(q.user, account->m_strUser)) {
            login.m_bValid = true;
            break;
        }
    }
    return login;
}

std::string StatusPage(std::string_view path, const PageModel& model) {
    const StatusQuery q = ParseStatusQuery(path);
    // Same condition as m_bAsked in CheckStatusLogin.
    if (q.filter.empty() || q.password.empty()) return HintPage();

    const int64_t now = model.m_tNow;
    std::string page(kPageHead);
    page += kStyle;
    page += "<BR>Current Time:";
    page += FormatLocal(model.m_fnLocalTime, now, "%y-%m-%d %H:%M:%S(%z)<BR>");
    page += model.m_bHideClientRows ? "<BR>Server Current Status" : "<BR>Server/Client Current Status";
    page += kSourceColumns;
    AppendSourceRows(page, model, q);
    page += "</table>";
    page += kStatHeader;

    // Computed again for the statistics, with the same rule as for the source rows.
    const bool seeAll = SeeAll(model, q);
    std::vector<PageStat> stats;
    // The identity is the user in lower case, then "@" and the whole password.
    if (model.m_fnStatsOf) stats = model.m_fnStatsOf(LowerAscii(q.user) + "@" + q.password);
    std::erase_if(stats, [&](const PageStat& s) {
        // Without see-all, only records whose mountpoint name equals the filter ignoring case
        // remain.
        return s.m_values.DEL != 0 || !(seeAll || EqualsNoCase(DisplayName(s.m_strMount), q.filter));
    });
    for (const PageStat& stat : stats)
        AppendStatRow(page, model, stat);
    page += "</table>\r\n";

    GridDates dates;
    // Dates of the three grid rows: two days ago, yesterday and today.
    dates.label1 = FormatLocal(model.m_fnLocalTime, now - 2 * 24 * kHour, "%m/%d");
    dates.label2 = FormatLocal(model.m_fnLocalTime, now - 24 * kHour, "%m/%d");
    dates.label3 = FormatLocal(model.m_fnLocalTime, now, "%m/%d");
    dates.captionEnd = FormatLocal(model.m_fnLocalTime, now, "%m/%d(%z)");
    std::tm tmNow{};
    if (model.m_fnLocalTime && model.m_fnLocalTime(now, &tmNow))
        dates.cells = kFullGridCells + tmNow.tm_hour + 1;

    std::string links;
    // Values in links are URL-encoded first (the page decodes them), then escaped for the attribute.
    const std::string userInLink = HtmlEscape(QueryEscape(q.user));
    const std::string passwordInLink = HtmlEscape(QueryEscape(q.password));
    for (const PageStat& stat : stats) {
        const std::string name = HtmlEscape(DisplayName(stat.m_strMount));
        page += "<BR><div>\r\n<table><caption>" + name + " Hourly online rate from <span>" + dates.label1 +
                "</span> to <span>" + dates.captionEnd + "</span></caption>\r\n<tbody>";
        page += kGridHeader;
        links += "<BR><a href='Ntrip.html?usr=" + userInLink + "&pwd=" + passwordInLink +
                 "&mnt=" + HtmlEscape(QueryEscape(DisplayName(stat.m_strMount))) + "'>" + name + "</a>\r\n";
        // Grid rows are added only while the page stays below the threshold. Once it is reached,
        // later mountpoints get just their header, and the whole page is then replaced by the link
        // page.
        if (page.size() < kPageLinkThreshold) AppendGridRows(page, model, dates, stat);
    }
    page += "</html>";
    // Otherwise the answer is the list of per-mountpoint links, each of which asks for a page with
    // a single mount filter.
    if (page.size() < kPageLinkThreshold) return page;

    std::string linkPage(kPageHead);
    linkPage += "Content is too large for multi-mount,Please query like "
                "below(Ntrip.html?usr=xxx&pwd=xxx&mnt=xxx)\r\n";
    linkPage += links;
    linkPage += "</html>";
    return linkPage;
}
