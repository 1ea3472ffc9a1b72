// The program's signals and standard error under a service manager: SIGHUP reads the accounts,
// the disable list and caster.ini again while connections stay, and under the journal every
// line on standard error carries its level prefix.
#include "tests/hostile/HostileHarness.h"

#include <sys/stat.h>

#include <sstream>
#include <vector>

namespace {

using hostile::CasterFixture;
using hostile::CLegitStream;
using hostile::CPeer;
using hostile::FileText;
using hostile::SourceV1;
using hostile::WaitUntil;

class ReloadSignalTest : public CasterFixture {};

// An account added to lic.dat logs in after SIGHUP, a key added to the disable list is refused,
// and the rover admitted before keeps receiving every byte.
TEST_F(ReloadSignalTest, SighupReadsAccountsAgainWhileARoverStreams) {
    ASSERT_NO_FATAL_FAILURE(StartCaster("", 0, "00002 carol CAROLKEY x 0 0 0 c\r\n"));
    CLegitStream stream(m_nPort, "MP");
    ASSERT_TRUE(stream.Begin());
    stream.Run();
    ASSERT_TRUE(stream.Flows()) << stream.Error();

    auto upload = [&](const std::string& user, const std::string& key, const std::string& mount) {
        CPeer peer(m_nPort);
        if (!peer.Send(SourceV1(user, key, mount))) return std::string("not sent");
        return peer.ReadLine(20000);
    };
    EXPECT_NE(upload("bob", "BOBKEY01", "BOB"), "ICY 200 OK") << "bob has no account yet";
    EXPECT_EQ(upload("carol", "CAROLKEY", "CAROL1"), "ICY 200 OK");

    std::ofstream(m_strHome + "/lic.dat", std::ios::app) << "00003 bob BOBKEY01 x 0 0 0 b\r\n";
    std::ofstream(m_strHome + "/licdisablelist.dat", std::ios::app) << "CAROLKEY\r\n";
    const std::string line = "SIGHUP: accounts, disable list and caster.ini read again.";
    ASSERT_EQ(kill(m_pid, SIGHUP), 0);
    ASSERT_TRUE(Logged(line)) << FileText(m_caster.Stderr());
    EXPECT_TRUE(WaitUntil([&] { return FileText(m_caster.Stderr()).find(line) != std::string::npos; },
                          20000));

    EXPECT_EQ(upload("bob", "BOBKEY01", "BOB"), "ICY 200 OK");
    EXPECT_NE(upload("carol", "CAROLKEY", "CAROL2"), "ICY 200 OK") << "carol's key is disabled now";
    EXPECT_TRUE(stream.Flows()) << stream.Error();
    stream.Stop();
    EXPECT_TRUE(Alive());
    EXPECT_EQ(m_log.Count(line), 1u);
}

// Standard error is the journal's stream when JOURNAL_STREAM names its device and inode; then
// every line starts with the level prefix (the usage text after a wrong option too), otherwise
// none does.
TEST(JournalStderrTest, LevelPrefixOnlyWhenStandardErrorIsTheJournal) {
    const std::string program = corvanetest::kCasterProgram;
    ASSERT_FALSE(program.empty()) << "CorvaneNtripCaster is not built";
    char tmpl[] = "/tmp/corvane-journal-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string home = tmpl;
    const std::string err = home + "/caster.err";
    const struct {
        const char* m_szOption;
        const char* m_szValue;
        const char* m_szFirstLine;
        size_t m_nLines;
    } cases[] = {
        {"--port", "70000", "CorvaneNtripCaster: bad port \"70000\"", 1},
        {"--bogus", nullptr, "CorvaneNtripCaster: bad option \"--bogus\"", 17},
    };
    for (const auto& c : cases) {
        for (bool journal : {true, false}) {
            pid_t pid = fork();
            if (pid == 0) {
                int fd = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
                struct stat st {};
                if (fd < 0 || fstat(fd, &st) != 0) _exit(126);
                // Not the journal: the variable names another stream than standard error.
                const unsigned long long ino = st.st_ino + (journal ? 0 : 1);
                setenv("JOURNAL_STREAM", (std::to_string(st.st_dev) + ":" + std::to_string(ino)).c_str(), 1);
                dup2(fd, 2);
                execl(program.c_str(), program.c_str(), "--home", home.c_str(), c.m_szOption, c.m_szValue,
                      (char*)nullptr);
                _exit(127);
            }
            ASSERT_GT(pid, 0);
            int status = 0;
            ASSERT_EQ(waitpid(pid, &status, 0), pid);
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 2) << status;
            std::istringstream text(FileText(err));
            std::vector<std::string> lines;
            for (std::string line; std::getline(text, line);)
                lines.push_back(line);
            ASSERT_EQ(lines.size(), c.m_nLines) << c.m_szOption << ": " << text.str();
            EXPECT_EQ(lines[0], (journal ? "<3>" : "") + std::string(c.m_szFirstLine));
            for (const std::string& line : lines)
                EXPECT_EQ(line.starts_with("<3>"), journal) << c.m_szOption << ": " << line;
        }
    }
    std::filesystem::remove_all(home);
}

} // namespace
