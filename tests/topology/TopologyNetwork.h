// Hosts of a test network on this machine: one network namespace per host, each with one end of
// a veth pair whose other end sits on a bridge in a "switch" namespace of its own. The test's
// thread enters a host (CInHost) to start programs there: a child inherits the namespace of the
// thread that forks it, and sockets keep the namespace they were made in. Nothing is added to
// the machine's own namespace, so traffic between the hosts never leaves them.
//
// Names carry the test process's id; namespaces left behind by a test process that was killed
// are removed by the next one.
#ifndef CORVANE_TESTS_TOPOLOGY_TOPOLOGYNETWORK_H
#define CORVANE_TESTS_TOPOLOGY_TOPOLOGYNETWORK_H

#include "tests/support/CasterProcess.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace topologytest {

inline const std::string kIp = "/usr/sbin/ip";

// The calling thread in host ns's network namespace until the end of the scope.
class CInHost {
public:
    explicit CInHost(const std::string& ns) {
        m_nOld = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
        int fd = open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
        m_bOk = m_nOld >= 0 && fd >= 0 && setns(fd, CLONE_NEWNET) == 0;
        if (fd >= 0) close(fd);
    }
    ~CInHost() {
        if (m_nOld >= 0) {
            if (setns(m_nOld, CLONE_NEWNET) != 0) std::abort(); // the thread must never stay behind
            close(m_nOld);
        }
    }
    CInHost(const CInHost&) = delete;
    CInHost& operator=(const CInHost&) = delete;
    bool Ok() const { return m_bOk; }

private:
    int m_nOld = -1;
    bool m_bOk = false;
};

class CTestNetwork {
public:
    // hosts: short name -> the last byte of its address in kSubnet.
    explicit CTestNetwork(std::map<std::string, int> hosts) : m_hosts(std::move(hosts)) {
        m_strPrefix = "cvt" + std::to_string(getpid()) + "-";
    }
    ~CTestNetwork() {
        // Deleting a namespace destroys the veth ends in it, and with them their peers.
        for (auto it = m_arrMade.rbegin(); it != m_arrMade.rend(); ++it)
            Ip({"netns", "del", *it});
    }
    CTestNetwork(const CTestNetwork&) = delete;
    CTestNetwork& operator=(const CTestNetwork&) = delete;

    static constexpr const char* kSubnet = "10.231.0.";

    enum class Outcome { Built, NotAllowed, Failed };
    // Makes the namespaces, links and addresses. NotAllowed, with *why, where this machine does
    // not let the test (not root, no namespaces, no bridge or veth pair: the first of each is the
    // probe); Failed, with *why, for anything that goes wrong after that.
    Outcome Build(std::string* why) {
        RemoveStale();
        if (geteuid() != 0 || !corvanetest::Executable(kIp)) {
            *why = "the test network needs root and " + kIp + " (network namespaces and veth pairs)";
            return Outcome::NotAllowed;
        }
        const std::string sw = Ns("switch");
        if (!Make(sw, why) || !Run({"-n", sw, "link", "add", "br0", "type", "bridge"}, why) ||
            !Run({"-n", sw, "link", "set", "br0", "up"}, why))
            return Outcome::NotAllowed;
        bool probe = true;
        for (const auto& [host, last] : m_hosts) {
            const std::string ns = Ns(host);
            const std::string port = "v" + host;
            if (!Make(ns, why) ||
                !Run({"-n", sw, "link", "add", port, "type", "veth", "peer", "name", "eth0", "netns", ns}, why))
                return probe ? Outcome::NotAllowed : Outcome::Failed;
            probe = false;
            if (!Run({"-n", sw, "link", "set", port, "master", "br0", "up"}, why) ||
                !Run({"-n", ns, "addr", "add", Address(host) + "/24", "dev", "eth0"}, why) ||
                !Run({"-n", ns, "link", "set", "eth0", "up"}, why) || !Run({"-n", ns, "link", "set", "lo", "up"}, why))
                return Outcome::Failed;
        }
        return Outcome::Built;
    }
    // The namespace of a host.
    std::string Ns(const std::string& host) const { return m_strPrefix + host; }
    std::string Address(const std::string& host) const { return kSubnet + std::to_string(m_hosts.at(host)); }

private:
    bool Make(const std::string& ns, std::string* why) {
        if (!Run({"netns", "add", ns}, why)) return false;
        m_arrMade.push_back(ns);
        return true;
    }
    // Runs ip with args; false with its output in *why when it failed.
    bool Run(const std::vector<std::string>& args, std::string* why) {
        std::string out;
        if (Ip(args, &out) == 0) return true;
        *why = "ip";
        for (const std::string& a : args)
            *why += " " + a;
        *why += ": " + out;
        return false;
    }
    static int Ip(const std::vector<std::string>& args, std::string* output = nullptr) {
        std::vector<std::string> argv{kIp};
        argv.insert(argv.end(), args.begin(), args.end());
        char tmpl[] = "/tmp/corvane-ip-XXXXXX";
        int fd = mkstemp(tmpl);
        if (fd >= 0) close(fd);
        corvanetest::CChildProcess ip(argv, corvanetest::ChildSetup().Output(tmpl));
        const int code = ip.WaitExit(corvanetest::kStopMs);
        if (output) *output = corvanetest::FileText(tmpl);
        unlink(tmpl);
        return code;
    }
    // Namespaces of test processes that no longer run.
    static void RemoveStale() {
        std::error_code ec;
        for (const auto& entry : std::filesystem::directory_iterator("/run/netns", ec)) {
            const std::string name = entry.path().filename().string();
            const size_t dash = name.find('-');
            if (name.rfind("cvt", 0) != 0 || dash == std::string::npos || dash == 3) continue;
            const pid_t pid = std::atoi(name.substr(3, dash - 3).c_str());
            if (pid > 0 && kill(pid, 0) != 0 && errno == ESRCH) Ip({"netns", "del", name});
        }
    }

    std::map<std::string, int> m_hosts;
    std::string m_strPrefix;
    std::vector<std::string> m_arrMade;
};

} // namespace topologytest

#endif
