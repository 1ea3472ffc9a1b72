// A new connection's bytes through the running engine and NTRIP service: a balancer's header,
// request collection, classification, uploads of both versions (chunked or not) and the stream
// after their reply, client requests, browser pages, and data on unclassified connections. The
// input fills a request template with valid credentials, so the fuzzer reaches past the login.
//
// Input layout: byte 0 picks the template; the rest is split at the first 0xFF 0x00 into the
// template's two parts (a path or mountpoint, then further headers and the body).
#include "caster/accounts/AccountKey.h"
#include "caster/engine/CCasterServer.h"
#include "caster/ntrip/CNtripService.h"
#include "caster/ntrip/MainWindow.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>

namespace {

constexpr const char* kBalancer = "127.0.0.2";

class Window : public IMainWindow {
public:
    void PostNotify(unsigned, int64_t, std::optional<std::string>) override {}
    void ConnectionDeleted(_PER_SOCKET_CONTEXT*) override {}
    _PER_SOCKET_CONTEXT* SelectedConnection() const override { return nullptr; }
    bool LogConsoleOn() const override { return false; }
    bool DetailOn() const override { return true; } // the debug dump of every receive too
    bool OpenSourceTableOn() const override { return true; }
};

// One caster for the whole run, on a port of the kernel's choice; it lives until the process ends.
struct Caster {
    Caster() {
        // Bad requests keep their sockets until the idle rule: room for a long run's worth.
        rlimit rl{};
        if (getrlimit(RLIMIT_NOFILE, &rl) == 0) {
            rl.rlim_cur = rl.rlim_max;
            setrlimit(RLIMIT_NOFILE, &rl);
        }
        char tmpl[] = "/tmp/corvane-fuzz-XXXXXX";
        if (!mkdtemp(tmpl)) abort();
        home = tmpl;
        std::ofstream(home + "/lic.dat") << "00001 alice ALICEKEY x 0 0 0 a\r\n";
        std::ofstream(home + "/caster.ini") << "[NETWORK]\r\nPROXYFROM=" << kBalancer << "\r\n";
        service.SetHomeDir(home);
        service.SetWorkDir(home);
        service.Attach(server, &window);
        server.m_nPort = 0;
        server.m_strBindAddress = "127.0.0.1";
        server.m_nWorkerCount = 2;
        if (!server.Start()) abort();
        port = server.BoundPort();
    }
    std::string home;
    Window window;
    CCasterServer server{&window};
    CNtripService service;
    int port = 0;
};

std::string Request(uint8_t pick, std::string_view a, std::string_view b) {
    const std::string basic = "Authorization: Basic " + Base64Encode("alice:ALICEKEY") + "\r\n";
    const std::string first(a), rest(b);
    switch (pick % 7) {
    case 0: // anything at all
        return first + rest;
    case 1:
        return "SOURCE alice@ALICEKEY /" + first + "\r\nSource-Agent: NTRIP fuzz\r\n\r\n" + rest;
    case 2:
        return "POST /" + first + " HTTP/1.1\r\nNtrip-Version: Ntrip/2.0\r\n" + basic +
               "Transfer-Encoding: chunked\r\n\r\n" + rest;
    case 3:
        return "GET /" + first + " HTTP/1.0\r\nUser-Agent: NTRIP fuzz\r\n" + basic + "\r\n" + rest;
    case 4:
        return "GET /" + first + " HTTP/1.1\r\nUser-Agent: NTRIP fuzz\r\nNtrip-Version: Ntrip/2.0\r\n" + basic + rest;
    case 5:
        return "GET /Ntrip.html?" + first + " HTTP/1.1\r\nUser-Agent: Mozilla/5.0\r\n" + rest;
    default: // from the trusted balancer: its header, then the request
        return "PROXY " + first + "\r\n" + rest;
    }
}

int Connect(int port, const char* from) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, from, &a.sin_addr);
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
        close(fd);
        return -1;
    }
    a.sin_port = htons(uint16_t(port));
    inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Caster* caster = new Caster;
    if (size < 1 || size > 16384) return 0;
    const uint8_t pick = data[0];
    const std::string_view input(reinterpret_cast<const char*>(data + 1), size - 1);
    const size_t split = input.find(std::string_view("\xFF\x00", 2));
    const std::string_view a = input.substr(0, split);
    const std::string_view b = split == std::string_view::npos ? std::string_view() : input.substr(split + 2);
    const std::string request = Request(pick, a, b);

    int fd = Connect(caster->port, pick % 7 == 6 ? kBalancer : "127.0.0.1");
    if (fd < 0) return 0;
    // Everything goes out, then the end of the stream; the caster answers and mostly closes
    // (a bad request is left open for the idle rule: the wait ends once the caster falls
    // silent). Its replies are read meanwhile, so neither side's buffers can stall the other.
    size_t sent = 0;
    bool ended = false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    char buf[65536];
    while (std::chrono::steady_clock::now() < deadline) {
        if (sent == request.size() && !ended) {
            shutdown(fd, SHUT_WR);
            ended = true;
        }
        pollfd p{fd, short(POLLIN | (ended ? 0 : POLLOUT)), 0};
        const int ready = poll(&p, 1, 100);
        if (ready == 0 && ended) break; // silent after the end of the request
        if (ready <= 0) continue;
        if (p.revents & POLLOUT) {
            ssize_t n = send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n > 0) sent += size_t(n);
            if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) sent = request.size(); // closed on us
        }
        if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
            ssize_t n = recv(fd, buf, sizeof(buf), MSG_DONTWAIT);
            if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) break;
        }
    }
    close(fd);
    return 0;
}
