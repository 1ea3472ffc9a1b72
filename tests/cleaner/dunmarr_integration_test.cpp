// The real dunmarr program: its exit codes, usage text and one run over a temporary tree. Its log
// lines go to the log sink that plays the collector.
#include "tests/support/LogSink.h"

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "corvane_version.h"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Each test gets a new temporary home directory holding an mlog.conf from the log sink, so the
// program's log lines reach the sink. TearDown removes the whole directory.
class DunmarrTest : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/corvane-dunmarr-XXXXXX";
        // mkdtemp writes the new name into tmpl in place. If it fails, the ASSERT ends SetUp
        // before m_dir is set.
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        m_dir = tmpl;
        ASSERT_TRUE(m_sink.Ok());
        // The temporary ofstream is flushed and closed at the end of this statement, before any
        // Run reads the file.
        std::ofstream(m_dir / "mlog.conf") << m_sink.Conf();
    }
    void TearDown() override { fs::remove_all(m_dir); }

    // Runs dunmarr with args; returns its exit code, its standard output in *out.
    int Run(const std::string& args, std::string* out) {
        fs::path outFile = m_dir / "stdout.txt";
        // stdout and stderr both go to one file, so usage and error text also end up in *out. args
        // are passed to the shell unquoted.
        std::string cmd = std::string(CORVANE_BINARY_DIR) + "/cleaner/dunmarr --home " + m_dir.string() +
                          " " + args + " > " + outFile.string() + " 2>&1";
        int status = std::system(cmd.c_str());
        std::ifstream in(outFile);
        std::stringstream ss;
        ss << in.rdbuf();
        *out = ss.str();
        // A run that did not exit normally, for example one ended by a signal, gives -1, which
        // matches no expected code.
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    // Sets the modification time to the given number of seconds before now. With the 3600 s rule
    // below, an age of 7200 s is well past the limit.
    static void Age(const fs::path& p, int seconds) {
        fs::last_write_time(p, fs::file_time_type::clock::now() - std::chrono::seconds(seconds));
    }

    fs::path m_dir;
    corvanetest::CLogSink m_sink;
};

TEST_F(DunmarrTest, DeletesExpiredFilesOfTheConfiguredTreeOnly) {
    fs::path tree = m_dir / "tree";
    fs::create_directories(tree / "sub" / "deeper");
    for (const char* name : {"old.log", "sub/old.log", "sub/deeper/old.log", "new.log"})
        std::ofstream(tree / name) << "x";
    Age(tree / "old.log", 7200);
    Age(tree / "sub/old.log", 7200);
    Age(tree / "sub/deeper/old.log", 7200);
    // The directory is aged as well, so the test shows that an expired directory is still kept.
    Age(tree / "sub/deeper", 7200);
    fs::path outside = m_dir / "outside.log";
    std::ofstream(outside) << "x";
    Age(outside, 7200);
    // The rule line is the tree path, a tab, then a ttl of 3600. The outside file is just as old
    // but lies outside the tree, so it must stay.
    std::ofstream(m_dir / "garbage.conf") << tree.string() << "\t3600\n";

    std::string out;
    EXPECT_EQ(Run("-l 100", &out), 0) << out;
    EXPECT_FALSE(fs::exists(tree / "old.log"));
    EXPECT_FALSE(fs::exists(tree / "sub/old.log"));
    EXPECT_FALSE(fs::exists(tree / "sub/deeper/old.log"));
    EXPECT_TRUE(fs::exists(tree / "new.log"));
    EXPECT_TRUE(fs::is_directory(tree / "sub/deeper")) << "directories are never deleted";
    EXPECT_TRUE(fs::exists(outside));
}

TEST_F(DunmarrTest, ExitCodesAndUsage) {
    struct Case {
        const char* args;
        int code;
        bool usage;
    } cases[] = {
        {"", 255, false}, // no garbage.conf in the home directory
        {"-f /nonexistent/garbage.conf", 255, false},
        {"-x", 2, true},      // unknown option
        {"--bogus", 2, true}, // unknown long option
        {"-f", 2, true},      // option without its value
        {"extra", 2, true},   // operand
        {"--help", 0, true},
    };
    std::string out;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args);
        EXPECT_EQ(Run(c.args, &out), c.code);
        // The usage line must appear exactly when c.usage is set: for bad arguments and --help,
        // but not for a missing config file.
        EXPECT_EQ(out.find("usage: dunmarr [-f filename] [-l loglevel]\n") != std::string::npos, c.usage)
            << out;
    }
    // An empty config gives no rules, and the run still exits 0. A missing config exits 255.
    std::ofstream(m_dir / "empty.conf") << "";
    EXPECT_EQ(Run("-f " + (m_dir / "empty.conf").string(), &out), 0) << out;
    EXPECT_EQ(Run("--version", &out), 0);
    // --version must print exactly one line and nothing else.
    EXPECT_EQ(out, "dunmarr (Corvane) " CORVANE_VERSION "\n");
}

} // namespace
