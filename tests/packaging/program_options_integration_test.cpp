// The command lines of the installed programs: --help and --version answer on standard output
// with exit code 0, a wrong option prints the usage on standard error and exits 2, and drel's
// historical service command forms still reach the service commands.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "corvane_version.h"

namespace fs = std::filesystem;

namespace {

struct Result {
    int code = -1;
    std::string out, err;
};

std::string ReadAll(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Runs BINARY_DIR/program with fixed arguments, standard input closed.
Result RunProgram(const std::string& program, const std::string& args) {
    char dir[] = "/tmp/corvane-options-XXXXXX";
    EXPECT_NE(mkdtemp(dir), nullptr);
    const fs::path out = fs::path(dir) / "out", err = fs::path(dir) / "err";
    const std::string cmd = std::string(CORVANE_BINARY_DIR) + "/" + program + " " + args + " </dev/null >" +
                            out.string() + " 2>" + err.string();
    const int status = std::system(cmd.c_str());
    Result r;
    r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    r.out = ReadAll(out);
    r.err = ReadAll(err);
    fs::remove_all(dir);
    return r;
}

struct Program {
    const char* path;
    const char* name;
};
const Program kPrograms[] = {
    {"collector/drel", "drel"},
    {"cleaner/dunmarr", "dunmarr"},
    {"caster/accounttool/corvane-account", "corvane-account"},
    {"caster/app/CorvaneNtripCaster", "CorvaneNtripCaster"},
};

TEST(ProgramOptions, HelpVersionAndWrongOptions) {
    for (const Program& p : kPrograms) {
        SCOPED_TRACE(p.name);
        const std::string usage = std::string("usage: ") + p.name;
        for (const char* help : {"--help", "-h"}) {
            Result r = RunProgram(p.path, help);
            EXPECT_EQ(r.code, 0);
            EXPECT_EQ(r.out.rfind(usage, 0), 0u) << r.out;
            EXPECT_EQ(r.err, "");
        }
        for (const char* version : {"--version", "-V"}) {
            Result r = RunProgram(p.path, version);
            EXPECT_EQ(r.code, 0);
            EXPECT_EQ(r.out, std::string(p.name) + " (Corvane) " CORVANE_VERSION "\n");
        }
        for (const char* wrong : {"--no-such-option", "-q", "--home"}) {
            SCOPED_TRACE(wrong);
            Result r = RunProgram(p.path, wrong);
            EXPECT_EQ(r.code, 2);
            EXPECT_EQ(r.out, "");
            EXPECT_NE(r.err.find(usage), std::string::npos) << r.err;
        }
    }
}

// On a machine where systemd does not run, every form of a service command gets the command's
// own answer, not a console run and not a usage error. (Where systemd runs these would change
// the machine's services, so they are not run there.)
TEST(ProgramOptions, DrelServiceCommandsKeepTheirHistoricalForms) {
    if (access("/run/systemd/system", F_OK) == 0) GTEST_SKIP() << "systemd runs here";
    struct Case {
        const char* args;
        const char* command;
    } cases[] = {
        {"-install", "install"},  {"-INSTALL", "install"},         {"/Install", "install"},
        {"--install", "install"}, {"-remove", "remove"},           {"/REMOVE", "remove"},
        {"-Start", "start"},      {"--home /tmp /start", "start"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args);
        Result r = RunProgram("collector/drel", c.args);
        EXPECT_EQ(r.code, 1);
        EXPECT_NE(r.out.find(std::string("\"") + c.command + "\" is not available"), std::string::npos)
            << r.out;
    }
    Result twice = RunProgram("collector/drel", "-install -start");
    EXPECT_EQ(twice.code, 2);
}

} // namespace
