// The "User Manage" dialog's logic: the checks of the typed form in their order, single and
// batch creation with the lines written to lic.dat and the records live at once, the cipher key
// rule, the duplicate-key refusal and the account list.
#include "caster/accounts/AccountKey.h"
#include "caster/gui/CUserManage.h"
#include "caster/gui/DialogText.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace {

namespace fs = std::filesystem;

struct FormCase {
    const char* what;
    UserManageForm form;
    std::string message; // empty: accepted
};

TEST(UserManageForm, ChecksRunInTheirOrderAndStopAtTheFirstFailure) {
    auto form = [](std::string user, std::string clients = "", std::string mounts = "",
                   std::string expiry = "", std::string desc = "", std::string total = "") {
        UserManageForm f;
        f.m_strUser = user;
        f.m_strClientLimit = clients;
        f.m_strMountLimit = mounts;
        f.m_strExpiry = expiry;
        f.m_strDesc = desc;
        f.m_strTotal = total;
        return f;
    };
    const FormCase cases[] = {
        {"plain", form("rov"), ""},
        {"seven-digit expiry", form("rov", "", "", "2030123"), kMsgExpiry},
        {"eight letters are an expiry", form("rov", "", "", "abcdefgh"), ""},
        {"expiry with a blank", form("rov", "", "", "2030 231"), kMsgExpiry},
        {"expiry with a line feed", form("rov", "", "", "2030\n231"), kMsgExpiry},
        {"expiry before client limit", form("", "10000", "", "1"), kMsgExpiry},
        {"client limit 9999", form("rov", "9999"), ""},
        {"client limit 10000", form("rov", "10000"), kMsgClientLimit},
        {"negative client limit", form("rov", "-1"), kMsgClientLimit},
        {"client limit before mount limit", form("rov", "10000", "101"), kMsgClientLimit},
        {"mount limit 100", form("rov", "", "100"), ""},
        {"mount limit 101", form("rov", "", "101"), kMsgMountLimit},
        {"mount limit before user", form("", "", "101"), kMsgMountLimit},
        {"blank user", form("   "), kMsgUserEmpty},
        {"user of 16", form("abcdefghijklmnop"), ""},
        {"user of 17", form("abcdefghijklmnopq"), kMsgUserLong},
        {"user trimmed before its length", form("  abcdefghijklmnop  "), ""},
        {"blank inside", form("rov 1"), kMsgUserChars},
        {"tab inside", form("rov\t1"), kMsgUserChars},
        {"non-ASCII", form("r\xc3\xb6v"), kMsgUserChars},
        {"allowed punctuation", form("Station-01_a.b"), ""},
        {"description with a line feed", form("rov", "", "", "", "a\nb"), LineBreakMessage("User Descript")},
        {"description with a tab", form("rov", "", "", "", "a\tb"), LineBreakMessage("User Descript")},
        {"description with NUL", form("rov", "", "", "", std::string("a\0b", 3)),
         LineBreakMessage("User Descript")},
        {"description with ESC", form("rov", "", "", "", "\x1b[31mred"), kMsgDescControl},
        {"description with BEL", form("rov", "", "", "", "ring\a"), kMsgDescControl},
        {"description with DEL", form("rov", "", "", "", "a\x7f"), kMsgDescControl},
        {"description in UTF-8", form("rov", "", "", "", "B\xc3\xbcro 3"), ""},
        {"batch too large", form("rov", "", "", "", "", "10000"), kMsgTotalLarge},
    };
    for (const FormCase& c : cases) {
        std::string expiry, user;
        EXPECT_EQ(CheckUserForm(c.form, &expiry, &user), c.message) << c.what;
    }
    std::string expiry, user;
    ASSERT_EQ(CheckUserForm(form("  Station-01 "), &expiry, &user), "");
    EXPECT_EQ(expiry, "00000000");
    EXPECT_EQ(user, "Station-01");
}

// Every name a batch makes (base and number) is 1..16 characters, like a single user name.
TEST(UserManageForm, BatchNamesStayWithinTheUserNameLimit) {
    struct BatchCase {
        const char* base;
        const char* beginSeq;
        const char* total;
        int padding;
        bool accepted;
    };
    const BatchCase cases[] = {
        {"abcdefghijklmn", "0", "100", -1, true},          // 14 + "99"
        {"abcdefghijklmn", "0", "101", -1, false},         // the 101st is 14 + "100"
        {"abcdefghijklmn", "98", "2", 0, true},            // "%02d"
        {"abcdefghijklm", "1", "1", 2, false},             // "%04d": 13 + "0001"
        {"abcdefghijklmnop", "5", "-1", -1, false},        // a negative total still numbers one name
        {"abcdef", "2147483647", "3", -1, true},           // the number stops at the 32-bit maximum
        {"abcdefg", "2147483647", "1", -1, false},         // 7 + 10 digits
        {"abcdefghijklmnop", "", "", -1, true},            // no batch: the name alone
        {"abcdefghijklmn", "-9", "1", -1, true},           // 14 + "-9"
        {"abcdefghijklmn", "-10", "1", -1, false},         // 14 + "-10"
    };
    for (const BatchCase& c : cases) {
        UserManageForm f;
        f.m_strUser = c.base;
        f.m_strBeginSeq = c.beginSeq;
        f.m_strTotal = c.total;
        f.m_nPadding = c.padding;
        EXPECT_EQ(CheckUserForm(f, nullptr, nullptr), c.accepted ? "" : kMsgBatchUserLong)
            << c.base << " from " << c.beginSeq << " total " << c.total;
    }
}

TEST(UserManageForm, RowOutputSplitsAtTheFirstAt) {
    EXPECT_EQ(UserRowOutput("rov07@ABCD+/12"),
              "NtripServer Password:rov07@ABCD+/12, NtripClient User:rov07, Password:ABCD+/12");
    EXPECT_EQ(UserRowOutput("ABCDEFGH"),
              "NtripServer Password:ABCDEFGH, NtripClient User:, Password:ABCDEFGH");
}

class UserManageTest : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/corvane-usermanage-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        m_dir = tmpl;
        m_store.SetWorkDir(m_dir);
    }
    void TearDown() override { fs::remove_all(m_dir); }
    std::string Lic() const {
        std::ifstream in(m_dir + "/lic.dat", std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    void WriteLic(const std::string& text) { std::ofstream(m_dir + "/lic.dat", std::ios::binary) << text; }
    std::vector<std::string> LicLines() const {
        std::vector<std::string> lines;
        std::istringstream in(Lic());
        for (std::string l; std::getline(in, l);)
            lines.push_back(l);
        return lines;
    }

    std::string m_dir;
    std::shared_mutex m_mainLock;
    CAccountStore m_store{m_mainLock};
    CUserManage m_dlg{m_store, [this] { return std::shared_lock<std::shared_mutex>(m_mainLock); }};
};

TEST_F(UserManageTest, BatchCreatesNumberedAccountsThatLogInAtOnceAndAfterAReload) {
    m_store.LoadAccounts();
    UserManageOpen open = m_dlg.Open("23-01-02-03:04:05-");
    EXPECT_EQ(open.m_strMessage, "");
    EXPECT_EQ(open.m_strIndex, "00001");
    EXPECT_EQ(open.m_strUser, "u00001");
    EXPECT_TRUE(open.m_arrRows.empty()) << "the built-in relay account is not listed";

    UserManageForm f;
    f.m_strUser = "Rov";
    f.m_strClientLimit = "3";
    f.m_strMountLimit = "2";
    f.m_strExpiry = "20991231";
    f.m_strDesc = "batch one";
    f.m_strBeginSeq = "7";
    f.m_strTotal = "3";
    f.m_nPadding = 0;
    UserManageResult r = m_dlg.Generate(f, "123456");
    ASSERT_EQ(r.m_strMessage, "");
    EXPECT_TRUE(r.m_bFinished);
    EXPECT_EQ(r.m_nCreated, 3);
    EXPECT_EQ(r.m_strBeginSeq, "09");
    EXPECT_EQ(r.m_strIndex, "00004");
    ASSERT_EQ(r.m_arrRows.size(), 3u);

    const std::vector<std::string> lines = LicLines();
    ASSERT_EQ(lines.size(), 3u);
    std::vector<std::string> keys;
    for (int i = 0; i < 3; ++i) {
        const UserManageRow& row = r.m_arrRows[i];
        const std::string user = "rov0" + std::to_string(7 + i);
        EXPECT_EQ(row.m_strIndex, "0000" + std::to_string(1 + i));
        ASSERT_EQ(row.m_strUserKey.substr(0, user.size() + 1), user + "@");
        const std::string key = row.m_strUserKey.substr(user.size() + 1);
        ASSERT_EQ(key.size(), 8u);
        keys.push_back(key);
        EXPECT_EQ(row.m_strClientLimit, "3");
        EXPECT_EQ(row.m_strMountLimit, "2");
        EXPECT_EQ(row.m_strExpiry, "20991231");
        EXPECT_EQ(row.m_strDesc, "batch\tone");
        // index user encoded tick expiry clients mounts desc OK, with CR LF.
        EXPECT_EQ(lines[i].substr(0, 6 + user.size() + 1 + 8), row.m_strIndex + " " + user + " " + key);
        EXPECT_TRUE(lines[i].ends_with(" 123456 20991231 00003 002 batch\tone OK\r")) << lines[i];
        EXPECT_EQ(m_store.CheckAccount(user, key), 0) << "live before any reload";
        EXPECT_NE(r.m_strOutput.find("NtripServer Password:" + user + "@" + key +
                                     ", NtripClient User:" + user + ", Password:" + key + "\r\n"),
                  std::string::npos);
    }
    EXPECT_EQ(m_store.CheckAccount("rov08", keys[0]), -1);

    // The loader reads the lines back with the same keys and defaults.
    m_store.LoadAccounts();
    std::shared_lock hold(m_mainLock);
    const AccountRecord& rec = m_store.Table().at(keys[1]);
    EXPECT_EQ(rec.m_strUser, "rov08");
    EXPECT_EQ(rec.m_nClientLimit, 3);
    EXPECT_EQ(rec.m_nMountLimit, 2);
    EXPECT_EQ(rec.m_nExpireDate, 20991231);
    EXPECT_EQ(rec.m_nAuthority, 0);
}

// The account keys are the users' passwords: opening the dialog on a home without lic.dat
// creates it readable by the caster's user only, as the store does.
TEST_F(UserManageTest, OpenCreatesAMissingLicDatWithMode0600) {
    ASSERT_FALSE(fs::exists(m_dir + "/lic.dat"));
    EXPECT_EQ(m_dlg.Open("now").m_strIndex, "00001");
    ASSERT_TRUE(fs::exists(m_dir + "/lic.dat"));
    EXPECT_EQ(fs::status(m_dir + "/lic.dat").permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(UserManageTest, ShortCipherKeyTextCreatesNothing) {
    WriteLic("00008 someone KEYKEYKE 1 0 0 0 x OK\r\n");
    m_store.LoadAccounts();
    EXPECT_EQ(m_dlg.Open("now").m_strIndex, "00009");
    UserManageForm f;
    f.m_strUser = "ab";
    UserManageResult r = m_dlg.Generate(f, "123"); // "00009" + "123" + "ab": 10 characters
    EXPECT_EQ(r.m_strMessage, kMsgKeyShort);
    EXPECT_EQ(r.m_nCreated, 0);
    EXPECT_EQ(LicLines().size(), 1u);
    f.m_strUser = "abcdefgh"; // 16 characters
    r = m_dlg.Generate(f, "123");
    EXPECT_EQ(r.m_strMessage, "");
    EXPECT_EQ(LicLines().size(), 2u);
}

TEST_F(UserManageTest, DuplicateKeyStopsABatchThatKeepsWhatItCreatedBefore) {
    // The second account of the batch (index 00002, user station2) gets this key; a hand-made
    // line holds it already, and its index makes the batch start at 00001.
    const std::string clash = EncodeAccountKey("NL00000000"
                                               "00000000",
                                               "00002"
                                               "4242"
                                               "station2")
                                  .substr(0, 8);
    ASSERT_EQ(clash.size(), 8u);
    WriteLic("00000 hand " + clash + " 1 0 0 0 x OK\r\n");
    m_store.LoadAccounts();
    EXPECT_EQ(m_dlg.Open("now").m_strIndex, "00001");
    UserManageForm f;
    f.m_strUser = "station";
    f.m_strBeginSeq = "1";
    f.m_strTotal = "2";
    f.m_nPadding = 3; // "0": the number without zeros
    UserManageResult r = m_dlg.Generate(f, "4242");
    EXPECT_EQ(r.m_strMessage, kMsgKeyExists);
    EXPECT_FALSE(r.m_bFinished);
    EXPECT_EQ(r.m_nCreated, 1);
    EXPECT_NE(r.m_strOutput.find("NtripClient User:station1,"), std::string::npos);
    const std::vector<std::string> lines = LicLines();
    ASSERT_EQ(lines.size(), 2u) << "station1 written, nothing for station2";
    EXPECT_TRUE(lines[1].starts_with("00001 station1 "));
    EXPECT_EQ(r.m_strIndex, "00002") << "the next press does not reuse station1's index";
}

TEST_F(UserManageTest, ListIsSortedByIndexAndNamesAreStoredInLowerCase) {
    WriteLic("00010 zed KEY00010 1 0 0 0 x OK\r\n00002 amy KEY00002 1 0 0 0 x OK\r\n");
    m_store.LoadAccounts();
    UserManageOpen open = m_dlg.Open("now");
    EXPECT_EQ(open.m_strIndex, "00003") << "the last line's index, not the greatest";
    UserManageForm f;
    f.m_strUser = " Station-01 ";
    f.m_bSuper = true;
    UserManageResult r = m_dlg.Generate(f, "99");
    ASSERT_EQ(r.m_strMessage, "");
    ASSERT_EQ(r.m_arrRows.size(), 3u);
    EXPECT_EQ(r.m_arrRows[0].m_strIndex, "00002");
    EXPECT_EQ(r.m_arrRows[1].m_strIndex, "00003");
    EXPECT_EQ(r.m_arrRows[1].m_strUserKey.substr(0, 11), "station-01@");
    EXPECT_EQ(r.m_arrRows[2].m_strIndex, "00010");
    m_store.LoadAccounts();
    std::shared_lock hold(m_mainLock);
    EXPECT_EQ(m_store.Table().at(r.m_arrRows[1].m_strUserKey.substr(11)).m_nAuthority, 1);
}

} // namespace
