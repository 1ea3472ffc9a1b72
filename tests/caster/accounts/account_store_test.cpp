/*
 * Exercises ParseAccountLine and CAccountStore against real files in a temporary directory made
 * for each test. A table of account lines pins how fields are split, how an enciphered key field
 * becomes an 8-character account key and which numeric fields override the deciphered values. The
 * fixture owns the shared_mutex the store is built with; it takes it exclusively around admissions
 * and shared around table lookups. CheckAccount, LoadAccounts, DisableAccount and AddAccount are
 * called without it. The store tests cover load order across lic.dat, licdisablelist.dat and
 * licvirtual.dat, counting across reloads, and the calls that append to files.
 */
#include "caster/accounts/AccountKey.h"
#include "caster/accounts/AccountStore.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

namespace fs = std::filesystem;

namespace {

// A line as the account dialog writes it: the block enciphered with index + tick + user.
std::string DialogLine(const std::string& index, const std::string& user, const std::string& block,
                       const std::string& tick, const std::string& f4, const std::string& f5,
                       const std::string& f6, std::string* accountKey = nullptr) {
    // Only the first 8 encoded characters are handed back, the same prefix ParseAccountLine is
    // expected to store in m_strKey.
    const std::string encoded = EncodeAccountKey(block, index + tick + user);
    if (accountKey) *accountKey = encoded.substr(0, 8);
    // The description's tabs survive because only spaces separate fields, and
    // KeepsTextFieldsAsWritten shows that the trailing OK is not kept in m_strDesc.
    return index + " " + user + " " + encoded + " " + tick + " " + f4 + " " + f5 + " " + f6 +
           " desc\tof\tit OK";
}

// The four numbers are the client limit, mount limit, expiry date and authority that the parse
// must yield.
struct LineCase {
    const char* name;
    std::string line;
    bool parsed;
    std::string key;
    int32_t clients, mounts, expiry, authority;
};

// The list is built at run time because two lines need EncodeAccountKey; k1 and k2 receive the
// account keys those lines should parse to.
std::vector<LineCase> LineCases() {
    std::string k1, k2;
    const std::string enciphered =
        DialogLine("00007", "rover12", "SR00010002000000", "84213562", "00000000", "00000", "000", &k1);
    const std::string overridden =
        DialogLine("00008", "rover13", "NL00010002203012", "84213562", "20301231", "00020", "005", &k2);
    // After the key field come tick, expiry, client limit and mount limit. The overriding line's
    // "20301231" "00020" "005" gives expiry 20301231, 20 clients and 5 mounts, while all-zero
    // fields leave 10 clients, 2 mounts and authority 1 from the block. In NumbersWithCrtRules,
    // "+20240101x" stops at the x, "-3" keeps its sign and 99999999999 saturates to INT32_MAX.
    return {
        {"EncipheredDefaults", enciphered, true, k1, 10, 2, 0, 1},
        {"FieldsFourToSixOverride", overridden, true, k2, 20, 5, 20301231, 0},
        // Six characters: the whole field is the key and nothing is deciphered.
        {"ShortKeyField", "00003 bob abcdef 1 20250101 00004 001 x OK", true, "abcdef", 4, 1, 20250101, 0},
        {"NineCharactersGiveEight", "00003 bob abcdefghi 1", true, "abcdefgh", 0, 0, 0, 0},
        // Cipher key text "1" + "2" + "u" is 3 bytes: too short for the cipher, fields only.
        {"KeyTextTooShort", "1 u " + std::string(24, 'A') + " 2 0 00007 0", true, "AAAAAAAA", 7, 0, 0, 0},
        {"KeyTextTooLong", "1 " + std::string(50, 'u') + " " + std::string(24, 'A') + " 2 0 0 3", true,
         "AAAAAAAA", 0, 3, 0, 0},
        // An undecodable key field is used as it stands.
        {"KeyFieldNotBase64", "00001 bob ************************ 12345678901 0 9 0", true, "********", 9, 0,
         0, 0},
        {"RunsOfSpacesAndExtraFields", "   00001    bob   key1  5  6  7  8  d  OK  more  fields", true,
         "key1", 7, 8, 6, 0},
        {"NumbersWithCrtRules", "1 bob key2 5 +20240101x -3 99999999999", true, "key2", -3, INT32_MAX,
         20240101, 0},
        {"TabIsNotASeparator", "1\tbob key3 keyT", true, "keyT", 0, 0, 0, 0},
        {"BlankLine", "     ", false, "", 0, 0, 0, 0},
        {"NoKeyField", "00001 bob", false, "", 0, 0, 0, 0},
    };
}

class AccountLines : public ::testing::TestWithParam<LineCase> {};

TEST_P(AccountLines, Parse) {
    const auto& c = GetParam();
    AccountRecord r;
    // ASSERT ends the case on a parse mismatch, so the field checks never read an unparsed record.
    ASSERT_EQ(ParseAccountLine(c.line, &r), c.parsed) << c.line;
    if (!c.parsed) return;
    EXPECT_EQ(r.m_strKey, c.key);
    EXPECT_EQ(r.m_nClientLimit, c.clients);
    EXPECT_EQ(r.m_nMountLimit, c.mounts);
    EXPECT_EQ(r.m_nExpireDate, c.expiry);
    EXPECT_EQ(r.m_nAuthority, c.authority);
    // Parsing alone never disables an account; only the disable list sets m_bDisabled.
    EXPECT_EQ(r.m_bDisabled, 0);
}

// Each instance is named after its case, so every name must be unique and usable as a test name.
INSTANTIATE_TEST_SUITE_P(Table, AccountLines, ::testing::ValuesIn(LineCases()),
                         [](const auto& info) { return std::string(info.param.name); });

// A ten-character key field stays whole in m_strKeyField while m_strKey keeps its first eight, and
// the index keeps its leading zeros.
TEST(AccountLine, KeepsTextFieldsAsWritten) {
    AccountRecord r;
    ASSERT_TRUE(ParseAccountLine("00012 Rover7 k9k9k9k9k9 1 0 0 0 a\tdescription OK", &r));
    EXPECT_EQ(r.m_strIndex, "00012");
    EXPECT_EQ(r.m_strUser, "Rover7");
    EXPECT_EQ(r.m_strKeyField, "k9k9k9k9k9");
    EXPECT_EQ(r.m_strKey, "k9k9k9k9");
    EXPECT_EQ(r.m_strDesc, "a\tdescription");
}

class AccountStoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The directory name carries the process id and the test name, so concurrent runs and
        // separate tests never share files.
        m_dir = fs::temp_directory_path() / ("accounts_" + std::to_string(getpid()) + "_" +
                                             ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(m_dir);
        fs::create_directories(m_dir);
        m_store.SetWorkDir(m_dir.string());
        // The store reads today's date through this callback, so a test moves the day by assigning
        // m_today (yyyymmdd) before a call.
        m_store.SetToday([this] { return m_today; });
    }
    void TearDown() override { fs::remove_all(m_dir); }

    void Write(const char* name, const std::string& content) {
        std::ofstream(m_dir / name, std::ios::binary) << content;
    }
    std::string Read(const char* name) {
        std::ifstream in(m_dir / name, std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    // Admissions under fresh connection ids; *id (may be null) gets the id used.
    int Admit(const std::string& key, uint64_t* id = nullptr, const std::string& mount = "M@key") {
        std::unique_lock lock(m_lock);
        if (id) *id = m_nNextId;
        return m_store.AdmitClient(key, m_nNextId++, mount, nullptr);
    }
    int Mount(const std::string& key, int* count = nullptr, uint64_t* id = nullptr) {
        std::unique_lock lock(m_lock);
        if (id) *id = m_nNextId;
        return m_store.ReserveSource(key, m_nNextId++, count);
    }
    // -1 marks a missing account, distinct from a count of zero. Find takes the shared lock
    // itself, so these helpers cannot be used while the test holds m_lock exclusively; such blocks
    // read Table() directly.
    int Clients(const std::string& key) { return Find(key) ? Find(key)->m_nOnlineClients : -1; }
    int Sources(const std::string& key) { return Find(key) ? Find(key)->m_nMountedSources : -1; }
    const AccountRecord* Find(const std::string& key) {
        std::shared_lock lock(m_lock);
        const auto it = m_store.Table().find(key);
        // The pointer refers into the table after the lock is dropped, so tests read it before any
        // later call that changes the table.
        return it == m_store.Table().end() ? nullptr : &it->second;
    }

    fs::path m_dir;
    uint64_t m_nNextId = 1;
    int m_today = 20230601;
    std::shared_mutex m_lock;
    // m_lock is declared first, so it exists before m_store is built from it and is destroyed
    // after m_store.
    CAccountStore m_store{m_lock};
};

// An empty directory yields lic.dat and licdisablelist.dat but no licvirtual.dat. The table then
// holds only the built-in relay account, whose user and key field are the same fixed name and
// whose index is empty.
TEST_F(AccountStoreTest, MissingFilesAreCreatedAndOnlyTheRelayAccountExists) {
    m_store.LoadAccounts();
    EXPECT_TRUE(fs::exists(m_dir / "lic.dat"));
    EXPECT_TRUE(fs::exists(m_dir / "licdisablelist.dat"));
    EXPECT_FALSE(fs::exists(m_dir / "licvirtual.dat"));
    // Only the owner read and write bits may be set.
    EXPECT_EQ(fs::status(m_dir / "lic.dat").permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write)
        << "the file holds passwords";
    std::shared_lock lock(m_lock);
    ASSERT_EQ(m_store.Table().size(), 1u);
    const AccountRecord& relay = m_store.Table().at("VOLTHERN");
    EXPECT_EQ(relay.m_strUser, "VOLTHERN");
    EXPECT_EQ(relay.m_strKeyField, "VOLTHERN");
    EXPECT_EQ(relay.m_strIndex, "");
    EXPECT_EQ(relay.m_nClientLimit, 0);
}

TEST_F(AccountStoreTest, LoadsFilesInOrderWithReplacementsAndDisabling) {
    // CRLF, bare LF, a blank line and a last line without an end must all load.
    Write("lic.dat", "00001 alice key1 1 0 1 0\r\n"
                     "\r\n"
                     "00002 bob key2 1 0 1 0\r\n"
                     "00003 carol key1 1 0 2 0\r\n" // same key: the later line wins
                     "00004 dave VOLTHERN 1 0 3 0\r\n"
                     "00005 erin key5 1 0 4 0\n"
                     "00006 frank key6 1 0 5 0"); // no line end at the end
    // "key5 " keeps its trailing space and so matches nothing; "nothere" names no loaded account.
    Write("licdisablelist.dat", "key2\r\nkey6\r\nkey5 \r\nnothere\r\n");
    Write("licvirtual.dat", "00009 grace key6 1 0 6 0\r\n00010 heidi key10 1 0 7 0\r\n");
    m_store.LoadAccounts();

    ASSERT_NE(Find("key1"), nullptr);
    EXPECT_EQ(Find("key1")->m_strUser, "carol");
    EXPECT_EQ(Find("key2")->m_bDisabled, 1);
    EXPECT_EQ(Find("key5")->m_bDisabled, 0) << "disable keys are compared without trimming";
    EXPECT_EQ(Find("VOLTHERN")->m_strUser, "VOLTHERN")
        << "the built-in relay account replaces a lic.dat line";
    EXPECT_EQ(Find("key6")->m_strUser, "grace") << "licvirtual.dat replaces lic.dat";
    EXPECT_EQ(Find("key6")->m_bDisabled, 0) << "virtual accounts are not checked against the disable list";
    EXPECT_EQ(Find("key10")->m_nClientLimit, 7);
    EXPECT_EQ(Find("nothere"), nullptr);

    // The results seen here are 0 for accepted, -1 for a wrong user or an unknown key, and -3 for
    // disabled, which is returned before the user is compared.
    EXPECT_EQ(m_store.CheckAccount("CAROL", "key1"), 0) << "user names compare without case";
    EXPECT_EQ(m_store.CheckAccount("alice", "key1"), -1);
    EXPECT_EQ(m_store.CheckAccount("bob", "key2"), -3);
    EXPECT_EQ(m_store.CheckAccount("mallory", "key2"), -3) << "disabled wins over a wrong user";
    EXPECT_EQ(m_store.CheckAccount("bob", "KEY2"), -1) << "account keys compare exactly";
    EXPECT_EQ(m_store.CheckAccount("", ""), -1);
}

// The 100000-character line exceeds the line limit and is dropped. The binary line is built with
// length 26, so its embedded zero byte is kept, and it still yields key3.
TEST_F(AccountStoreTest, DamagedLinesAreSkippedWithoutHarmingOthers) {
    std::string content = "00001 alice key1 1 0 1 0\r\n";
    content += std::string(100000, 'x') + " y key2 1 0 1 0\r\n"; // far too long: skipped
    content += std::string("00002 \x01\xff\x00zz key3 1 0 2 0\r\n", 26);
    content += "00003\r\n"; // no key field: no account
    content += "00004 bob key4 1 0 3 0\r\n";
    Write("lic.dat", content);
    m_store.LoadAccounts();
    EXPECT_NE(Find("key1"), nullptr);
    EXPECT_EQ(Find("key2"), nullptr);
    EXPECT_NE(Find("key3"), nullptr);
    EXPECT_NE(Find("key4"), nullptr);
    // The 00003 line, which has no key field, adds no empty-key record.
    EXPECT_EQ(Find(""), nullptr);
    EXPECT_EQ(m_store.CheckAccount("bob", "key4"), 0);
}

// A line written by the dialog is deciphered at load, and its account logs in with the first 8
// encoded characters and the user name in any case.
TEST_F(AccountStoreTest, DialogLineLogsInWithItsAccountKey) {
    std::string key;
    Write("lic.dat",
          DialogLine("00007", "rover12", "NL00003001202401", "84213562", "20240101", "00003", "001", &key) +
              "\r\n");
    m_store.LoadAccounts();
    const AccountRecord* r = Find(key);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->m_nExpireDate, 20240101);
    EXPECT_EQ(r->m_nClientLimit, 3);
    EXPECT_EQ(r->m_nMountLimit, 1);

    struct {
        int today;
        int result;
    } days[] = {{20231231, 0}, {20240101, -2}, {20240102, -2}};
    for (const auto& d : days) {
        m_today = d.today;
        EXPECT_EQ(m_store.CheckAccount("Rover12", key), d.result) << d.today;
    }
}

TEST_F(AccountStoreTest, LimitsAreCheckedCountedAndReleased) {
    // lim2 allows 2 clients and 2 sources. free has both limits at 0, which the 50 unrefused
    // rounds below show to mean unlimited.
    Write("lic.dat", "1 a lim2 1 0 2 2\r\n1 b free 1 0 0 0\r\n");
    m_store.LoadAccounts();

    int count = -1;
    uint64_t s1 = 0, s2 = 0, c1 = 0, c2 = 0;
    EXPECT_EQ(Mount("lim2", &count, &s1), 0);
    EXPECT_EQ(count, 1);
    EXPECT_EQ(Mount("lim2", &count, &s2), 0);
    EXPECT_EQ(count, 2);
    // A refusal returns the limit itself, 2, and leaves the source count unchanged.
    EXPECT_EQ(Mount("lim2", &count), 2) << "the third source gets the limit";
    EXPECT_EQ(Sources("lim2"), 2);
    EXPECT_EQ(Admit("lim2", &c1), 0);
    EXPECT_EQ(Admit("lim2", &c2), 0);
    EXPECT_EQ(Admit("lim2"), 2);
    for (int i = 0; i < 50; ++i) {
        EXPECT_EQ(Admit("free"), 0);
        EXPECT_EQ(Mount("free"), 0);
    }

    std::unique_lock lock(m_lock);
    // A repeated release, a source id passed as a client and an id never admitted all give 0.
    EXPECT_EQ(m_store.ReleaseClient(c1), 1);
    EXPECT_EQ(m_store.ReleaseClient(c1), 0) << "a connection is released once";
    EXPECT_EQ(m_store.Table().at("lim2").m_nOnlineClients, 1);
    EXPECT_EQ(m_store.ReleaseClient(s1), 0) << "a source id is no client";
    EXPECT_EQ(m_store.ReleaseSource(s1), 1);
    EXPECT_EQ(m_store.ReleaseSource(s1), 0);
    EXPECT_EQ(m_store.Table().at("lim2").m_nMountedSources, 1);
    EXPECT_EQ(m_store.ReleaseSource(999999), 0) << "never admitted";
    // An account that vanished in a reload between login and admission is not counted.
    EXPECT_EQ(m_store.AdmitClient("gone", 5000, "M@gone", &count), 0);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(m_store.Table().count("gone"), 0u);
    (void)c2;
    (void)s2;
}

// A reload keeps counting the connections that are online: a client admitted before the reload
// and removed after it gives back its own count only, so an account never exceeds its limit.
TEST_F(AccountStoreTest, ReloadBetweenAdmissionsAndRemovalsKeepsLiveCounts) {
    // Limits of one client and one source. The counts after each reload come from the connections
    // still live, not from the file.
    Write("lic.dat", "1 a one 1 0 1 1\r\n");
    m_store.LoadAccounts();
    uint64_t before = 0, source = 0;
    ASSERT_EQ(Admit("one", &before), 0);
    ASSERT_EQ(Mount("one", nullptr, &source), 0);
    m_store.LoadAccounts();
    EXPECT_EQ(Clients("one"), 1);
    EXPECT_EQ(Sources("one"), 1);
    EXPECT_EQ(Admit("one"), 1) << "the client online before the reload still holds the only place";
    EXPECT_EQ(Mount("one"), 1);
    {
        std::unique_lock lock(m_lock);
        // Both releases return 0, yet the next admission succeeds, so the place held before the
        // reload is given back.
        EXPECT_EQ(m_store.ReleaseClient(before), 0);
        EXPECT_EQ(m_store.ReleaseSource(source), 0);
    }
    uint64_t after = 0;
    ASSERT_EQ(Admit("one", &after), 0);
    EXPECT_EQ(Admit("one"), 1) << "one place, taken by the client admitted after the reload";
    // A reload that drops the account and one that brings it back: the client still counts.
    Write("lic.dat", "1 a other 1 0 1 1\r\n");
    m_store.LoadAccounts();
    Write("lic.dat", "1 a one 1 0 1 1\r\n");
    m_store.LoadAccounts();
    EXPECT_EQ(Clients("one"), 1);
    EXPECT_EQ(Admit("one"), 1);
    {
        std::unique_lock lock(m_lock);
        EXPECT_EQ(m_store.ReleaseClient(after), 0);
    }
    // Releasing that last live client frees the single place.
    EXPECT_EQ(Admit("one"), 0);
}

// When a source leaves, the clients attached to its mountpoint are released with it, once.
TEST_F(AccountStoreTest, ClientsOfALeavingSourceAreReleasedOnce) {
    // With limits of 0 every admission succeeds. Two clients join mountpoint A@one and one joins
    // B@one.
    Write("lic.dat", "1 a one 1 0 0 0\r\n");
    m_store.LoadAccounts();
    uint64_t a = 0;
    ASSERT_EQ(Admit("one", &a, "A@one"), 0);
    ASSERT_EQ(Admit("one", nullptr, "A@one"), 0);
    ASSERT_EQ(Admit("one", nullptr, "B@one"), 0);
    std::unique_lock lock(m_lock);
    // Only connections admitted with A@one are released. One client of the account remains, and
    // LiveConnections counts one.
    EXPECT_EQ(m_store.ReleaseClientsOf("A@one"), 1);
    EXPECT_EQ(m_store.ReleaseClient(a), 0) << "already released with its source";
    EXPECT_EQ(m_store.Table().at("one").m_nOnlineClients, 1);
    EXPECT_EQ(m_store.LiveConnections(), 1u);
}

// A directory in place of licdisablelist.dat stops the load after lic.dat: key1 is in the table,
// but neither the relay account nor licvirtual.dat's keyv is added.
TEST_F(AccountStoreTest, UnreadableDisableListEndsTheLoadEarly) {
    Write("lic.dat", "1 a key1 1\r\n");
    Write("licvirtual.dat", "1 v keyv 1\r\n");
    fs::create_directory(m_dir / "licdisablelist.dat");
    m_store.LoadAccounts();
    EXPECT_NE(Find("key1"), nullptr);
    EXPECT_EQ(Find("VOLTHERN"), nullptr);
    EXPECT_EQ(Find("keyv"), nullptr);
}

// When lic.dat cannot be read, the previous table, relay account included, stays unchanged.
TEST_F(AccountStoreTest, UnreadableLicFileChangesNothing) {
    Write("lic.dat", "1 a key1 1\r\n");
    m_store.LoadAccounts();
    fs::remove(m_dir / "lic.dat");
    fs::create_directory(m_dir / "lic.dat");
    m_store.LoadAccounts();
    EXPECT_NE(Find("key1"), nullptr);
    EXPECT_NE(Find("VOLTHERN"), nullptr);
}

// The existing list has no line end, and the file read back shows the new key separated by CRLF:
// other, then key1, each ending in CRLF.
TEST_F(AccountStoreTest, DisableAccountMarksAndAppendsToTheList) {
    Write("lic.dat", "1 a key1 1\r\n1 b key2 1\r\n");
    Write("licdisablelist.dat", "other"); // hand-edited, no line end
    m_store.LoadAccounts();
    EXPECT_TRUE(m_store.DisableAccount("key1"));
    EXPECT_EQ(m_store.CheckAccount("a", "key1"), -3);
    EXPECT_EQ(Read("licdisablelist.dat"), "other\r\nkey1\r\n");
    EXPECT_TRUE(m_store.DisableAccount("unknown")) << "the key is written even when it is not loaded";
    // A key containing a line break and an empty key are both refused, and key2 stays enabled.
    EXPECT_FALSE(m_store.DisableAccount("key2\r\nkey9"));
    EXPECT_FALSE(m_store.DisableAccount(""));
    EXPECT_EQ(m_store.CheckAccount("b", "key2"), 0);
    m_store.LoadAccounts();
    EXPECT_EQ(m_store.CheckAccount("a", "key1"), -3) << "the disable list survives a reload";

    fs::remove(m_dir / "licdisablelist.dat");
    // With a directory where the list should be, DisableAccount reports false.
    fs::create_directory(m_dir / "licdisablelist.dat");
    EXPECT_FALSE(m_store.DisableAccount("key2"));
}

TEST_F(AccountStoreTest, AddAccountWritesTheLineAndInsertsTheRecord) {
    // lic.dat again lacks a final line end. The added line is appended after a CRLF, and the
    // record is inserted so it logs in without a reload.
    Write("lic.dat", "00001 a key1 1"); // no line end
    m_store.LoadAccounts();
    std::string key;
    const std::string line =
        DialogLine("00002", "rover", "NL00005001000000", "1234567890", "00000000", "00005", "001", &key);
    AccountRecord r;
    ASSERT_TRUE(ParseAccountLine(line, &r));
    EXPECT_TRUE(m_store.AddAccount(line + "\r\n", r));
    EXPECT_EQ(m_store.CheckAccount("rover", key), 0);
    EXPECT_EQ(Read("lic.dat"), "00001 a key1 1\r\n" + line + "\r\n");

    // A taken key and a text with an embedded line break are both refused, leaving table and file
    // as they were.
    EXPECT_FALSE(m_store.AddAccount(line, r)) << "the key is taken";
    AccountRecord other = r;
    other.m_strKey = "newkey";
    EXPECT_FALSE(m_store.AddAccount("00003 x newkey 1\r\n00004 y evil 1", other)) << "one line only";
    EXPECT_FALSE(m_store.HasAccount("newkey"));
    EXPECT_EQ(Read("lic.dat"), "00001 a key1 1\r\n" + line + "\r\n");

    // The reload parses the appended line, whose fifth field "00005" gives the client limit of 5.
    m_store.LoadAccounts();
    ASSERT_NE(Find(key), nullptr);
    EXPECT_EQ(Find(key)->m_nClientLimit, 5);
    EXPECT_EQ(Find(key)->m_strUser, "rover");
}

} // namespace
