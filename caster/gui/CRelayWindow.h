// The relay window ("Relay NtripCaster") and the OK rule of its white/black list dialog: the
// relay list with its Status column, the form, Add, Modify, Delete, Start and Stop with their
// messages and Yes/No questions.
//
// The remote casters' passwords stay on the server: rows carry no password (the hidden column
// is empty), a chosen row gives the form without it, and Modify keeps the stored password when
// the form's password is left empty.
//
// Threads: operator threads (the console's request threads) call everything but OnStatus,
// which runs on the main window's own thread for each relay status notification.
// Locks: m_lock guards the rows, the selected key and the remembered list texts. The relay
// table's lock (taken inside the table's calls) is never held together with m_lock: table calls
// happen before or after a section under m_lock.
#ifndef CORVANE_CASTER_GUI_CRELAYWINDOW_H
#define CORVANE_CASTER_GUI_CRELAYWINDOW_H

#include "caster/relay/CRelayNtrip.h"

#include <array>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

// The relay list's columns, in order; "Index" and "Password" are hidden.
enum : int {
    RC_INDEX = 0,
    RC_STATUS,
    RC_HOST,
    RC_PORT,
    RC_USER,
    RC_PASSWORD,
    RC_MOUNT,
    RC_RELAY_MOUNT,
    RC_LAT,
    RC_LNG,
    RC_HEIGHT,
    RC_FREQUENCY,
    RC_AUTH,
    RC_WHITELIST,
    RC_BLACKLIST,
    RC_COLUMNS
};
inline constexpr const char* kRelayColumns[RC_COLUMNS] = {
    "Index",        "Status",       "Caster Host",     "Caster Port",
    "User",         "Password",     "MountPoint",      "RelayMountPoint",
    "Required Lat", "Required Lng", "Required Height", "Frequency",
    "Auth",         "WhiteList",    "BlackList"};
using RelayRow = std::array<std::string, RC_COLUMNS>;

// The relay window's form.
struct RelayForm {
    std::string m_strHost, m_strPort, m_strUser, m_strPassword, m_strMount, m_strRelayMount;
    std::string m_strLat, m_strLng, m_strHeight, m_strFrequency;
    int m_nAuth = 0; // 0 "All User", 1 "BlackList/WhiteList"
};

// What an action leaves for the page: a message box, then (when set) a Yes/No question.
struct RelayReply {
    std::string m_strMessage;
    std::string m_strConfirm;  // the question; empty: none
    std::string m_strCaption;  // the question's caption
    std::string m_strStartKey; // Add/Modify: the relay to start on Yes
    bool m_bClearForm = false; // the form is cleared (and the list's selection mark removed)
};

inline constexpr const char* kMsgConfigRelayMount = "Please config relay mountpoint.";
inline constexpr const char* kMsgSelectFrequency = "Please select GGA Required Frequency.";
inline constexpr const char* kMsgBadRelayMount =
    "Relay Mount Point must be 1 to 94 printable characters without blanks, control characters, "
    "\"@\", \";\" or markup (< > & \" ').";
inline constexpr const char* kMsgBadRelayPort = "NtripCaster Port must be a number from 1 to 65535.";
inline constexpr const char* kMsgRelayExists = "The relay mount have been exist.";
inline constexpr const char* kMsgRelaySelectItem = "Please select the item.";
inline constexpr const char* kMsgStopBeforeModify = "Please first stop it before modify.";
inline constexpr const char* kMsgSelectMount = "Please select mount";
inline constexpr const char* kMsgAlreadyStarted = "The mount have already be started.";
inline constexpr const char* kMsgStartNow = "Start the connection now?";
inline constexpr const char* kMsgSureDelete = "Are you sure to delete this item?";
inline constexpr const char* kMsgBothLists = "WhiteList and BlackList cannot be setted at the same time.";
inline constexpr const char* kMsgUserListAdd = "Please select item in userlist to add.";
inline constexpr const char* kMsgWhiteListDel = "Please select item in whitelist to del.";
inline constexpr const char* kMsgBlackListDel = "Please select item in blacklist to del.";

// The form's checks of Add and Modify in their order; empty when accepted. Besides the checks of
// the dialog, the relay mountpoint must make a valid mountpoint name with its "RELAY_" prefix
// (ValidMountName) without the reserved characters, and the port must be 1 to 65535.
std::string CheckRelayForm(const RelayForm& form);

// The list dialog's OK: the message when refused, else empty with the two list texts
// ("," + each entry + ",", or empty). An entry must be a single field: no comma, line break,
// tab or NUL, and not empty.
std::string BuildRelayLists(const std::vector<std::string>& white, const std::vector<std::string>& black,
                            std::string* pWhite, std::string* pBlack);

// The pieces of a list text, empty pieces skipped.
std::vector<std::string> SplitRelayList(const std::string& text);

class CRelayWindow {
public:
    explicit CRelayWindow(CRelayNtrip& relay);

    // Rebuilds the list from the table; clears the selected key and both remembered lists.
    void Refresh();
    // A relay status notification: the row of key takes the definition's Status.
    void OnStatus(const std::string& key);
    std::vector<RelayRow> Rows() const;
    std::string SelectedKey() const;

    // A row chosen in the list (by its "RelayMountPoint" text): the form filled from it, without
    // the password; none when no row has that key.
    std::optional<RelayForm> Choose(const std::string& key);

    RelayReply Add(const RelayForm& form);
    RelayReply Modify(const RelayForm& form);
    // Delete: first call without confirmation gives the question (or the refusal); the
    // confirmed call checks again and deletes.
    RelayReply Delete(bool confirmed);
    // Start and Stop of the highlighted row (none: no row highlighted). Returns the message.
    std::string Start(const std::optional<std::string>& key);
    std::string Stop(const std::optional<std::string>& key);

    // The list dialog's OK. Empty when accepted; the texts are remembered for the next Add or
    // Modify with Auth 1.
    std::string SetLists(const std::vector<std::string>& white, const std::vector<std::string>& black);
    void RememberedLists(std::string* pWhite, std::string* pBlack) const;

    // The stored password of the chosen relay when the form's is empty ("Get Table" after a row
    // was chosen), else the typed one.
    std::string PasswordFor(const RelayForm& form) const;

private:
    RelayDefinition _FromForm(const RelayForm& form) const; // m_lock held
    std::string _Save();
    // Whether the chosen key is defined and idle; the refusal message otherwise.
    std::string _CheckSelected(std::string* pKey) const;

    CRelayNtrip& m_relay;
    mutable std::mutex m_lock;
    std::vector<RelayRow> m_arrRows; // m_lock
    std::string m_strSelectedKey;    // m_lock
    std::string m_strWhiteList;      // m_lock
    std::string m_strBlackList;      // m_lock
};

#endif
