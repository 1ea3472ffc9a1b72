// The "User Manage" dialog: shows every account, proposes the next index and a user name,
// checks the typed input, creates one account or a numbered batch, appends each as a line of
// lic.dat and enters it into the account table at once, and gives the credentials text that the
// operator hands to the station owner.
//
// Everything the page types is checked here; the page's own checks are a convenience only.
//
// Threads: operator threads (the console's request threads). m_lock serialises the dialog's
// operations and guards the kept index; it is taken before the account table's main lock (which
// the store and the list walk take themselves) and never while a file is written by another
// thread of the dialog.
#ifndef CORVANE_CASTER_GUI_CUSERMANAGE_H
#define CORVANE_CASTER_GUI_CUSERMANAGE_H

#include "caster/accounts/AccountStore.h"

#include <cstdint>
#include <functional>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

// What the operator typed into the dialog.
struct UserManageForm {
    std::string m_strUser;        // "UserName", or the base name of a batch
    std::string m_strClientLimit; // "NtripClient Online Limit(Empty:unlimitted)"
    std::string m_strMountLimit;  // "Mount Point online Limit(Empty:unlimitted)"
    std::string m_strExpiry;      // "ExpiredDate" (YYYYMMDD)
    bool m_bSuper = false;        // "Super" checked instead of "Normal"
    std::string m_strDesc;        // "User Descript"
    std::string m_strBeginSeq;    // "Begin Seq After UserName"
    std::string m_strTotal;       // "Total Numbers": empty or 0 = a single account
    int m_nPadding = -1;          // "Zeros Padding" item: 0 "2", 1 "3", 2 "4", 3 "0"; -1 none
};

// One row of the account list.
struct UserManageRow {
    std::string m_strIndex;
    std::string m_strUserKey; // user name "@" account key
    std::string m_strClientLimit;
    std::string m_strExpiry;
    std::string m_strMountLimit;
    std::string m_strDesc;
};

inline constexpr const char* kUserManageColumns[6] = {"Index",       "UserName@password", "userlimit",
                                                      "expireddate", "mountlimit",        "desc"};

// What the dialog shows when it opens.
struct UserManageOpen {
    std::string m_strMessage; // message box ("Can't open lic file!"), or empty
    std::string m_strIndex;   // "Index" box; empty when lic.dat could not be read
    std::string m_strUser;    // "UserName" box
    std::string m_strDesc;    // "User Descript" box
    bool m_bList = true;      // the list has its columns and rows
    std::vector<UserManageRow> m_arrRows;
};

// What "Generate" leaves in the dialog.
struct UserManageResult {
    std::string m_strMessage;             // message box, or empty
    std::string m_strOutput;              // the "Output" box (credentials of the accounts created)
    std::string m_strIndex;               // the "Index" box
    std::string m_strBeginSeq;            // the "Begin Seq After UserName" box
    bool m_bFinished = false;             // the batch ended normally: list refreshed, "UserName" cleared
    int m_nCreated = 0;                   // accounts created by this press
    std::vector<UserManageRow> m_arrRows; // the refreshed list (when finished)
};

// Message texts of the dialog.
inline constexpr const char* kMsgLicFile = "Can't open lic file!";
inline constexpr const char* kMsgExpiry = "Wrong expireddate format!";
inline constexpr const char* kMsgClientLimit = "Out of range(0:unlimit, 1~9999)!";
inline constexpr const char* kMsgMountLimit = "Out of range(0:unlimit, 1~100)!";
inline constexpr const char* kMsgUserEmpty = "UserName is Empty!";
inline constexpr const char* kMsgUserLong = "UserName is too long!";
inline constexpr const char* kMsgUserChars = "Please input alphabet or number or[-][_][.]!";
inline constexpr const char* kMsgKeyShort = "The username length is short!";
inline constexpr const char* kMsgKeyExists = "The KEY have exsist!,try again";
inline constexpr const char* kMsgTotalLarge = "Total Numbers is too large(at most 9999)!";
inline constexpr const char* kMsgDescLong = "User Descript is too long!";
inline constexpr const char* kMsgDescControl = "User Descript must not hold control characters.";
inline constexpr const char* kMsgBatchUserLong =
    "UserName with its number is too long (at most 16 characters)!";

// Longest description kept, in bytes; most accounts in one batch; longest user name, also for
// each name a batch makes.
inline constexpr size_t USER_DESC_MAX = 1000;
inline constexpr size_t USER_NAME_MAX = 16;
inline constexpr int USER_BATCH_MAX = 9999;

// The checks of "Generate" in their order; empty when the form is accepted. On success
// *pExpiry gets the expiry text to store ("00000000" for an empty box) and *pUser the trimmed
// user name.
std::string CheckUserForm(const UserManageForm& form, std::string* pExpiry, std::string* pUser);

// The output text for a selected row's "UserName@password" text.
std::string UserRowOutput(const std::string& userAtKey);

class CUserManage {
public:
    using ReadLockFn = std::function<std::shared_lock<std::shared_mutex>()>;
    // store: the account table; readLock: a shared hold of its main lock for the list walk.
    CUserManage(CAccountStore& store, ReadLockFn readLock);

    // Opening the dialog: reads the next index from lic.dat (created when missing). nowText
    // overrides the default description (tests); empty takes the local time.
    UserManageOpen Open(const std::string& nowText = {});
    // "Generate". tickText overrides the tick count text (tests); empty takes the clock.
    UserManageResult Generate(const UserManageForm& form, const std::string& tickText = {});
    // The account list, sorted by index without regard to case.
    std::vector<UserManageRow> Rows();

private:
    CAccountStore& m_store;
    ReadLockFn m_fnReadLock;
    std::mutex m_lock;
    std::string m_strIndex; // m_lock: the next index; empty until Open read lic.dat
};

#endif
