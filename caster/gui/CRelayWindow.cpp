/*
 * Backs the relay window: it checks the form, turns the relay table's snapshot into display rows
 * and runs Add, Modify, Delete, Start and Stop against the CRelayNtrip it was given, answering
 * each with a RelayReply or a message text for the page. Choose fills the form from a row and
 * remembers that row's key and list texts under m_lock. Add and Modify then build a
 * RelayDefinition from the form and those remembered lists, write it to the table, save the table
 * and call Refresh, which rebuilds the rows and forgets the selection. Any data a table call needs
 * is copied out of m_lock before the call.
 */
#include "CRelayWindow.h"

#include "DialogText.h"

#include "caster/base/CrtNumber.h"
#include "caster/ntrip/RequestParser.h"

namespace {

// Characters a relay mountpoint name may not hold beyond the rule for every mountpoint name: "@"
// separates a mountpoint key's name from its account (a relay key with one would never be found
// again by the engine's reconnect request), ";" separates the fields of a source-table line, and
// markup has no place in a name that pages show.
constexpr std::string_view kRelayNameReserved = "@;<>&\"'";

// Spaces around the text are ignored, so " 2101 " passes.
bool ValidRelayPort(std::string_view text) {
    while (!text.empty() && text.front() == ' ')
        text.remove_prefix(1);
    while (!text.empty() && text.back() == ' ')
        text.remove_suffix(1);
    // At most five digits and nothing else, so a sign, a blank inside the number or an empty field
    // is refused before conversion.
    if (text.empty() || text.size() > 5) return false;
    for (char c : text)
        if (c < '0' || c > '9') return false;
    // Five digits can still be out of range: "99999" and "0" are both refused here.
    const int32_t nPort = CrtToInt32(text);
    return nPort >= 1 && nPort <= 65535;
}

// Builds one display row from a table entry, keyed by the table's own key rather than the
// definition's relay mountpoint field.
RelayRow RowOf(const std::string& key, const RelayDefinition& d) {
    RelayRow row;
    row[RC_INDEX] = d.m_strIndex;
    row[RC_STATUS] = d.m_strStatus;
    row[RC_HOST] = d.m_strCasterHost;
    row[RC_PORT] = std::to_string(d.m_nCasterPort);
    row[RC_USER] = d.m_strUser;
    row[RC_PASSWORD] = ""; // never shown
    row[RC_MOUNT] = d.m_strMountPoint;
    row[RC_RELAY_MOUNT] = key;
    row[RC_LAT] = d.m_strRequiredLat;
    row[RC_LNG] = d.m_strRequiredLng;
    row[RC_HEIGHT] = d.m_strRequiredHeight;
    row[RC_FREQUENCY] = d.m_strFrequency;
    // Any non-zero Auth shows as "B/W List"; Choose maps the text back, "ALL" to 0 and anything
    // else to 1.
    row[RC_AUTH] = d.m_nAuth == 0 ? "ALL" : "B/W List";
    row[RC_WHITELIST] = d.m_strWhiteList;
    row[RC_BLACKLIST] = d.m_strBlackList;
    return row;
}

} // namespace

// Returns the first failing check's message in a fixed order: the relay name is missing, a
// position without a frequency, a line break or tab in any field (reported by its label), the
// relay name rule, then the port.
std::string CheckRelayForm(const RelayForm& f) {
    if (f.m_strRelayMount.empty()) return kMsgConfigRelayMount;
    // A required position (any of lat, lng, height) needs a GGA frequency; a frequency alone is
    // accepted.
    if (f.m_strFrequency.empty() && (!f.m_strLat.empty() || !f.m_strLng.empty() || !f.m_strHeight.empty()))
        return kMsgSelectFrequency;
    const std::pair<const char*, const std::string*> fields[] = {{"NtripCaster Host", &f.m_strHost},
                                                                 {"NtripCaster Port", &f.m_strPort},
                                                                 {"User", &f.m_strUser},
                                                                 {"Password", &f.m_strPassword},
                                                                 {"Mount Point", &f.m_strMount},
                                                                 {"Relay Mount Point", &f.m_strRelayMount},
                                                                 {"Latitude", &f.m_strLat},
                                                                 {"Longitude", &f.m_strLng},
                                                                 {"Height", &f.m_strHeight},
                                                                 {"Frequency", &f.m_strFrequency}};
    // Fields are checked in the listed order, so the message names the first offending field.
    for (const auto& [label, text] : fields)
        if (HasLineBreakOrTab(*text)) return LineBreakMessage(label);
    // The relay key is published as a mountpoint, so it follows the caster's mountpoint-name rule.
    if (!ValidMountName(MakeRelayKey(f.m_strRelayMount)) ||
        f.m_strRelayMount.find_first_of(kRelayNameReserved) != std::string::npos)
        return kMsgBadRelayMount;
    // The port is checked last, after the line-break check has already refused tabs and line
    // breaks in it.
    if (!ValidRelayPort(f.m_strPort)) return kMsgBadRelayPort;
    return {};
}

// Splits on commas and drops empty pieces: ",a,,b," gives {"a","b"}, and an empty text gives an
// empty vector.
std::vector<std::string> SplitRelayList(const std::string& text) {
    std::vector<std::string> out;
    size_t pos = 0;
    // The "<=" allows one more pass at pos == size, which finds no comma and adds nothing; pos
    // then passes the end and the loop stops.
    while (pos <= text.size()) {
        size_t comma = text.find(',', pos);
        if (comma == std::string::npos) comma = text.size();
        if (comma > pos) out.push_back(text.substr(pos, comma - pos));
        pos = comma + 1;
    }
    return out;
}

// Both outputs are written only when both lists are accepted; on any refusal *pWhite and *pBlack
// keep their old values.
std::string BuildRelayLists(const std::vector<std::string>& white, const std::vector<std::string>& black,
                            std::string* pWhite, std::string* pBlack) {
    // Only one of the two lists may be filled.
    if (!white.empty() && !black.empty()) return kMsgBothLists;
    auto build = [](const std::vector<std::string>& entries, std::string* out) -> std::string {
        out->clear();
        for (const std::string& e : entries) {
            if (e.empty() || e.find(',') != std::string::npos || HasLineBreakOrTab(e))
                return LineBreakMessage("A list entry") + " (nor a comma)";
            // Each entry is framed by commas, so {"a","b"} becomes ",a,b," and an empty list stays
            // "".
            if (out->empty()) *out = ",";
            *out += e + ",";
        }
        return {};
    };
    std::string w, b;
    std::string message = build(white, &w);
    // The black list is built only when the white list was accepted, so only the first refusal is
    // reported.
    if (message.empty()) message = build(black, &b);
    if (!message.empty()) return message;
    *pWhite = w;
    *pBlack = b;
    return {};
}

CRelayWindow::CRelayWindow(CRelayNtrip& relay) : m_relay(relay) {}

// The snapshot is taken before m_lock, so the table's lock and m_lock are never held together.
void CRelayWindow::Refresh() {
    std::vector<RelayRow> rows;
    for (const RelaySnapshotRow& r : m_relay.Table().Snapshot())
        rows.push_back(RowOf(r.strKey, r.def));
    std::lock_guard<std::mutex> g(m_lock);
    m_arrRows = std::move(rows);
    // Every refresh forgets the chosen row and both remembered lists, so the next Modify or Delete
    // needs a new Choose.
    m_strSelectedKey.clear();
    m_strWhiteList.clear();
    m_strBlackList.clear();
}

void CRelayWindow::OnStatus(const std::string& key) {
    std::string status;
    // A key that the table no longer holds leaves the rows untouched.
    if (!m_relay.Table().Read(key, [&](const RelayDefinition& d) { status = d.m_strStatus; })) return;
    std::lock_guard<std::mutex> g(m_lock);
    for (RelayRow& row : m_arrRows) {
        // Only the first row with that key is updated; a key not among the current rows changes
        // nothing until the next Refresh.
        if (row[RC_RELAY_MOUNT] != key) continue;
        row[RC_STATUS] = status;
        break;
    }
}

std::vector<RelayRow> CRelayWindow::Rows() const {
    std::lock_guard<std::mutex> g(m_lock);
    return m_arrRows;
}

std::string CRelayWindow::SelectedKey() const {
    std::lock_guard<std::mutex> g(m_lock);
    return m_strSelectedKey;
}

// Besides filling the form, remembers the row's key and its list texts, which Modify and _FromForm
// use later.
std::optional<RelayForm> CRelayWindow::Choose(const std::string& key) {
    std::lock_guard<std::mutex> g(m_lock);
    for (const RelayRow& row : m_arrRows) {
        if (row[RC_RELAY_MOUNT] != key) continue;
        RelayForm f;
        f.m_strHost = row[RC_HOST];
        f.m_strPort = row[RC_PORT];
        f.m_strUser = row[RC_USER];
        f.m_strMount = row[RC_MOUNT];
        const std::string& rk = row[RC_RELAY_MOUNT];
        // The form shows the relay name without kRelayPrefix, the text the user typed; a key
        // lacking the prefix is shown as it is.
        f.m_strRelayMount = rk.starts_with(kRelayPrefix) ? rk.substr(kRelayPrefix.size()) : rk;
        f.m_strLat = row[RC_LAT];
        f.m_strLng = row[RC_LNG];
        f.m_strHeight = row[RC_HEIGHT];
        f.m_strFrequency = row[RC_FREQUENCY];
        f.m_nAuth = row[RC_AUTH] == "ALL" ? 0 : 1;
        m_strSelectedKey = rk;
        m_strBlackList = row[RC_BLACKLIST];
        m_strWhiteList = row[RC_WHITELIST];
        return f;
    }
    return std::nullopt;
}

// Reads m_strWhiteList and m_strBlackList, so the caller must hold m_lock.
RelayDefinition CRelayWindow::_FromForm(const RelayForm& f) const {
    RelayDefinition d;
    d.m_strCasterHost = f.m_strHost;
    d.m_nCasterPort = CrtToInt32(f.m_strPort);
    d.m_strUser = f.m_strUser;
    d.m_strPassword = f.m_strPassword;
    d.m_strMountPoint = f.m_strMount;
    d.m_strRelayMountPoint = f.m_strRelayMount;
    d.m_strRequiredLat = f.m_strLat;
    d.m_strRequiredLng = f.m_strLng;
    d.m_strRequiredHeight = f.m_strHeight;
    d.m_strFrequency = f.m_strFrequency;
    // Any Auth other than 1 is stored as 0, and only Auth 1 carries the remembered lists; with
    // Auth 0 both lists are left empty.
    d.m_nAuth = f.m_nAuth == 1 ? 1 : 0;
    if (d.m_nAuth == 1) {
        d.m_strWhiteList = m_strWhiteList;
        d.m_strBlackList = m_strBlackList;
    }
    return d;
}

// Empty on success; otherwise a message that includes the table's own error text.
std::string CRelayWindow::_Save() {
    std::string error;
    if (m_relay.Table().Save(&error) == RELAY_OK) return {};
    return "Can't save the relay definitions (" + error + ").";
}

// The selected key is copied under m_lock and the lock released before Find takes the table's
// lock.
std::string CRelayWindow::_CheckSelected(std::string* pKey) const {
    {
        std::lock_guard<std::mutex> g(m_lock);
        *pKey = m_strSelectedKey;
    }
    RelayDefinition d;
    // Refuses when no row was chosen or the chosen relay has left the table since.
    if (pKey->empty() || !m_relay.Table().Find(*pKey, &d)) return kMsgRelaySelectItem;
    // A relay with a worker is running and may not be changed or deleted.
    if (d.m_pWorker) return kMsgStopBeforeModify;
    return {};
}

RelayReply CRelayWindow::Add(const RelayForm& form) {
    RelayReply reply;
    reply.m_strMessage = CheckRelayForm(form);
    if (!reply.m_strMessage.empty()) return reply;
    RelayDefinition d;
    {
        std::lock_guard<std::mutex> g(m_lock);
        // m_lock is held because _FromForm reads the remembered lists.
        d = _FromForm(form);
    }
    // RELAY_EXISTS means another relay already has this relay mountpoint; other non-OK codes get
    // the generic message.
    const int rc = m_relay.Table().Add(d);
    if (rc == RELAY_EXISTS) {
        reply.m_strMessage = kMsgRelayExists;
        return reply;
    }
    if (rc != RELAY_OK) {
        reply.m_strMessage = "The relay could not be added.";
        return reply;
    }
    // A failed save only sets the message: the relay stays added in the table and the reply still
    // offers to start it.
    reply.m_strMessage = _Save();
    reply.m_bClearForm = true;
    reply.m_strConfirm = kMsgStartNow;
    reply.m_strCaption = "Confirm";
    // The key the page passes to Start when the user answers Yes.
    reply.m_strStartKey = RelayKeyOf(d);
    // Refresh runs last, so the returned reply is complete even though the selection is now
    // cleared.
    Refresh();
    return reply;
}

RelayReply CRelayWindow::Modify(const RelayForm& form) {
    RelayReply reply;
    reply.m_strMessage = CheckRelayForm(form);
    if (!reply.m_strMessage.empty()) return reply;
    std::string key;
    // The form is checked before the selection, so a bad form is reported even when no row is
    // chosen.
    reply.m_strMessage = _CheckSelected(&key);
    if (!reply.m_strMessage.empty()) return reply;
    RelayDefinition d;
    {
        std::lock_guard<std::mutex> g(m_lock);
        d = _FromForm(form);
    }
    // The form never shows the stored password: left empty, it is kept.
    if (d.m_strPassword.empty())
        m_relay.Table().Read(key, [&](const RelayDefinition& old) { d.m_strPassword = old.m_strPassword; });
    // The table reports again on the key and its running state, since either may have changed
    // after _CheckSelected released its locks.
    const int rc = m_relay.Table().Modify(key, d);
    switch (rc) {
    case RELAY_OK:
        break;
    case RELAY_UNKNOWN:
        reply.m_strMessage = kMsgRelaySelectItem;
        return reply;
    case RELAY_RUNNING:
        reply.m_strMessage = kMsgStopBeforeModify;
        return reply;
    case RELAY_EXISTS:
        reply.m_strMessage = kMsgRelayExists;
        return reply;
    default:
        reply.m_strMessage = "The relay could not be modified.";
        return reply;
    }
    reply.m_bClearForm = true;
    reply.m_strMessage = _Save();
    reply.m_strConfirm = kMsgStartNow;
    reply.m_strCaption = "Confirm";
    reply.m_strStartKey = RelayKeyOf(d);
    Refresh();
    return reply;
}

// The unconfirmed call only checks and asks; the confirmed call checks again because the relay may
// have started or gone in between.
RelayReply CRelayWindow::Delete(bool confirmed) {
    RelayReply reply;
    std::string key;
    reply.m_strMessage = _CheckSelected(&key);
    if (!reply.m_strMessage.empty()) return reply;
    if (!confirmed) {
        reply.m_strConfirm = kMsgSureDelete;
        reply.m_strCaption = "Warning";
        return reply;
    }
    // Deletes by the key copied in _CheckSelected, not by any form text.
    const int rc = m_relay.Table().Delete(key);
    if (rc == RELAY_RUNNING) {
        reply.m_strMessage = kMsgStopBeforeModify;
        return reply;
    }
    if (rc != RELAY_OK) {
        reply.m_strMessage = kMsgRelaySelectItem;
        return reply;
    }
    reply.m_bClearForm = true;
    reply.m_strMessage = _Save();
    Refresh();
    return reply;
}

// An absent or empty key means no row is highlighted.
std::string CRelayWindow::Start(const std::optional<std::string>& key) {
    if (!key || key->empty()) return kMsgSelectMount;
    const int rc = m_relay.Start(*key);
    // Only RELAY_RUNNING gets a message; every other return code yields an empty text.
    if (rc == RELAY_RUNNING) return kMsgAlreadyStarted;
    return {};
}

std::string CRelayWindow::Stop(const std::optional<std::string>& key) {
    if (!key || key->empty()) return kMsgSelectMount;
    // The result of Stop is not examined, so stopping an idle relay also returns an empty text.
    m_relay.Stop(*key);
    return {};
}

std::string CRelayWindow::SetLists(const std::vector<std::string>& white,
                                   const std::vector<std::string>& black) {
    std::string w, b;
    // Validation runs before m_lock is taken; the lists are stored only when both pass.
    std::string message = BuildRelayLists(white, black, &w, &b);
    if (!message.empty()) return message;
    std::lock_guard<std::mutex> g(m_lock);
    m_strWhiteList = w;
    m_strBlackList = b;
    return {};
}

void CRelayWindow::RememberedLists(std::string* pWhite, std::string* pBlack) const {
    std::lock_guard<std::mutex> g(m_lock);
    *pWhite = m_strWhiteList;
    *pBlack = m_strBlackList;
}

// An empty form password falls back to the stored one only when a row is chosen and the form's
// host and user match that relay's, so a form pointed at another caster or account gets an empty
// password.
std::string CRelayWindow::PasswordFor(const RelayForm& form) const {
    if (!form.m_strPassword.empty()) return form.m_strPassword;
    std::string key;
    {
        std::lock_guard<std::mutex> g(m_lock);
        key = m_strSelectedKey;
    }
    std::string password;
    if (!key.empty())
        m_relay.Table().Read(key, [&](const RelayDefinition& d) {
            if (d.m_strCasterHost == form.m_strHost && d.m_strUser == form.m_strUser)
                password = d.m_strPassword;
        });
    return password;
}
