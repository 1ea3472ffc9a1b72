/*
 * Checks the user-account form and creates one account or a numbered batch of them, writing each
 * as a line of lic.dat through the account store and returning the "server password / client user
 * / password" text for each. Open reads the next free index from lic.dat and keeps it in
 * m_strIndex. Generate uses that index, advances it once per written account, and retries reading
 * it when Open failed. Rows lists the store's indexed accounts under the read lock that
 * m_fnReadLock returns; both Open and Generate call it while holding m_lock.
 */
#include "CUserManage.h"

#include "DialogText.h"

#include "caster/accounts/AccountKey.h"
#include "caster/base/AsciiCase.h"
#include "caster/base/Clock.h"
#include "caster/base/CrtNumber.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <ctime>

namespace {

constexpr const char* kMsgKeyLong = "The username length is long!";

// Pads to at least five digits: 7 gives "00007", while 123456 keeps all six digits.
std::string Format05(int64_t value) {
    char text[32];
    snprintf(text, sizeof(text), "%05" PRId64, value);
    return text;
}

// Strips blanks, tabs, CR and LF from both ends; an all-blank text gives an empty string.
std::string Trim(const std::string& s) {
    size_t b = s.find_first_not_of(" \t\r\n");
    if (b == std::string::npos) return {};
    size_t e = s.find_last_not_of(" \t\r\n");
    return s.substr(b, e - b + 1);
}

bool UserChar(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_' || c == '.';
}

// Reads lic.dat (created when missing) and gives the next index: one more than the first field
// of its last line, "00001" when that line is empty or the file is. False when it cannot be read.
bool NextIndexOf(const std::string& path, std::string* pIndex) {
    // Created like the store creates it: the account keys are the users' passwords.
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    // When the file cannot be opened for writing, it is still read so that the index can be found.
    if (fd < 0) fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    std::string data;
    char buf[8192];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        // A read interrupted by a signal is retried; a read error or end of file ends the loop.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        data.append(buf, size_t(n));
        // Only the last line matters: keep the tail bounded.
        if (data.size() > (1u << 20)) data.erase(0, data.size() - 65536);
    }
    ::close(fd);
    // One trailing newline is dropped, so the last line is the final non-empty one rather than the
    // empty text after the final newline.
    if (!data.empty() && data.back() == '\n') data.pop_back();
    size_t start = data.rfind('\n');
    std::string last = start == std::string::npos ? data : data.substr(start + 1);
    if (!last.empty() && last.back() == '\r') last.pop_back();
    std::string first;
    if (!last.empty()) {
        size_t b = last.find_first_not_of(' ');
        // When the line has no blank after the first field, find gives npos, and npos - b still
        // reaches past the end, so substr takes the rest of the line.
        if (b != std::string::npos) first = last.substr(b, last.find(' ', b) - b);
    }
    int64_t value = CrtToInt64(first);
    // A negative or very large value restarts the count, and it keeps the + 1 from overflowing;
    // "00041 ..." gives "00042".
    if (value < 0 || value >= INT64_MAX / 2) value = 0;
    *pIndex = Format05(value + 1);
    return true;
}

// The number text of a batch's seq-th account.
std::string BatchNumber(const char* format, int32_t seq) {
    char text[32];
    snprintf(text, sizeof text, format, seq);
    return text;
}

// Padding 0, 1 and 2 give two, three and four digits; 3 or any out-of-range value gives no
// padding, so padding 1 with seq 7 gives "007".
const char* BatchFormat(int padding) {
    static const char* const kFormats[] = {"%02d", "%03d", "%04d", "%d"};
    return padding >= 0 && padding < 4 ? kFormats[padding] : "%d";
}

std::string LocalNowText() {
    time_t t = time(nullptr);
    std::tm tm{};
    localtime_r(&t, &tm);
    char text[64];
    // Two-digit year, then month, day and time, ending in a dash; n is 0 if the text did not fit
    // the buffer.
    size_t n = strftime(text, sizeof text, "%y-%m-%d-%H:%M:%S-", &tm);
    return std::string(text, n);
}

} // namespace

// Returns the first refusal message, or empty; only on acceptance are the expiry (defaulted) and
// the trimmed user written to the non-null outputs.
std::string CheckUserForm(const UserManageForm& form, std::string* pExpiry, std::string* pUser) {
    std::string expiry = form.m_strExpiry;
    if (expiry.empty()) {
        expiry = "00000000";
    } else if (expiry.size() != 8) {
        return kMsgExpiry;
    }
    // The expiry is written as one field of the account line: no blanks or control bytes.
    for (unsigned char c : expiry)
        if (c <= ' ' || c >= 0x7f) return kMsgExpiry;
    // The limits match the widths that Generate writes: up to 9999 clients fit "%05d" and up to
    // 100 mounts fit "%03d".
    int64_t clients = CrtToInt64(form.m_strClientLimit);
    if (clients < 0 || clients > 9999) return kMsgClientLimit;
    int64_t mounts = CrtToInt64(form.m_strMountLimit);
    if (mounts < 0 || mounts > 100) return kMsgMountLimit;
    std::string user = Trim(form.m_strUser);
    if (user.empty()) return kMsgUserEmpty;
    if (user.size() > USER_NAME_MAX) return kMsgUserLong;
    for (unsigned char c : user)
        if (!UserChar(c)) return kMsgUserChars;
    if (HasLineBreakOrTab(form.m_strDesc)) return LineBreakMessage("User Descript");
    // Terminal escapes and the like would reach lic.dat and every list that shows it.
    if (HasControlBytes(form.m_strDesc)) return kMsgDescControl;
    if (form.m_strDesc.size() > USER_DESC_MAX) return kMsgDescLong;
    const int64_t total = CrtToInt64(form.m_strTotal);
    if (total > USER_BATCH_MAX) return kMsgTotalLarge;
    // Every name of a batch (the base and its number) stays within the user name limit; the
    // numbers are those Generate makes, which stop growing at the largest 32-bit value.
    if (total != 0) {
        const char* format = BatchFormat(form.m_nPadding);
        int32_t seq = CrtToInt32(form.m_strBeginSeq);
        // Each number is checked because the width can grow: "rover" with padding 1 starting at
        // 998 gives "998", "999", then "1000", and only the last may exceed USER_NAME_MAX. The i
        // == 0 term makes one pass even when the total is 0 or below.
        for (int64_t i = 0; i == 0 || i < total; ++i) {
            if (user.size() + BatchNumber(format, seq).size() > USER_NAME_MAX) return kMsgBatchUserLong;
            if (seq < INT32_MAX) ++seq;
        }
    }
    if (pExpiry) *pExpiry = expiry;
    if (pUser) *pUser = user;
    return {};
}

// Splits at the first "@"; without one, the user is empty and the whole text is the password, so
// "bob@K" gives user "bob" and password "K".
std::string UserRowOutput(const std::string& userAtKey) {
    size_t at = userAtKey.find('@');
    std::string user = at == std::string::npos ? std::string() : userAtKey.substr(0, at);
    std::string key = at == std::string::npos ? userAtKey : userAtKey.substr(at + 1);
    return "NtripServer Password:" + userAtKey + ", NtripClient User:" + user + ", Password:" + key;
}

CUserManage::CUserManage(CAccountStore& store, ReadLockFn readLock)
    : m_store(store), m_fnReadLock(std::move(readLock)) {}

UserManageOpen CUserManage::Open(const std::string& nowText) {
    std::lock_guard<std::mutex> g(m_lock);
    UserManageOpen out;
    std::string index;
    // On failure m_strIndex is cleared, so Generate reads lic.dat again before it writes.
    if (!NextIndexOf(m_store.PathOf("lic.dat"), &index)) {
        m_strIndex.clear();
        out.m_strMessage = kMsgLicFile;
        out.m_bList = false;
        out.m_strDesc = nowText.empty() ? LocalNowText() : nowText;
        return out;
    }
    m_strIndex = index;
    out.m_strIndex = index;
    // The suggested user name is "u" plus the index, such as "u00042".
    out.m_strUser = "u" + index;
    out.m_strDesc = nowText.empty() ? LocalNowText() : nowText;
    out.m_arrRows = Rows();
    return out;
}

std::vector<UserManageRow> CUserManage::Rows() {
    std::vector<UserManageRow> rows;
    {
        auto hold = m_fnReadLock();
        for (const auto& [key, r] : m_store.Table()) {
            // Records without an index are left out of the list.
            if (r.m_strIndex.empty()) continue;
            rows.push_back(UserManageRow{r.m_strIndex, r.m_strUser + "@" + r.m_strKey,
                                         std::to_string(r.m_nClientLimit), std::to_string(r.m_nExpireDate),
                                         std::to_string(r.m_nMountLimit), r.m_strDesc});
        }
    }
    // Sorted by the lowercased index; a stable sort keeps the table's order among equal indexes.
    std::stable_sort(rows.begin(), rows.end(), [](const UserManageRow& a, const UserManageRow& b) {
        return LowerAscii(a.m_strIndex) < LowerAscii(b.m_strIndex);
    });
    return rows;
}

UserManageResult CUserManage::Generate(const UserManageForm& form, const std::string& tickText) {
    std::lock_guard<std::mutex> g(m_lock);
    UserManageResult out;
    out.m_strIndex = m_strIndex;
    // m_strBeginSeq follows the last number used, so after a batch it shows the final seq text.
    out.m_strBeginSeq = form.m_strBeginSeq;
    std::string expiry, base;
    out.m_strMessage = CheckUserForm(form, &expiry, &base);
    if (!out.m_strMessage.empty()) return out;
    if (m_strIndex.empty()) {
        // lic.dat could not be read when the dialog opened: try again now.
        if (!NextIndexOf(m_store.PathOf("lic.dat"), &m_strIndex)) {
            out.m_strMessage = kMsgLicFile;
            return out;
        }
        out.m_strIndex = m_strIndex;
    }

    base = LowerAscii(base);
    std::string desc = form.m_strDesc;
    // Blanks become tabs so that the description stays one field of the blank-separated lic.dat
    // line.
    std::replace(desc.begin(), desc.end(), ' ', '\t');
    const int32_t clients = CrtToInt32(form.m_strClientLimit);
    const int32_t mounts = CrtToInt32(form.m_strMountLimit);
    char text[32];
    snprintf(text, sizeof text, "%05d", clients);
    const std::string clientText = text;
    snprintf(text, sizeof text, "%03d", mounts);
    const std::string mountText = text;
    const std::string code = form.m_bSuper ? "SR" : "NL";
    // For example, a normal user with 10 clients, 5 mounts and no expiry gives "NL" "00010" "005"
    // "00000000".
    const std::string block = code + clientText + mountText + expiry;

    const int64_t total = CrtToInt64(form.m_strTotal);
    int32_t seq = CrtToInt32(form.m_strBeginSeq);
    const char* numberFormat = BatchFormat(form.m_nPadding);
    // The tick count in milliseconds as a positive 32-bit number, taken once for the batch.
    const std::string tick = tickText.empty() ? std::to_string(TickNow() & 0x7fffffffu) : tickText;

    std::string index = m_strIndex;
    // Returns the reply with m_strIndex as it stands, so accounts already written in the batch
    // stay counted.
    auto stop = [&](const char* message) {
        out.m_strMessage = message;
        out.m_strIndex = m_strIndex;
        return out;
    };
    // A total of 0 makes one account with the bare name; a non-zero total appends the batch number
    // to every name.
    for (int64_t i = 0; i == 0 || i < total; ++i) {
        std::string user = base;
        if (total != 0) {
            const std::string number = BatchNumber(numberFormat, seq);
            user += number;
            out.m_strBeginSeq = number;
            // The sequence stops at INT32_MAX instead of wrapping, matching the limit
            // CheckUserForm assumed.
            if (seq < INT32_MAX) ++seq;
        }
        const std::string cipherKey = index + tick + user;
        // Index "00042", tick "12345" and user "bob" make 13 characters, which is refused.
        if (cipherKey.size() < 16) {
            return stop(kMsgKeyShort);
        }
        const std::string encoded = EncodeAccountKey(block, cipherKey);
        if (encoded.size() < 8) {
            return stop(kMsgKeyLong);
        }
        // The first eight characters of the encoded field are the account key, which must not
        // already exist in the store.
        const std::string key = encoded.substr(0, 8);
        if (m_store.HasAccount(key)) {
            return stop(kMsgKeyExists);
        }
        const std::string line = index + " " + user + " " + encoded + " " + tick + " " + expiry + " " +
                                 clientText + " " + mountText + " " + desc + " OK";
        AccountRecord record;
        record.m_strIndex = index;
        record.m_strUser = user;
        record.m_strKey = key;
        record.m_strKeyField = encoded;
        record.m_nClientLimit = clients;
        record.m_nMountLimit = mounts;
        record.m_nExpireDate = CrtToInt32(expiry);
        record.m_nAuthority = form.m_bSuper ? 1 : 0;
        record.m_strDesc = desc;
        if (!m_store.AddAccount(line, record)) {
            // A failed write reports an existing key when the store now holds it, and a lic.dat
            // problem otherwise.
            return stop(m_store.HasAccount(key) ? kMsgKeyExists : kMsgLicFile);
        }
        out.m_strOutput += "NtripServer Password:" + user + "@" + key + ", NtripClient User:" + user +
                           ", Password:" + key + "\r\n";
        ++out.m_nCreated;
        // The next index is one past this one in five-digit form, so "00042" becomes "00043".
        index = Format05(CrtToInt64(index) + 1);
        // The kept index moves past every account written, also when a later one of the batch
        // stops it, so that no two lines of lic.dat share an index.
        m_strIndex = index;
    }
    out.m_strIndex = m_strIndex;
    out.m_bFinished = true;
    // Rows is rebuilt only after a complete batch; an early stop returns no list.
    out.m_arrRows = Rows();
    return out;
}
