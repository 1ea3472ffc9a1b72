// corvane-account against a temporary working directory: the accounts it adds are the ones the
// caster's store then loads and accepts, it refuses input that would break lic.dat, and it
// appends the way the store does (mode 0600, never gluing lines).
#include "caster/accounts/AccountStore.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <shared_mutex>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Returns the whole file as bytes. A missing file gives an empty string, so the checks below treat
// an absent licdisablelist.dat the same as an empty one.
std::string ReadAll(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

class AccountToolTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp rewrites the XXXXXX in place, so the template must be a writable array. Each
        // test gets its own directory, and TearDown removes it.
        char dir[] = "/tmp/corvane-accounttool-XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        m_dir = dir;
    }
    void TearDown() override { fs::remove_all(m_dir); }

    // Runs the tool on m_dir with argv words (passed without a shell); returns the exit code.
    int Tool(std::vector<std::string> words) {
        // The program path and "--home m_dir" are put in front, so the test's words always follow
        // them.
        words.insert(words.begin(), {std::string(CORVANE_BINARY_DIR) + "/caster/accounttool/corvane-account",
                                     "--home", m_dir.string()});
        // The child points stdout and stderr at files and then replaces itself. Exit 126 means the
        // redirect failed and 127 means the exec failed. Because no shell runs, spaces and control
        // bytes in the words reach the tool intact, which the refusal cases depend on.
        const pid_t pid = fork();
        if (pid == 0) {
            FILE* out = freopen((m_dir / "out.txt").c_str(), "w", stdout);
            FILE* err = freopen((m_dir / "err.txt").c_str(), "w", stderr);
            if (!out || !err) _exit(126);
            std::vector<char*> argv;
            for (std::string& w : words)
                argv.push_back(w.data());
            argv.push_back(nullptr);
            execv(argv[0], argv.data());
            _exit(127);
        }
        int status = 0;
        waitpid(pid, &status, 0);
        m_out = ReadAll(m_dir / "out.txt");
        m_err = ReadAll(m_dir / "err.txt");
        // The capture files are removed so they do not sit beside lic.dat between runs.
        fs::remove(m_dir / "out.txt");
        fs::remove(m_dir / "err.txt");
        // A run ended by a signal returns -1, so it can never equal an expected exit code.
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    // The key the last "add" printed.
    std::string AddedKey() const {
        std::smatch m;
        // Takes the first line that begins "key ", at the start of the output or after a newline.
        // Returns an empty string when there is none.
        return std::regex_search(m_out, m, std::regex("(^|\n)key ([^\n]+)\n")) ? m[2].str() : "";
    }
    // The caster's store loading the directory, as at a start.
    std::unique_ptr<CAccountStore> Load(int today = 20250101) {
        // The store shares the fixture's m_lock, and its notion of today comes from the yyyymmdd
        // integer passed in.
        auto store = std::make_unique<CAccountStore>(m_lock);
        store->SetWorkDir(m_dir.string());
        store->SetToday([today] { return today; });
        store->LoadAccounts();
        return store;
    }
    std::string Lic() const { return ReadAll(m_dir / "lic.dat"); }

    fs::path m_dir;
    std::string m_out, m_err;
    std::shared_mutex m_lock;
};

TEST_F(AccountToolTest, AddedAccountsAreWhatTheStoreLoads) {
    ASSERT_EQ(Tool({"add", "Station-01", "--clients", "2", "--mounts", "1", "--expires", "20251231"}), 0)
        << m_err;
    const std::string enciphered = AddedKey();
    EXPECT_TRUE(std::regex_match(enciphered, std::regex("[A-Za-z0-9]{8}"))) << enciphered;
    EXPECT_NE(m_out.find("user station-01\n"), std::string::npos) << "names are stored in lower case";
    // The description's space is stored as a tab in lic.dat (see the pattern below) and shown as a
    // space again by "list".
    ASSERT_EQ(Tool({"add", "rover", "--key", "pw-12345", "--desc", "two words"}), 0) << m_err;
    EXPECT_EQ(AddedKey(), "pw-12345");
    ASSERT_EQ(Tool({"add", "other", "--plain"}), 0) << m_err;
    const std::string plain = AddedKey();

    EXPECT_EQ(fs::status(m_dir / "lic.dat").permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    // One CR LF line each, consecutive indexes; the enciphered line carries a 24-character key field.
    const std::string lic = Lic();
    // The pattern is anchored at both ends, so it also proves there are exactly three lines in
    // this order. Limits are zero-padded: --clients 2 becomes "00002" and --mounts 1 becomes
    // "001".
    EXPECT_TRUE(
        std::regex_search(lic, std::regex("^00001 station-01 " + enciphered +
                                          "[A-Za-z0-9+/]{14}== [0-9]{16} 20251231 00002 001 [^ ]+ OK\r\n"
                                          "00002 rover pw-12345 0 00000000 00000 000 two\twords OK\r\n"
                                          "00003 other " +
                                          plain + " 0 00000000 00000 000 [^ ]+ OK\r\n$")))
        << lic;

    auto store = Load();
    // An upper-case name is still accepted.
    EXPECT_EQ(store->CheckAccount("STATION-01", enciphered), 0);
    EXPECT_EQ(store->CheckAccount("rover", "pw-12345"), 0);
    EXPECT_EQ(store->CheckAccount("other", plain), 0);
    {
        // Table() is read under a shared hold on the same mutex the store was given.
        std::shared_lock hold(m_lock);
        const AccountRecord& r = store->Table().at(enciphered);
        EXPECT_EQ(r.m_nClientLimit, 2);
        EXPECT_EQ(r.m_nMountLimit, 1);
        EXPECT_EQ(r.m_nExpireDate, 20251231);
    }
    // On the expiry date itself the account already counts as expired (-2).
    EXPECT_EQ(Load(20251231)->CheckAccount("station-01", enciphered), -2);

    ASSERT_EQ(Tool({"list"}), 0);
    EXPECT_TRUE(std::regex_search(m_out, std::regex("\n00002 +rover +pw-12345 +0 +0 +0 active +two words\n")))
        << m_out;
}

TEST_F(AccountToolTest, AppendsNeverGlueToAHandEditedLastLine) {
    // Both files end without CR LF, like a file edited by hand.
    std::ofstream(m_dir / "lic.dat", std::ios::binary) << "00007 hand handkey 0 0 0 0 edited OK";
    std::ofstream(m_dir / "licdisablelist.dat", std::ios::binary) << "oldkey";
    ASSERT_EQ(Tool({"add", "next", "--key", "nextkey"}), 0) << m_err;
    // The old line is 36 characters. 36 plus CR LF plus "00" makes 40, so the new line starts on a
    // line of its own.
    EXPECT_EQ(Lic().substr(0, 40), "00007 hand handkey 0 0 0 0 edited OK\r\n00");
    EXPECT_NE(m_out.find("index 00008\n"), std::string::npos) << "the next index follows the highest";
    ASSERT_EQ(Tool({"disable", "handkey"}), 0) << m_err;
    EXPECT_EQ(ReadAll(m_dir / "licdisablelist.dat"), "oldkey\r\nhandkey\r\n");

    auto store = Load();
    // -3 means the key is on the disable list.
    EXPECT_EQ(store->CheckAccount("hand", "handkey"), -3);
    EXPECT_EQ(store->CheckAccount("next", "nextkey"), 0);
}

TEST_F(AccountToolTest, RefusesInputThatWouldBreakTheFileAndDuplicateKeys) {
    ASSERT_EQ(Tool({"add", "first", "--key", "samekey"}), 0);
    const std::string before = Lic();
    // Exit code 1 marks a conflict with existing data and 2 marks bad arguments. In every case,
    // lic.dat must stay byte for byte as it was and the disable list must stay empty.
    struct Case {
        std::vector<std::string> args;
        int code;
    } cases[] = {
        {{"add", "second", "--key", "samekey"}, 1}, // duplicate key
        {{"add", "x", "--key", "VOLTHERN"}, 1},     // the relay account's key
        {{"add", "a b"}, 2},
        {{"add", "a\tb"}, 2},
        {{"add", "a\rb"}, 2},
        {{"add", "a\nb"}, 2},
        {{"add", "seventeen-chars-x"}, 2},
        {{"add", "ok", "--key", "a b"}, 2},
        {{"add", "ok", "--key", "a\tb"}, 2},
        {{"add", "ok", "--key", "a\r\n"}, 2},
        {{"add", "ok", "--key", "ninechars"}, 2},
        {{"add", "ok", "--key", ""}, 2},
        {{"add", "ok", "--desc", "two\nlines"}, 2},
        {{"add", "ok", "--desc", "escape \x1b[2J"}, 2},
        {{"add", "ok", "--desc", "bell\a"}, 2},
        {{"add", "ok", "--desc", "del\x7f"}, 2},
        {{"add", "ok", "--clients", "10000"}, 2},
        {{"add", "ok", "--clients", "-1"}, 2},
        {{"add", "ok", "--mounts", "101"}, 2},
        {{"add", "ok", "--expires", "2025123"}, 2},
        {{"add", "ok", "--expires", "2025123x"}, 2},
        {{"add", "ok", "--key", "k", "--plain"}, 2},
        {{"add"}, 2},
        {{"list", "--key", "k"}, 2},
        {{"remove", "x"}, 2},
        {{"disable", "nosuchkey"}, 1},
        {{"disable", "samekey\r\n"}, 1},
        {{"disable", std::string(60 * 1024, 'k')}, 1},
        {{"disable", "--user", "nobody"}, 1},
    };
    for (const Case& c : cases) {
        // Prints the failing case's arguments with any failure inside this loop.
        SCOPED_TRACE(::testing::PrintToString(c.args));
        EXPECT_EQ(Tool(c.args), c.code) << m_err;
        EXPECT_EQ(Lic(), before);
        EXPECT_EQ(ReadAll(m_dir / "licdisablelist.dat"), "");
    }
    // The limits themselves are accepted: 9999 clients and 100 mounts, where 10000 and 101 were
    // refused above.
    EXPECT_EQ(Tool({"add", "limits", "--clients", "9999", "--mounts", "100"}), 0) << m_err;
}

TEST_F(AccountToolTest, DisableByUserAndAgain) {
    ASSERT_EQ(Tool({"add", "fleet", "--key", "k1"}), 0);
    ASSERT_EQ(Tool({"add", "fleet", "--key", "k2"}), 0);
    ASSERT_EQ(Tool({"add", "solo", "--key", "k3"}), 0);
    // "FLEET" matches the lower-case name and disables both of its keys, in file order.
    ASSERT_EQ(Tool({"disable", "--user", "FLEET"}), 0) << m_err;
    EXPECT_EQ(ReadAll(m_dir / "licdisablelist.dat"), "k1\r\nk2\r\n");
    ASSERT_EQ(Tool({"disable", "k1", "k3"}), 0) << m_err;
    // A key that is already disabled is reported and not written a second time.
    EXPECT_EQ(m_out, "k1 already disabled\nk3 disabled\n");
    EXPECT_EQ(ReadAll(m_dir / "licdisablelist.dat"), "k1\r\nk2\r\nk3\r\n");
    EXPECT_EQ(fs::status(m_dir / "licdisablelist.dat").permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    ASSERT_EQ(Tool({"list"}), 0);
    // Four lines for three accounts, and none of the three is shown as active.
    EXPECT_EQ(std::count(m_out.begin(), m_out.end(), '\n'), 4);
    EXPECT_EQ(m_out.find("active"), std::string::npos) << m_out;
}

} // namespace
