// Rules, options and the walk of the cleaner, in-process with a chosen "now".
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "cleaner/garbage.h"
#include "logging/runtime/ntrt.h"

using namespace corvane::cleaner;
namespace fs = std::filesystem;

namespace {

// The name ends at the first blank, and any run of spaces and tabs separates it from the ttl. A
// trailing CR is dropped. The ttl takes only its leading digits ("12abc" gives 12). Letters or a
// minus sign give 0, and values too large stop at INT32_MAX. A line without a second field gives
// no rule.
TEST(GarbageRules, LinesGiveRulesAsWritten) {
    struct Case {
        const char* line;
        bool rule;
        const char* name;
        int32_t ttl;
    } cases[] = {
        {"/data/count 2592000\n", true, "/data/count", 2592000},
        {"/data/count\t \t86400\r\n", true, "/data/count", 86400},
        {"/data/count letters\n", true, "/data/count", 0},
        {"/data/count 12abc\n", true, "/data/count", 12},
        {" 100\n", true, "", 100},                                        // empty name
        {"#comment 5\n", true, "#comment", 5},                            // no comment syntax
        {"/data/count 99999999999999\n", true, "/data/count", INT32_MAX}, // saturates, never wraps
        {"/data/count -5\n", true, "/data/count", 0},
        {"/only/a/name\n", false, "", 0},
        {"\n", false, "", 0},
        {"", false, "", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        std::string name;
        // ttl starts at -1, so a case that expects 0 proves the parser wrote it.
        int32_t ttl = -1;
        ASSERT_EQ(parse_rule_line(c.line, name, ttl), c.rule);
        if (!c.rule) continue;
        EXPECT_EQ(name, c.name);
        EXPECT_EQ(ttl, c.ttl);
    }
}

// Later options replace earlier ones: the last -f and the last -l win. Values may be attached, as
// in -l5, -fc.conf or --home=/h2. A missing value, an unknown option, an operand or a 1024-byte
// path gives Wrong. --help gives Help even after other options.
TEST(GarbageRules, CommandLine) {
    struct Case {
        std::vector<std::string> args;
        Parsed parsed;
        std::string conf;
        bool level_set;
        int level;
        // This is the home expected when no --home is given.
        std::string home = "/var/lib/corvane";
    } cases[] = {
        {{}, Parsed::Run, "", false, 0},
        {{"-f", "/x.conf"}, Parsed::Run, "/x.conf", false, 0},
        {{"-l", "100", "-f", "a", "-f", "b", "-l", "7x"}, Parsed::Run, "b", true, 7},
        {{"-l", "abc"}, Parsed::Run, "", true, 0},
        {{"-l", "99999999999"}, Parsed::Run, "", true, INT32_MAX},
        {{"-l5", "--home", "/h", "-fc.conf"}, Parsed::Run, "c.conf", true, 5, "/h"},
        {{"--home=/h2"}, Parsed::Run, "", false, 0, "/h2"},
        {{"-f"}, Parsed::Wrong, "", false, 0},
        {{"-l"}, Parsed::Wrong, "", false, 0},
        {{"--home"}, Parsed::Wrong, "", false, 0},
        {{"-F", "x"}, Parsed::Wrong, "", false, 0},
        {{"-x", "y"}, Parsed::Wrong, "", false, 0},
        {{"--bogus"}, Parsed::Wrong, "", false, 0},
        {{"extra"}, Parsed::Wrong, "", false, 0},
        {{"-f", std::string(1024, 'a')}, Parsed::Wrong, "", false, 0},
        {{"-f", "x", "--help"}, Parsed::Help, "", false, 0},
        {{"-V"}, Parsed::Version, "", false, 0},
    };
    for (const Case& c : cases) {
        std::vector<std::string> words{"dunmarr"};
        words.insert(words.end(), c.args.begin(), c.args.end());
        std::vector<char*> argv;
        for (std::string& w : words)
            argv.push_back(w.data());
        // argv ends with a null pointer like main's argv, and the count passed excludes it.
        argv.push_back(nullptr);
        Options o;
        ASSERT_EQ(parse_options(int(argv.size()) - 1, argv.data(), o), c.parsed)
            << ::testing::PrintToString(c.args);
        // Only a Run result fills Options, so only Run cases compare fields.
        if (c.parsed != Parsed::Run) continue;
        EXPECT_EQ(o.conf, c.conf);
        EXPECT_EQ(o.level_set, c.level_set);
        EXPECT_EQ(o.level, c.level);
        EXPECT_EQ(o.home, c.home);
    }
}

// A file expires only when mtime + ttl < now: 1000 + 100 == 1100 is kept, and 999 + 100 = 1099 is
// deleted. In 32 bits, 0xFFFFFFFF + INT32_MAX would wrap below now and delete the file.
TEST(GarbageRules, ExpiryNeverOverflows) {
    EXPECT_FALSE(is_expired(1000, 100, 1100)); // equal: kept
    EXPECT_TRUE(is_expired(999, 100, 1100));   // one second older: deleted
    EXPECT_TRUE(is_expired(1099, 0, 1100));
    EXPECT_FALSE(is_expired(1100, 0, 1100));
    EXPECT_FALSE(is_expired(0xFFFFFFFFll, INT32_MAX, 0xFFFFFFFFll)); // no 32-bit wrap
    EXPECT_FALSE(is_expired(1, INT32_MAX, 1800000000));
}

// Each test gets a new root directory. file() creates a file under it, creating parent directories
// as needed, with a chosen modification time.
class CheckDirTest : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/corvane-clean-XXXXXX";
        root = mkdtemp(pattern);
        // Nothing below reaches a collector: every line is filtered out.
        mlog_init(3, &g_log, 1);
        mlog_set_loglevel(&g_log, 0);
    }
    void TearDown() override { fs::remove_all(root); }
    fs::path file(const std::string& rel, int64_t mtime) {
        fs::path p = root / rel;
        fs::create_directories(p.parent_path());
        std::ofstream(p) << "x";
        // times[0] is the access time and times[1] the modification time. Both are set to mtime in
        // whole seconds.
        timespec times[2] = {{static_cast<time_t>(mtime), 0}, {static_cast<time_t>(mtime), 0}};
        EXPECT_EQ(utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
        return p;
    }
    fs::path root;
};

// A fixed "now" is passed to check_dir, so file ages are exact and do not depend on the wall
// clock.
constexpr int64_t kNow = 1700000000;

TEST_F(CheckDirTest, DeletesExpiredFilesInNestedDirectoriesAndKeepsTheDirectories) {
    fs::path keep = file("keep", kNow - 100);        // mtime + ttl == now
    fs::path old = file("old", kNow - 101);          // one second older
    fs::path deep = file("a/b/c/deep", kNow - 5000); // nested
    fs::path young = file("a/young", kNow);
    EXPECT_EQ(check_dir(root.c_str(), 100, kNow), 0);
    EXPECT_TRUE(fs::exists(keep));
    EXPECT_FALSE(fs::exists(old));
    EXPECT_FALSE(fs::exists(deep));
    EXPECT_TRUE(fs::exists(young));
    // Directories are never removed, even when every file inside them has been deleted.
    EXPECT_TRUE(fs::is_directory(root / "a/b/c")); // emptied, still there
}

// A ttl of INT32_MAX keeps a one-second-old file. With ttl 0, anything older than now goes: kNow -
// 1 + 0 < kNow. A file stamped exactly kNow stays.
TEST_F(CheckDirTest, TtlZeroAndHugeTtl) {
    fs::path before = file("before", kNow - 1);
    fs::path at = file("at", kNow);
    EXPECT_EQ(check_dir(root.c_str(), INT32_MAX, kNow), 0);
    EXPECT_TRUE(fs::exists(before));
    EXPECT_EQ(check_dir(root.c_str(), 0, kNow), 0);
    EXPECT_FALSE(fs::exists(before));
    EXPECT_TRUE(fs::exists(at));
}

// The target is 5000 s old against a ttl of 10, so it would be deleted if either link were
// followed. Both links themselves also stay.
TEST_F(CheckDirTest, LinksAreNotFollowedOutOfTheTree) {
    fs::path outside = root / "outside";
    fs::path tree = root / "tree";
    fs::path target = file("outside/victim", kNow - 5000);
    fs::create_directories(tree);
    fs::create_directory_symlink(outside, tree / "dirlink");
    fs::create_symlink(target, tree / "filelink");
    EXPECT_EQ(check_dir(tree.c_str(), 10, kNow), 0);
    EXPECT_TRUE(fs::exists(target));
    EXPECT_TRUE(fs::is_symlink(tree / "dirlink"));
    EXPECT_TRUE(fs::is_symlink(tree / "filelink"));
}

TEST_F(CheckDirTest, MissingDirectoryAndUnreadableSubdirectory) {
    // A directory that cannot be opened at the start makes check_dir return -1.
    EXPECT_EQ(check_dir((root / "missing").c_str(), 10, kNow), -1);
    EXPECT_EQ(check_dir("", 10, kNow), -1); // a rule with an empty name names no directory
    if (geteuid() == 0) GTEST_SKIP() << "root opens every directory";
    fs::create_directories(root / "locked");
    fs::permissions(root / "locked", fs::perms::none);
    file("zz-after", kNow - 5000);
    // A subdirectory that cannot be read does not fail the walk: it still returns 0.
    EXPECT_EQ(check_dir(root.c_str(), 10, kNow), 0);
    // Restored so that TearDown's remove_all can enter and delete the directory.
    fs::permissions(root / "locked", fs::perms::owner_all);
}

// read_conf appends to the global g_rules, so it is cleared before and after. "ignored" has no ttl
// field and gives no rule, "/three x" gives ttl 0, and a missing file gives -1.
TEST_F(CheckDirTest, ReadConfAddsRulesInFileOrder) {
    g_rules.clear();
    std::ofstream(root / "garbage.conf") << "/one 10\n/two\t20\nignored\n/three x\n";
    EXPECT_EQ(read_conf((root / "garbage.conf").c_str()), 0);
    ASSERT_EQ(g_rules.size(), 3u);
    EXPECT_EQ(g_rules[0].name, "/one");
    EXPECT_EQ(g_rules[1].ttl, 20);
    EXPECT_EQ(g_rules[2].ttl, 0);
    EXPECT_EQ(read_conf((root / "none.conf").c_str()), -1);
    g_rules.clear();
}

} // namespace
