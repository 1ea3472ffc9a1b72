// The ports a caster started with "--port 0" (and "--console-port 0") bound, as it publishes
// them in the file "ports" of its home: "ntrip=N" and "console=M", one a line. Tests read the
// port from there instead of choosing one that another process could take first.
#ifndef CORVANE_TESTS_SUPPORT_CASTERPORTS_H
#define CORVANE_TESTS_SUPPORT_CASTERPORTS_H

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

namespace corvanetest {

// The port called name ("ntrip", "console") in the home's ports file; 0 while it is missing.
inline int ReportedPort(const std::string& home, const std::string& name = "ntrip") {
    std::ifstream in(home + "/ports");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(name + "=", 0) == 0) return std::atoi(line.c_str() + name.size() + 1);
    return 0;
}

// A port the kernel chose, held for a peer that must listen on a known number (a caster
// restarted on its port, a program that takes no socket): the socket stays bound, so neither an
// outgoing connection nor another bind takes the port, yet a listener that sets SO_REUSEADDR (the
// caster does) binds it too, since this one never listens. Connections to it are refused until
// such a listener runs. The hold is on the wildcard address of both families (the caster listens
// there): held on 127.0.0.1 alone, a client elsewhere that binds 127.0.0.N to port 0 before it
// connects may get the same number, and the caster's wildcard bind then fails.
class CPortReservation {
public:
    CPortReservation() {
        int one = 1;
        m_fd = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (m_fd >= 0) {
            int off = 0;
            setsockopt(m_fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof(off));
            setsockopt(m_fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
            sockaddr_in6 a{};
            a.sin6_family = AF_INET6;
            a.sin6_addr = in6addr_any;
            socklen_t len = sizeof(a);
            if (bind(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0 &&
                getsockname(m_fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
                m_nPort = ntohs(a.sin6_port);
                return;
            }
            close(m_fd);
        }
        // No IPv6 here: the IPv4 wildcard.
        m_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        setsockopt(m_fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_ANY);
        socklen_t len = sizeof(a);
        if (bind(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0 &&
            getsockname(m_fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
            m_nPort = ntohs(a.sin_port);
    }
    ~CPortReservation() {
        if (m_fd >= 0) close(m_fd);
    }
    CPortReservation(const CPortReservation&) = delete;
    CPortReservation& operator=(const CPortReservation&) = delete;
    // The port held; 0 when none could be bound.
    int Port() const { return m_nPort; }

private:
    int m_fd = -1;
    int m_nPort = 0;
};

} // namespace corvanetest

#endif
