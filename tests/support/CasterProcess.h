// The programs under test as child processes: CChildProcess runs any program (the caster, drel,
// str2str, curl, a balancer), CCasterProcess runs the caster in a temporary home of its own with
// a log sink, on the ports it reports, and prints everything it wrote when the test failed.
//
// Every child is started with fork and exec from strings prepared before the fork (the test
// process has threads, so the child calls nothing that allocates), gets SIGKILL when the test
// process dies (a test killed at its time-out leaves no program behind on its ports), and is
// stopped with SIGTERM and a bounded wait, then SIGKILL.
#ifndef CORVANE_TESTS_SUPPORT_CASTERPROCESS_H
#define CORVANE_TESTS_SUPPORT_CASTERPROCESS_H

#include "tests/support/CasterPorts.h"
#include "tests/support/LogSink.h"
#include "tests/support/LoopbackPeer.h"
#include "tests/support/TestBackend.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <utility>
#include <vector>

extern char** environ;

namespace corvanetest {

// Bounds of the waits for a program: generous, since a busy machine may take seconds to
// schedule a process that just started or was asked to stop.
inline constexpr int kStartMs = 60000;
inline constexpr int kStopMs = 30000;

inline std::string FileText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void WriteText(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

inline std::string ReadData(const std::string& name) {
    return FileText(std::string(CORVANE_DATA_DIR) + "/" + name);
}

inline bool Executable(const std::string& path) {
    return access(path.c_str(), X_OK) == 0;
}

inline const std::string kCasterProgram = std::string(CORVANE_BINARY_DIR) + "/caster/app/CorvaneNtripCaster";
inline const std::string kDrelProgram = std::string(CORVANE_BINARY_DIR) + "/collector/drel";

// How a child process is started: ChildSetup().Cwd(dir).Output(file)...
struct ChildSetup {
    std::string m_strCwd;                      // empty: the test's own
    std::string m_strOutput;                   // stdout and stderr appended here; empty: /dev/null
    std::string m_strErrors;                   // stderr appended here instead (when not empty)
    bool m_bPipeStdin = false;                 // stdin a pipe (Write, CloseInput); else /dev/null
    long m_nNoFile = 0;                        // descriptor limit; 0: inherited
    std::vector<std::string> m_arrEnv;         // "NAME=value" added to (or replacing in) the environment
    std::vector<std::pair<int, int>> m_arrFds; // descriptors handed on: {ours, the child's number}

    ChildSetup& Cwd(const std::string& dir) {
        m_strCwd = dir;
        return *this;
    }
    ChildSetup& Output(const std::string& file) {
        m_strOutput = file;
        return *this;
    }
    ChildSetup& Errors(const std::string& file) {
        m_strErrors = file;
        return *this;
    }
    ChildSetup& PipeStdin() {
        m_bPipeStdin = true;
        return *this;
    }
    ChildSetup& NoFile(long limit) {
        m_nNoFile = limit;
        return *this;
    }
    ChildSetup& Env(const std::string& entry) {
        m_arrEnv.push_back(entry);
        return *this;
    }
    ChildSetup& HandOn(int ours, int theirs) {
        m_arrFds.emplace_back(ours, theirs);
        return *this;
    }
};

class CChildProcess {
public:
    CChildProcess(std::vector<std::string> argv, const ChildSetup& setup = {}) : m_argv(argv) {
        // Everything the child needs is built here: after the fork only system calls run.
        std::vector<char*> args;
        for (std::string& a : argv)
            args.push_back(a.data());
        args.push_back(nullptr);
        std::vector<std::string> env;
        for (char** e = environ; *e; ++e) {
            std::string entry = *e;
            bool replaced = false;
            for (const std::string& add : setup.m_arrEnv)
                replaced = replaced || entry.rfind(add.substr(0, add.find('=') + 1), 0) == 0;
            if (!replaced) env.push_back(entry);
        }
        env.insert(env.end(), setup.m_arrEnv.begin(), setup.m_arrEnv.end());
        std::vector<char*> envp;
        for (std::string& e : env)
            envp.push_back(e.data());
        envp.push_back(nullptr);
        const std::string output = setup.m_strOutput.empty() ? "/dev/null" : setup.m_strOutput;
        const std::string errors = setup.m_strErrors.empty() ? output : setup.m_strErrors;
        const char* cwd = setup.m_strCwd.empty() ? nullptr : setup.m_strCwd.c_str();
        const rlimit limit{rlim_t(setup.m_nNoFile), rlim_t(setup.m_nNoFile)};
        const pid_t parent = getpid();

        int pipeFds[2] = {-1, -1};
        if (setup.m_bPipeStdin && pipe2(pipeFds, O_CLOEXEC) != 0) return;
        m_pid = fork();
        if (m_pid == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (getppid() != parent) _exit(125);
            if (setup.m_nNoFile > 0 && setrlimit(RLIMIT_NOFILE, &limit) != 0) _exit(126);
            if (cwd && chdir(cwd) != 0) _exit(126);
            int out = open(output.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
            int err = open(errors.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
            int in = setup.m_bPipeStdin ? pipeFds[0] : open("/dev/null", O_RDONLY | O_CLOEXEC);
            if (out < 0 || err < 0 || in < 0) _exit(126);
            // Handed-on descriptors first, so that a number they take is set right again below.
            for (const auto& [ours, theirs] : setup.m_arrFds)
                if (ours == theirs ? fcntl(ours, F_SETFD, 0) < 0 : dup2(ours, theirs) < 0) _exit(126);
            if (dup2(in, 0) < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0) _exit(126);
            execve(args[0], args.data(), envp.data());
            _exit(127);
        }
        if (setup.m_bPipeStdin) {
            close(pipeFds[0]);
            m_nStdin = pipeFds[1];
            if (m_pid < 0) CloseInput();
        }
    }
    ~CChildProcess() { Stop(); }
    CChildProcess(const CChildProcess&) = delete;
    CChildProcess& operator=(const CChildProcess&) = delete;

    bool Started() const { return m_pid > 0 || m_bEnded; }
    pid_t Pid() const { return m_pid; }
    // Whether it still runs (reaps it once it ended).
    bool Running() {
        if (m_pid <= 0) return false;
        int status = 0;
        if (waitpid(m_pid, &status, WNOHANG) == m_pid) {
            m_pid = -1;
            m_nStatus = status;
            m_bEnded = true;
            return false;
        }
        return true;
    }
    // The wait status once it ended within ms by itself, else -1.
    int Wait(int ms = kStopMs) {
        WaitUntil([&] { return !Running(); }, ms);
        return m_bEnded ? m_nStatus : -1;
    }
    // The exit code once it exited within ms, else -1.
    int WaitExit(int ms = kStopMs) {
        int status = Wait(ms);
        return status != -1 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    // The raw wait status after it ended (-1 before).
    int Status() const { return m_bEnded ? m_nStatus : -1; }
    bool Write(const std::string& bytes) {
        size_t done = 0;
        while (m_nStdin >= 0 && done < bytes.size()) {
            ssize_t n = write(m_nStdin, bytes.data() + done, bytes.size() - done);
            if (n <= 0) return false;
            done += size_t(n);
        }
        return m_nStdin >= 0;
    }
    void CloseInput() {
        if (m_nStdin >= 0) close(m_nStdin);
        m_nStdin = -1;
    }
    // Sends sig and waits up to ms for the end, then SIGKILL; the wait status. KilledAfterStop
    // tells whether the signal was not enough.
    int Stop(int sig = SIGTERM, int ms = kStopMs) {
        CloseInput();
        if (Running()) {
            kill(m_pid, sig);
            if (Wait(ms) == -1) {
                m_bKilled = true;
                Kill();
            }
        }
        return Status();
    }
    void Kill() {
        if (m_pid <= 0) return;
        kill(m_pid, SIGKILL);
        int status = 0;
        waitpid(m_pid, &status, 0);
        m_pid = -1;
        m_nStatus = status;
        m_bEnded = true;
    }
    bool KilledAfterStop() const { return m_bKilled; }
    const std::vector<std::string>& Argv() const { return m_argv; }

private:
    std::vector<std::string> m_argv;
    pid_t m_pid = -1;
    int m_nStdin = -1;
    int m_nStatus = 0;
    bool m_bEnded = false;
    bool m_bKilled = false;
};

// The last bytes of a file for a failure report, with a note of what was left out.
inline std::string TailOf(const std::string& path, size_t limit = 32768) {
    std::string text = FileText(path);
    if (text.size() <= limit) return text;
    return "[... " + std::to_string(text.size() - limit) + " bytes before]\n" +
           text.substr(text.size() - limit);
}

// How a caster is started: CasterStart().Port(p).Console()...
struct CasterStart {
    int m_nPort = 0;                    // --port; -1: none (the kept port of the home)
    bool m_bConsole = false;            // --console-port 0 (the password must be set first)
    bool m_bWait = true;                // wait until it serves (else the test watches it end)
    long m_nNoFile = 0;                 // descriptor limit; 0: inherited
    int m_nMetricsPort = 0;             // --metrics-port (0: the kernel's choice); -1: none (caster.ini's)
    std::vector<std::string> m_arrArgs; // further arguments

    CasterStart& Port(int port) {
        m_nPort = port;
        return *this;
    }
    CasterStart& Console(bool on = true) {
        m_bConsole = on;
        return *this;
    }
    CasterStart& MetricsPort(int port) {
        m_nMetricsPort = port;
        return *this;
    }
    CasterStart& NoWait() {
        m_bWait = false;
        return *this;
    }
    CasterStart& NoFile(long limit) {
        m_nNoFile = limit;
        return *this;
    }
    CasterStart& Args(const std::vector<std::string>& args) {
        m_arrArgs.insert(m_arrArgs.end(), args.begin(), args.end());
        return *this;
    }
};

// The caster in a temporary folder: <root>/home is its home, also its working directory unless
// the test asks for a separate one (<root>/work). mlog.conf points at the caster's own log sink.
// Each start writes its standard output and error to <root>/run<N>.out and .err.
class CCasterProcess {
public:
    explicit CCasterProcess(const std::string& name = "caster", bool separateWorkDir = false)
        : m_strName(name) {
        std::string tmpl = "/tmp/corvane-" + name + "-XXXXXX";
        if (!mkdtemp(tmpl.data())) return;
        m_strRoot = tmpl;
        m_strHome = m_strRoot + "/home";
        m_strWork = separateWorkDir ? m_strRoot + "/work" : m_strHome;
        std::filesystem::create_directories(m_strHome);
        std::filesystem::create_directories(m_strWork);
        WriteText(m_strHome + "/mlog.conf", m_log.Conf());
    }
    ~CCasterProcess() {
        const bool failed = ::testing::Test::HasFailure();
        if (m_pProcess) m_pProcess->Stop();
        if (failed) PrintLogs();
        if (!m_strRoot.empty()) std::filesystem::remove_all(m_strRoot);
    }
    CCasterProcess(const CCasterProcess&) = delete;
    CCasterProcess& operator=(const CCasterProcess&) = delete;

    const std::string& Root() const { return m_strRoot; }
    const std::string& Home() const { return m_strHome; }
    const std::string& WorkDir() const { return m_strWork; }
    // Writes a file of the home (accounts, caster.ini, relaymnt.dat...).
    void WriteHome(const std::string& name, const std::string& text) const {
        WriteText(m_strHome + "/" + name, text);
    }
    void WriteWork(const std::string& name, const std::string& text) const {
        WriteText(m_strWork + "/" + name, text);
    }
    CLogSink& Log() { return m_log; }

    // Sets the operator console's password (--set-console-password, from standard input).
    ::testing::AssertionResult SetConsolePassword(const std::string& password) {
        CChildProcess set({kCasterProgram, "--home", m_strHome, "--set-console-password"},
                          ChildSetup().Cwd(m_strWork).Output(m_strRoot + "/password.out").PipeStdin());
        if (!set.Write(password + "\n")) return ::testing::AssertionFailure() << "the password was not taken";
        set.CloseInput();
        int code = set.WaitExit(kStartMs);
        if (code != 0)
            return ::testing::AssertionFailure() << "--set-console-password ended with " << code << ": "
                                                 << FileText(m_strRoot + "/password.out");
        return ::testing::AssertionSuccess();
    }

    // Starts the program. With m_bWait it waits until the ports file names the ports (both, with
    // the console) and the NTRIP port accepts a connection; a caster that ended or did not come
    // up is a failure naming its output. A previous run must have been stopped.
    ::testing::AssertionResult Start(const CasterStart& start = CasterStart()) {
        if (m_strRoot.empty()) return ::testing::AssertionFailure() << "no temporary folder";
        if (m_pProcess && m_pProcess->Running())
            return ::testing::AssertionFailure() << "the caster already runs";
        // A killed run leaves its report behind; only the new one counts.
        std::filesystem::remove(m_strHome + "/ports");
        m_nPort = m_nConsolePort = 0;
        ++m_nRuns;
        std::vector<std::string> argv{kCasterProgram, "--home", m_strHome};
        if (start.m_nPort >= 0) argv.insert(argv.end(), {"--port", std::to_string(start.m_nPort)});
        if (start.m_bConsole) argv.insert(argv.end(), {"--console-port", "0"});
        // The metrics endpoint's default port is a fixed one: a test caster takes one of the
        // kernel's choice unless the test wants caster.ini's.
        if (start.m_nMetricsPort >= 0)
            argv.insert(argv.end(), {"--metrics-port", std::to_string(start.m_nMetricsPort)});
        if (const std::string backend = TestBackendName(); !backend.empty())
            argv.insert(argv.end(), {"--backend", backend});
        argv.insert(argv.end(), start.m_arrArgs.begin(), start.m_arrArgs.end());
        m_pProcess = std::make_unique<CChildProcess>(argv, ChildSetup()
                                                               .Cwd(m_strWork)
                                                               .Output(Stdout(m_nRuns))
                                                               .Errors(Stderr(m_nRuns))
                                                               .NoFile(start.m_nNoFile));
        if (!m_pProcess->Started()) return ::testing::AssertionFailure() << "fork failed";
        if (!start.m_bWait) return ::testing::AssertionSuccess();
        WaitUntil(
            [&] {
                if (!m_pProcess->Running()) return true;
                m_nPort = ReportedPort(m_strHome, "ntrip");
                m_nConsolePort = start.m_bConsole ? ReportedPort(m_strHome, "console") : 0;
                return m_nPort > 0 && (!start.m_bConsole || m_nConsolePort > 0) && CPeer(m_nPort).Ok();
            },
            kStartMs);
        if (!m_pProcess->Running())
            return ::testing::AssertionFailure()
                   << "the caster ended (status " << m_pProcess->Status() << "):\n"
                   << TailOf(Stdout()) << TailOf(Stderr());
        if (m_nPort <= 0 || (start.m_bConsole && m_nConsolePort <= 0) || !CPeer(m_nPort).Ok())
            return ::testing::AssertionFailure()
                   << "the caster reported no serving port within " << kStartMs << " ms:\n"
                   << TailOf(Stdout()) << TailOf(Stderr());
        return ::testing::AssertionSuccess();
    }
    // SIGTERM (or sig) and a bounded wait; the wait status (-1 when nothing ran). A caster that
    // had to be killed fails the test.
    int Stop(int sig = SIGTERM) {
        if (!m_pProcess) return -1;
        int status = m_pProcess->Stop(sig);
        EXPECT_FALSE(m_pProcess->KilledAfterStop()) << "the caster did not stop within " << kStopMs << " ms";
        return status;
    }
    // SIGKILL at once (a crash as the machine sees it).
    int Kill() {
        if (!m_pProcess) return -1;
        m_pProcess->Kill();
        return m_pProcess->Status();
    }
    bool Running() { return m_pProcess && m_pProcess->Running(); }
    pid_t Pid() const { return m_pProcess ? m_pProcess->Pid() : -1; }
    CChildProcess* Process() { return m_pProcess.get(); }
    // The ports the running caster reported at its last start.
    int Port() const { return m_nPort; }
    int ConsolePort() const { return m_nConsolePort; }
    int MetricsPort() const { return ReportedPort(m_strHome, "metrics"); }

    // Standard output and error of run n (the last one by default).
    std::string Stdout(int run = 0) const {
        return m_strRoot + "/run" + std::to_string(run ? run : m_nRuns) + ".out";
    }
    std::string Stderr(int run = 0) const {
        return m_strRoot + "/run" + std::to_string(run ? run : m_nRuns) + ".err";
    }
    std::string Output() const { return FileText(Stdout()) + FileText(Stderr()); }

    // Everything the caster wrote: each run's standard output and error, what reached its log
    // sink, and the log files of its home (written when a real collector runs there).
    void PrintLogs() {
        std::string report = "==== " + m_strName + " (" + m_strRoot + ")\n";
        for (int run = 1; run <= m_nRuns; ++run)
            for (const std::string& file : {Stdout(run), Stderr(run)})
                report += "---- " + file + "\n" + TailOf(file);
        std::string logged = m_log.Text();
        if (logged.size() > 32768) logged = "[...]\n" + logged.substr(logged.size() - 32768);
        report += "---- log sink\n" + logged;
        std::error_code ec;
        for (const char* dir : {"/#log", "/var/log"})
            for (auto it = std::filesystem::recursive_directory_iterator(m_strHome + dir, ec);
                 !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
                if (it->is_regular_file())
                    report += "---- " + it->path().string() + "\n" + TailOf(it->path().string());
        report += "==== end of " + m_strName + "\n";
        std::fputs(report.c_str(), stderr);
    }

private:
    std::string m_strName;
    CLogSink m_log;
    std::string m_strRoot, m_strHome, m_strWork;
    int m_nRuns = 0;
    int m_nPort = 0;
    int m_nConsolePort = 0;
    std::unique_ptr<CChildProcess> m_pProcess;
};

} // namespace corvanetest

#endif
