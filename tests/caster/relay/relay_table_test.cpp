/*
 * Tests RelayTable, the keyed store of relay definitions kept in relaymnt.dat inside one
 * directory, along with CRelayNtrip's process-wide instance pointer. Each fixture test gets a
 * fresh directory from mkdtemp, points the table at it, and removes it afterwards. The tests fix
 * Load's rules for which lines define a relay and its fallback to relaymnt.dat.tmp, Save's
 * key-ordered CRLF output with mode 0600, and the refusal codes of Add, Modify and Delete. A
 * definition whose worker handle is non-null counts as running and blocks Load, Modify and Delete.
 * Keys are "RELAY_" plus the relay mountpoint, and rows come back in the byte order of those keys.
 */
#include "caster/relay/CRelayNtrip.h"
#include "caster/relay/RelayTable.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

// A non-null worker handle that owns nothing: the table only looks at null or not.
std::shared_ptr<CRelayWorker> FakeWorker() {
    // The variable is static so that the address stays valid for the whole test run.
    static char cAnchor;
    // The deleter does nothing, so dropping the last handle never frees the char.
    return std::shared_ptr<CRelayWorker>(reinterpret_cast<CRelayWorker*>(&cAnchor), [](CRelayWorker*) {});
}

// Only the relay mountpoint and the host vary between calls. Auth, the lists and the TLS fields
// keep RelayDefinition's defaults.
RelayDefinition MakeDef(const std::string& relayMount, const std::string& host = "caster.example") {
    RelayDefinition def;
    def.m_strCasterHost = host;
    def.m_nCasterPort = 2101;
    def.m_strUser = "user";
    def.m_strPassword = "secret";
    def.m_strMountPoint = "REMOTE";
    def.m_strRelayMountPoint = relayMount;
    return def;
}

class RelayTableTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp rewrites the XXXXXX in place, so the template must be a writable array and not a
        // string literal.
        char szTemplate[] = "/tmp/relay_table_test.XXXXXX";
        ASSERT_NE(::mkdtemp(szTemplate), nullptr);
        m_dir = szTemplate;
        // This must come before any Load or Save, since the file names below are built from this
        // directory.
        m_table.SetDirectory(m_dir.string());
    }
    void TearDown() override { fs::remove_all(m_dir); }

    // These are the exact names the table reads and writes; the tests check them directly on disk.
    fs::path Dat() const { return m_dir / "relaymnt.dat"; }
    fs::path Tmp() const { return m_dir / "relaymnt.dat.tmp"; }

    static void Write(const fs::path& path, const std::string& text) {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << text;
    }
    static std::string Read(const fs::path& path) {
        std::ifstream in(path, std::ios::binary);
        std::ostringstream text;
        text << in.rdbuf();
        return text.str();
    }
    // Only the permission bits are kept, so 0600 can be compared as it is.
    static unsigned Mode(const fs::path& path) {
        struct stat st {};
        EXPECT_EQ(::stat(path.c_str(), &st), 0);
        return st.st_mode & 0777;
    }
    // Keys come in Snapshot order, which is the table's key order.
    std::vector<std::string> Keys() const {
        std::vector<std::string> keys;
        for (const auto& row : m_table.Snapshot())
            keys.push_back(row.strKey);
        return keys;
    }

    fs::path m_dir;
    RelayTable m_table;
};

// Leading blanks and one sign are taken, then digits up to the first non-digit, so "21x01" gives
// 21. A blank after the sign ends the number at 0. Values outside int32 saturate: 2147483648 is
// one past INT32_MAX and gives INT32_MAX.
TEST(RelayTextToInt, FollowsTheCRuntimeRulesAndSaturates) {
    const struct {
        const char* text;
        int32_t n;
    } cases[] = {
        {"", 0},
        {"abc", 0},
        {"2101", 2101},
        {"  \t42", 42},
        {"-5", -5},
        {"+3x", 3},
        {"21x01", 21},
        {"- 1", 0},
        {"99999999999", INT32_MAX},
        {"-99999999999", INT32_MIN},
        {"2147483648", INT32_MAX},
    };
    for (const auto& c : cases)
        EXPECT_EQ(RelayTextToInt(c.text), c.n) << '"' << c.text << '"';
}

// Which lines of a file make definitions, and which definition wins.
TEST_F(RelayTableTest, LoadKeepsOnlyDefiningLines) {
    // The filler inside the white-list field pushes the line past kRelayMaxLine, so Load must skip
    // it whole while keeping the lines around it.
    const std::string overlong =
        "9\th\t1\tu\tp\tM\tLONG\t\t\t\t\t0\t0\t," + std::string(kRelayMaxLine, 'x') + ",\t";
    // The columns are Index, host, port, user, password, mount, relay mount, lat, lng, height,
    // frequency, Auth, reserved, white list and black list. A line defines a relay only when its
    // reserved column reads 0: a non-numeric text reads as 0, while 1, 2 and -1 drop the line.
    const struct {
        const char* name;
        std::string file;
        std::vector<std::string> keys;
        std::string hostOfFirst;
    } cases[] = {
        {"comment, empty and reserved lines",
         "# "
         "relays\r\n\r\n1\th1\t2101\tu\tp\tM\tA\t\t\t\t\t0\t0\t\t\r\n2\th2\t2101\tu\tp\tM\tB\t\t\t\t\t0\t1\t"
         "\t\r\n",
         {"RELAY_A"},
         "h1"},
        {"later line with the same RelayMountPoint wins",
         "1\tfirst\t1\tu\tp\tM\tABC\r\n2\tsecond\t1\tu\tp\tM\tABC\r\n",
         {"RELAY_ABC"},
         "second"},
        {"LF line ends and no end on the last line",
         "1\th1\t1\tu\tp\tM\tB\n1\th2\t1\tu\tp\tM\tA",
         {"RELAY_A", "RELAY_B"},
         "h2"},
        {"non-numeric reserved is 0, negative is ignored",
         "1\th1\t1\tu\tp\tM\tA\t\t\t\t\t0\tx\r\n1\th2\t1\tu\tp\tM\tB\t\t\t\t\t0\t -1\r\n",
         {"RELAY_A"},
         "h1"},
        {"overlong line skipped, neighbours kept",
         "1\th1\t1\tu\tp\tM\tA\r\n" + overlong + "\r\n1\th2\t1\tu\tp\tM\tB\r\n",
         {"RELAY_A", "RELAY_B"},
         "h1"},
        {"line without tabs defines RELAY_", "lonely\r\n", {"RELAY_"}, ""},
    };
    // The same table is loaded once per case, and the keys must come from the current file alone,
    // so Load replaces what the previous case left.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Write(Dat(), c.file);
        ASSERT_EQ(m_table.Load(), RELAY_OK);
        EXPECT_EQ(Keys(), c.keys);
        RelayDefinition def;
        // The front key is the first in key order, and that is the row hostOfFirst describes.
        ASSERT_TRUE(m_table.Find(c.keys.front(), &def));
        EXPECT_EQ(def.m_strCasterHost, c.hostOfFirst);
    }
}

TEST_F(RelayTableTest, ShortLineLoadsWithEmptyTextsAndZeroNumbers) {
    // "port?" reads as 0 under the RelayTextToInt rules. All the fields after the relay mountpoint
    // are missing and must load as empty texts and zero numbers.
    Write(Dat(), "77\thost\tport?\tuser\tpw\tREMOTE\tABC\r\n");
    RelayLoadReport report;
    ASSERT_EQ(m_table.Load(&report), RELAY_OK);
    EXPECT_EQ(report.nLoaded, 1);

    RelayDefinition def;
    ASSERT_TRUE(m_table.Find("RELAY_ABC", &def));
    EXPECT_EQ(def.m_strIndex, "77");
    EXPECT_EQ(def.m_strCasterHost, "host");
    EXPECT_EQ(def.m_nCasterPort, 0);
    EXPECT_EQ(def.m_strUser, "user");
    EXPECT_EQ(def.m_strPassword, "pw");
    EXPECT_EQ(def.m_strMountPoint, "REMOTE");
    EXPECT_EQ(def.m_strRelayMountPoint, "ABC");
    EXPECT_EQ(def.m_strRequiredLat + def.m_strRequiredLng + def.m_strRequiredHeight + def.m_strFrequency, "");
    EXPECT_EQ(def.m_nAuth, 0);
    EXPECT_EQ(def.m_strWhiteList + def.m_strBlackList, "");
    EXPECT_EQ(def.m_strStatus, "");
    EXPECT_FALSE(def.m_pWorker);
}

// Save writes rows in byte order of their keys: "Z" (0x5A) comes before "a" (0x61), which comes
// before the é lead byte (0xC3). The comment, the empty line and the line whose reserved column is
// 2 are not written back. LF line ends become CRLF.
TEST_F(RelayTableTest, RoundTripWritesKeyOrderWithCrLfAndDropsWhatDefinesNothing) {
    // Byte order: upper case before lower case before UTF-8 multibyte characters.
    const std::string a = "1\th\t2101\tu\tp\tM\t\xC3\xA9t\xC3\xA9\t31.2\t121.5\t10\t5S\t1\t0\t,bob@K1,\t";
    const std::string b = "2\th\t2102\tu\tp\tM\tZ\t\t\t\t\t0\t0\t\t";
    const std::string c = "3\th\t2103\tu\tp\tM\ta\t\t\t\t10M\t1\t0\t\t,eve@K2,";
    Write(Dat(), "# header\n" + a + "\n" + b + "\n\n9\th\t1\tu\tp\tM\tX\t\t\t\t\t0\t2\t\t\n" + c + "\n");
    ASSERT_EQ(m_table.Load(), RELAY_OK);
    ASSERT_EQ(m_table.Save(), RELAY_OK);
    EXPECT_EQ(Read(Dat()), b + "\r\n" + c + "\r\n" + a + "\r\n");

    // A second round trip changes nothing.
    ASSERT_EQ(m_table.Load(), RELAY_OK);
    ASSERT_EQ(m_table.Save(), RELAY_OK);
    EXPECT_EQ(Read(Dat()), b + "\r\n" + c + "\r\n" + a + "\r\n");
}

// The TLS flag and the CA file are the two columns after the black list. Save writes them only
// when the flag is nonzero. The tlsOff line therefore loads its CA text "ignored", but it is saved
// without both columns.
TEST_F(RelayTableTest, TlsFieldsFollowOnlyForTlsRelaysAndSurviveModify) {
    // A line of a file from before the TLS fields, a relay over TLS with its CA file, one over
    // the system's store, and one that says 0 (written back in the old form).
    const std::string plain = "1\th\t2101\tu\tp\tM\tA\t\t\t\t\t0\t0\t\t";
    const std::string tlsCa = "2\th\t2102\tu\tp\tM\tB\t\t\t\t\t0\t0\t\t\t1\t/etc/corvane/ca.pem";
    const std::string tlsSystem = "3\th\t2103\tu\tp\tM\tC\t\t\t\t\t0\t0\t\t\t1\t";
    const std::string tlsOff = "4\th\t2104\tu\tp\tM\tD\t\t\t\t\t0\t0\t\t\t0\tignored";
    Write(Dat(), plain + "\r\n" + tlsCa + "\r\n" + tlsSystem + "\r\n" + tlsOff + "\r\n");
    ASSERT_EQ(m_table.Load(), RELAY_OK);
    const struct {
        const char* key;
        int32_t tls;
        const char* ca;
    } want[] = {{"RELAY_A", 0, ""}, {"RELAY_B", 1, "/etc/corvane/ca.pem"}, {"RELAY_C", 1, ""}, {"RELAY_D", 0, "ignored"}};
    for (const auto& w : want) {
        RelayDefinition def;
        ASSERT_TRUE(m_table.Find(w.key, &def)) << w.key;
        EXPECT_EQ(def.m_nTls, w.tls) << w.key;
        EXPECT_EQ(def.m_strTlsCaFile, w.ca) << w.key;
        // With too few tab splits, the TLS columns could be read into the black list; each row
        // must keep an empty one.
        EXPECT_EQ(def.m_strBlackList, "") << w.key; // the TLS fields never run into the list
    }
    ASSERT_EQ(m_table.Save(), RELAY_OK);
    EXPECT_EQ(Read(Dat()), plain + "\r\n" + tlsCa + "\r\n" + tlsSystem + "\r\n" +
                               tlsOff.substr(0, tlsOff.size() - std::string("\t0\tignored").size()) + "\r\n");

    // The relay window's Modify has no TLS fields: the definition keeps its own.
    RelayDefinition values = MakeDef("B", "other.example");
    // The values given to Modify carry default TLS fields, yet the stored flag and CA file must
    // survive, as checked below.
    ASSERT_EQ(m_table.Modify("RELAY_B", values), RELAY_OK);
    RelayDefinition def;
    ASSERT_TRUE(m_table.Find("RELAY_B", &def));
    EXPECT_EQ(def.m_strCasterHost, "other.example");
    EXPECT_EQ(def.m_nTls, 1);
    EXPECT_EQ(def.m_strTlsCaFile, "/etc/corvane/ca.pem");
}

// Add sets Index to the current time in seconds, so it must fall between the two time readings.
// Save still orders rows by key, whatever the order of adding.
TEST_F(RelayTableTest, AddedDefinitionsAreSavedInKeyOrderUnderTheirRelayKey) {
    ASSERT_EQ(m_table.Load(), RELAY_OK);
    const int64_t tBefore = ::time(nullptr);
    ASSERT_EQ(m_table.Add(MakeDef("XYZ")), RELAY_OK);
    ASSERT_EQ(m_table.Add(MakeDef("ABC")), RELAY_OK);
    const int64_t tAfter = ::time(nullptr);
    ASSERT_EQ(m_table.Save(), RELAY_OK);

    EXPECT_EQ(Keys(), (std::vector<std::string>{"RELAY_ABC", "RELAY_XYZ"}));
    RelayDefinition def;
    ASSERT_TRUE(m_table.Find("RELAY_ABC", &def));
    const int64_t nIndex = std::stoll(def.m_strIndex);
    EXPECT_GE(nIndex, tBefore);
    EXPECT_LE(nIndex, tAfter);

    std::istringstream lines(Read(Dat()));
    std::string first, second;
    // getline splits on '\n' only, so each line read here keeps its '\r'.
    std::getline(lines, first);
    std::getline(lines, second);
    EXPECT_EQ(first,
              def.m_strIndex + "\tcaster.example\t2101\tuser\tsecret\tREMOTE\tABC\t\t\t\t\t0\t0\t\t\r");
    EXPECT_NE(second.find("\tXYZ\t"), std::string::npos);
    // The file is also written through the temporary name, which must be gone once Save succeeds.
    EXPECT_EQ(Mode(Dat()), 0600u) << "the file holds remote passwords";
    EXPECT_FALSE(fs::exists(Tmp()));
}

// A missing file is not an error. The in-memory table, which held RELAY_OLD, is emptied, and an
// empty file with mode 0600 is created.
TEST_F(RelayTableTest, MissingFileIsCreatedEmptyAndReplacesTheTable) {
    ASSERT_EQ(m_table.Add(MakeDef("OLD")), RELAY_OK);
    ASSERT_EQ(m_table.Load(), RELAY_OK);
    EXPECT_EQ(m_table.Size(), 0u);
    ASSERT_TRUE(fs::exists(Dat()));
    EXPECT_EQ(fs::file_size(Dat()), 0u);
    EXPECT_EQ(Mode(Dat()), 0600u);
}

// When only the temporary file exists, Load reads it, drops the final line that has no line end
// (counted in nDroppedUnterminated), and renames the file to relaymnt.dat cut after its last line
// end.
TEST_F(RelayTableTest, LoadFallsBackToTheTemporaryFileAndFinishesTheSave) {
    // A save that was cut off between removing relaymnt.dat and renaming, with a partial line.
    Write(Tmp(), "1\th\t1\tu\tp\tM\tA\r\n2\th\t1\tu\tp\tM\tB\r\n3\th\t1\tu\tp\tM\tC\t\t");
    RelayLoadReport report;
    ASSERT_EQ(m_table.Load(&report), RELAY_OK);
    EXPECT_TRUE(report.bFromTemporary);
    EXPECT_EQ(report.nDroppedUnterminated, 1);
    EXPECT_EQ(Keys(), (std::vector<std::string>{"RELAY_A", "RELAY_B"}));
    EXPECT_FALSE(fs::exists(Tmp()));
    EXPECT_EQ(Read(Dat()), "1\th\t1\tu\tp\tM\tA\r\n2\th\t1\tu\tp\tM\tB\r\n")
        << "renamed, cut after the last line end";
    EXPECT_EQ(Mode(Dat()), 0600u);

    // With both files present the temporary one is a stale leftover and is not read.
    Write(Tmp(), "1\th\t1\tu\tp\tM\tSTALE\r\n");
    ASSERT_EQ(m_table.Load(&report), RELAY_OK);
    EXPECT_FALSE(report.bFromTemporary);
    EXPECT_EQ(Keys(), (std::vector<std::string>{"RELAY_A", "RELAY_B"}));
}

// A directory at the file's path makes reading fail. The result is RELAY_FILE_ERROR, and the rows
// already in memory stay untouched.
TEST_F(RelayTableTest, UnreadableFileLeavesTheTableAsItWas) {
    ASSERT_EQ(m_table.Add(MakeDef("KEEP")), RELAY_OK);
    fs::create_directory(Dat());
    EXPECT_EQ(m_table.Load(), RELAY_FILE_ERROR);
    EXPECT_EQ(Keys(), (std::vector<std::string>{"RELAY_KEEP"}));
}

// Save writes the temporary file first. When that cannot be opened, the error text names it, the
// old relaymnt.dat keeps its content, and the in-memory table still holds both rows. The next good
// Save then writes all of them.
TEST_F(RelayTableTest, FailedSaveLeavesTheFileUnchangedAndTheNextSaveWritesEverything) {
    Write(Dat(), "1\th\t1\tu\tp\tM\tA\r\n");
    ASSERT_EQ(m_table.Load(), RELAY_OK);
    ASSERT_EQ(m_table.Add(MakeDef("B")), RELAY_OK);
    fs::create_directory(Tmp()); // the temporary file cannot be opened for writing

    std::string strError;
    EXPECT_EQ(m_table.Save(&strError), RELAY_FILE_ERROR);
    EXPECT_NE(strError.find("relaymnt.dat.tmp"), std::string::npos) << strError;
    EXPECT_EQ(Read(Dat()), "1\th\t1\tu\tp\tM\tA\r\n");
    EXPECT_EQ(m_table.Size(), 2u);

    fs::remove(Tmp());
    ASSERT_EQ(m_table.Save(), RELAY_OK);
    ASSERT_EQ(m_table.Load(), RELAY_OK);
    EXPECT_EQ(Keys(), (std::vector<std::string>{"RELAY_A", "RELAY_B"}));
}

TEST_F(RelayTableTest, LoadRefusesWhileAWorkerOfTheTableRuns) {
    ASSERT_EQ(m_table.Add(MakeDef("RUN")), RELAY_OK);
    ASSERT_TRUE(m_table.Update("RELAY_RUN", [](RelayDefinition& def) { def.m_pWorker = FakeWorker(); }));
    // The worker set by Update marks RELAY_RUN as running, so Load refuses instead of replacing
    // the row.
    EXPECT_EQ(m_table.Load(), RELAY_RUNNING);
    EXPECT_EQ(Keys(), (std::vector<std::string>{"RELAY_RUN"}));
}

// Each of the twelve text fields must refuse a tab, a CR or an LF, in both Add and Modify. The
// refusal reports that field's RELAY_FIELD_ number through nBad.
TEST_F(RelayTableTest, TabCrAndLfAreRefusedInEveryTextField) {
    const struct {
        std::string RelayDefinition::*pField;
        int nField;
    } fields[] = {
        {&RelayDefinition::m_strCasterHost, RELAY_FIELD_HOST},
        {&RelayDefinition::m_strUser, RELAY_FIELD_USER},
        {&RelayDefinition::m_strPassword, RELAY_FIELD_PASSWORD},
        {&RelayDefinition::m_strMountPoint, RELAY_FIELD_MOUNT},
        {&RelayDefinition::m_strRelayMountPoint, RELAY_FIELD_RELAY_MOUNT},
        {&RelayDefinition::m_strRequiredLat, RELAY_FIELD_LAT},
        {&RelayDefinition::m_strRequiredLng, RELAY_FIELD_LNG},
        {&RelayDefinition::m_strRequiredHeight, RELAY_FIELD_HEIGHT},
        {&RelayDefinition::m_strFrequency, RELAY_FIELD_FREQUENCY},
        {&RelayDefinition::m_strWhiteList, RELAY_FIELD_WHITELIST},
        {&RelayDefinition::m_strBlackList, RELAY_FIELD_BLACKLIST},
        {&RelayDefinition::m_strTlsCaFile, RELAY_FIELD_TLS_CA},
    };
    ASSERT_EQ(m_table.Add(MakeDef("GOOD")), RELAY_OK);
    for (const auto& f : fields) {
        for (const char* bad : {"a\tb", "a\rb", "a\n"}) {
            SCOPED_TRACE(::testing::Message()
                         << "field " << f.nField << " value " << ::testing::PrintToString(bad));
            RelayDefinition def = MakeDef("NEW");
            // Auth 1 makes Modify take the list fields, which it otherwise keeps from the old row
            // (see the Modify test), so their bad characters are really checked.
            def.m_nAuth = 1;
            (def.*f.pField) += bad;
            int nBad = -1;
            EXPECT_EQ(m_table.Add(def, &nBad), RELAY_BAD_CHARACTER);
            EXPECT_EQ(nBad, f.nField);
            nBad = -1;
            EXPECT_EQ(m_table.Modify("RELAY_GOOD", def, &nBad), RELAY_BAD_CHARACTER);
            EXPECT_EQ(nBad, f.nField);
        }
    }
    // None of the refused calls may have added a row or changed RELAY_GOOD.
    EXPECT_EQ(Keys(), (std::vector<std::string>{"RELAY_GOOD"}));
    RelayDefinition def;
    ASSERT_TRUE(m_table.Find("RELAY_GOOD", &def));
    EXPECT_EQ(def.m_strCasterHost, "caster.example");
}

// Each rule has its own code. A key that already exists, even one reached by Modify renaming into
// another row, gives RELAY_EXISTS. A line that would pass kRelayMaxLine gives RELAY_TOO_LONG. An
// unknown key, including one without the prefix, gives RELAY_UNKNOWN. A running row gives
// RELAY_RUNNING.
TEST_F(RelayTableTest, RefusalsNameTheirRule) {
    ASSERT_EQ(m_table.Add(MakeDef("A")), RELAY_OK);
    ASSERT_EQ(m_table.Add(MakeDef("B")), RELAY_OK);
    ASSERT_EQ(m_table.Add(MakeDef("RUN")), RELAY_OK);
    ASSERT_TRUE(m_table.Update("RELAY_RUN", [](RelayDefinition& def) { def.m_pWorker = FakeWorker(); }));
    RelayDefinition huge = MakeDef("HUGE");
    huge.m_nAuth = 1;
    huge.m_strWhiteList = "," + std::string(kRelayMaxLine, 'w') + ",";

    EXPECT_EQ(m_table.Add(MakeDef("A", "other")), RELAY_EXISTS);
    EXPECT_EQ(m_table.Add(huge), RELAY_TOO_LONG);
    EXPECT_EQ(m_table.Modify("RELAY_NONE", MakeDef("C")), RELAY_UNKNOWN);
    EXPECT_EQ(m_table.Modify("RELAY_RUN", MakeDef("C")), RELAY_RUNNING);
    EXPECT_EQ(m_table.Modify("RELAY_A", MakeDef("B")), RELAY_EXISTS) << "would destroy RELAY_B";
    EXPECT_EQ(m_table.Modify("RELAY_A", huge), RELAY_TOO_LONG);
    EXPECT_EQ(m_table.Delete("RELAY_NONE"), RELAY_UNKNOWN);
    EXPECT_EQ(m_table.Delete("RELAY_RUN"), RELAY_RUNNING);
    EXPECT_EQ(m_table.Delete("A"), RELAY_UNKNOWN) << "the key carries the prefix";

    // Every refusal above must have left the table as it was, and RELAY_A's host unchanged.
    EXPECT_EQ(Keys(), (std::vector<std::string>{"RELAY_A", "RELAY_B", "RELAY_RUN"}));
    RelayDefinition def;
    ASSERT_TRUE(m_table.Find("RELAY_A", &def));
    EXPECT_EQ(def.m_strCasterHost, "caster.example");
    EXPECT_EQ(m_table.Delete("RELAY_B"), RELAY_OK);
    EXPECT_EQ(Keys(), (std::vector<std::string>{"RELAY_A", "RELAY_RUN"}));
}

// Modify with a new relay mountpoint moves the row to the new key. Its Index becomes the last
// row's Index plus one, here 500 + 1 = 501 from RELAY_Z. Status and control are carried over.
TEST_F(RelayTableTest, ModifyRefilesTheDefinitionAndFollowsTheIndexAndListRules) {
    Write(Dat(), "100\th\t1\tu\tp\tM\tA\t\t\t\t\t1\t0\t,ann@K1,\t\r\n"
                 "500\th\t1\tu\tp\tM\tZ\t\t\t\t\t0\t0\t\t\r\n");
    ASSERT_EQ(m_table.Load(), RELAY_OK);
    ASSERT_TRUE(m_table.Update("RELAY_A", [](RelayDefinition& def) {
        def.m_strStatus = "Stop";
        def.m_nControl = RELAY_CONTROL_STOP;
    }));

    // Auth 0: the lists keep their text even though new ones are given.
    RelayDefinition values = MakeDef("B", "new.example");
    values.m_strWhiteList = ",ignored@X,";
    // The stored Auth becomes 0, but the old white list is kept and the given one is dropped.
    ASSERT_EQ(m_table.Modify("RELAY_A", values), RELAY_OK);
    EXPECT_EQ(Keys(), (std::vector<std::string>{"RELAY_B", "RELAY_Z"}));
    RelayDefinition def;
    ASSERT_TRUE(m_table.Find("RELAY_B", &def));
    EXPECT_EQ(def.m_strIndex, "501") << "Index of the last row (greatest key) plus one";
    EXPECT_EQ(def.m_strCasterHost, "new.example");
    EXPECT_EQ(def.m_strRelayMountPoint, "B");
    EXPECT_EQ(def.m_nAuth, 0);
    EXPECT_EQ(def.m_strWhiteList, ",ann@K1,");
    EXPECT_EQ(def.m_strStatus, "Stop");
    EXPECT_EQ(def.m_nControl, RELAY_CONTROL_STOP);

    // Auth 1: the lists are taken; the same key may be kept.
    values.m_nAuth = 1;
    values.m_strWhiteList = "";
    values.m_strBlackList = ",bob@K2,";
    // With Auth 1 the given lists replace the old ones. Keeping the same key keeps Index 501.
    ASSERT_EQ(m_table.Modify("RELAY_B", values), RELAY_OK);
    ASSERT_TRUE(m_table.Find("RELAY_B", &def));
    EXPECT_EQ(def.m_strIndex, "501");
    EXPECT_EQ(def.m_strWhiteList, "");
    EXPECT_EQ(def.m_strBlackList, ",bob@K2,");
}

// The name is taken after its first '@', or whole when there is none, and must equal a key
// exactly. "a@b@RELAY_ABC" leaves "b@RELAY_ABC", which matches nothing.
TEST_F(RelayTableTest, RequestReconnectUsesTheTextAfterTheFirstAt) {
    const struct {
        const char* mount;
        bool bFound;
    } cases[] = {
        {"RELAY_ABC", true},    {"ignored@RELAY_ABC", true}, {"a@b@RELAY_ABC", false},
        {"RELAY_ABC@x", false}, {"relay_abc", false},        {"", false},
    };
    ASSERT_EQ(m_table.Add(MakeDef("ABC")), RELAY_OK);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mount);
        // Control is reset to RUN before each case, so that a RECONNECT left by an earlier case
        // cannot pass for this one's result.
        ASSERT_TRUE(
            m_table.Update("RELAY_ABC", [](RelayDefinition& def) { def.m_nControl = RELAY_CONTROL_RUN; }));
        EXPECT_EQ(m_table.RequestReconnect(c.mount), c.bFound);
        RelayDefinition def;
        ASSERT_TRUE(m_table.Find("RELAY_ABC", &def));
        EXPECT_EQ(def.m_nControl, c.bFound ? RELAY_CONTROL_RECONNECT : RELAY_CONTROL_RUN);
    }
    // Regression: the removal of a stopping relay's source turned its stop into a reconnect, and
    // the relay went on running.
    ASSERT_TRUE(m_table.Update("RELAY_ABC", [](RelayDefinition& def) { def.m_nControl = RELAY_CONTROL_STOP; }));
    // The name is found, so the call returns true, but a row set to STOP must keep STOP rather
    // than turn into a reconnect.
    EXPECT_TRUE(m_table.RequestReconnect("RELAY_ABC"));
    RelayDefinition def;
    ASSERT_TRUE(m_table.Find("RELAY_ABC", &def));
    EXPECT_EQ(def.m_nControl, RELAY_CONTROL_STOP);
}

// Auth 0 admits everyone, and any nonzero Auth uses the lists. Entries ",user@password," match
// only whole; the user is compared in lower case and the password exactly. A white-list entry
// admits even when the same entry is black-listed. The other outcomes follow the table row by row.
TEST_F(RelayTableTest, WhiteAndBlackListsDecideWhoReceivesARelayMountpoint) {
    const struct {
        const char* name;
        int32_t nAuth;
        const char* white;
        const char* black;
        const char* user;
        const char* password;
        bool bAdmitted;
    } cases[] = {
        {"Auth 0 admits everybody", 0, ",ann@K1,", "", "zed", "K9", true},
        {"Auth 0 ignores a black list", 0, "", ",zed@K9,", "zed", "K9", true},
        {"white list admits its entry", 1, ",ann@K1,bob@K2,", "", "bob", "K2", true},
        {"white list refuses others", 1, ",ann@K1,", "", "bob", "K2", false},
        {"white entry needs the same password", 1, ",ann@K1,", "", "ann", "K2", false},
        {"user name is compared in lower case", 1, ",ann@K1,", "", "AnN", "K1", true},
        {"password is compared exactly", 1, ",ann@K1,", "", "ann", "k1", false},
        {"entries match whole, not in part", 1, ",xann@K1,", "", "ann", "K1", false},
        {"black list refuses its entry", 1, "", ",ann@K1,", "ann", "K1", false},
        {"black list admits others", 1, "", ",ann@K1,", "bob", "K2", true},
        {"both lists empty admit nobody", 1, "", "", "ann", "K1", false},
        {"white entry wins over black", 1, ",ann@K1,", ",ann@K1,", "ann", "K1", true},
        {"any other Auth uses the lists", 7, "", "", "ann", "K1", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RelayDefinition def = MakeDef("ABC");
        def.m_nAuth = c.nAuth;
        // Each case adds RELAY_ABC, sets its lists through Update, checks, then deletes it, so the
        // next case starts from no row.
        ASSERT_EQ(m_table.Add(def), RELAY_OK);
        ASSERT_TRUE(m_table.Update("RELAY_ABC", [&](RelayDefinition& d) {
            d.m_strWhiteList = c.white;
            d.m_strBlackList = c.black;
        }));
        EXPECT_EQ(m_table.AdmitsClient("RELAY_ABC", c.user, c.password), c.bAdmitted);
        EXPECT_FALSE(m_table.AdmitsClient("RELAY_abc", c.user, c.password)) << "the key is exact";
        ASSERT_EQ(m_table.Delete("RELAY_ABC"), RELAY_OK);
    }
}

// Rows come in key order even though B was added first. bRunning tells whether the worker handle
// is non-null, and the copied definition never carries that handle.
TEST_F(RelayTableTest, SnapshotListsKeyOrderStatusAndRunState) {
    ASSERT_EQ(m_table.Add(MakeDef("B")), RELAY_OK);
    ASSERT_EQ(m_table.Add(MakeDef("A")), RELAY_OK);
    ASSERT_TRUE(m_table.Update("RELAY_B", [](RelayDefinition& def) {
        def.m_pWorker = FakeWorker();
        def.m_strStatus = "Start";
    }));
    const auto rows = m_table.Snapshot();
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].strKey, "RELAY_A");
    EXPECT_FALSE(rows[0].bRunning);
    EXPECT_EQ(rows[1].strKey, "RELAY_B");
    EXPECT_TRUE(rows[1].bRunning);
    EXPECT_EQ(rows[1].def.m_strStatus, "Start");
    EXPECT_FALSE(rows[1].def.m_pWorker) << "copies never carry the worker handle";
}

// Construction makes the new object the instance, and the latest one wins. Load makes the loading
// object the instance again. A destructor clears the pointer only when it points to that object,
// so once both objects are gone it is null.
TEST_F(RelayTableTest, RelayWindowObjectIsTheProcessWideInstanceFromConstruction) {
    {
        CRelayNtrip relay(m_dir.string());
        EXPECT_EQ(CRelayNtrip::Instance(), &relay);
        {
            CRelayNtrip newer(m_dir.string());
            EXPECT_EQ(CRelayNtrip::Instance(), &newer);
            ASSERT_EQ(relay.Load(), RELAY_OK);
            EXPECT_EQ(CRelayNtrip::Instance(), &relay);
        }
        EXPECT_EQ(CRelayNtrip::Instance(), &relay) << "a destroyed object only clears its own pointer";
    }
    EXPECT_EQ(CRelayNtrip::Instance(), nullptr);
}

} // namespace
