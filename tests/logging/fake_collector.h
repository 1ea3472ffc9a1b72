// A small TCP listener on loopback that plays the log collector for the library's tests.
//
// Threads: the listener runs its own thread (run()); bytes(), peers(), accepted() and the
// flags are read by the test thread under `lock_`.
#ifndef CORVANE_TESTS_LOGGING_FAKE_COLLECTOR_H
#define CORVANE_TESTS_LOGGING_FAKE_COLLECTOR_H

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

class FakeCollector {
public:
    enum class Mode {
        Read,      // reads everything; closes a connection when its writer has finished
        Stall,     // accepts and never reads (small receive buffer)
        NeverClose // reads, but keeps a finished connection open until stop()
    };

    explicit FakeCollector(uint16_t port = 0, Mode mode = Mode::Read, const char* ip = "127.0.0.1",
                           int close_delay_ms = 0)
        : mode_(mode), close_delay_ms_(close_delay_ms) {
        listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int one = 1;
        setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        if (mode == Mode::Stall) {
            int small = 4096;
            setsockopt(listener_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        }
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        inet_pton(AF_INET, ip, &a.sin_addr);
        if (bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(listener_, 16) != 0) {
            close(listener_);
            listener_ = -1;
            return;
        }
        socklen_t len = sizeof a;
        getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] { run(); });
    }
    ~FakeCollector() { stop(); }

    bool ok() const { return listener_ >= 0; }
    uint16_t port() const { return port_; }

    void stop() {
        stopping_ = true;
        if (thread_.joinable()) thread_.join();
        for (Conn& c : conns_)
            if (c.fd >= 0) close(c.fd);
        conns_.clear();
        if (listener_ >= 0) close(listener_);
        listener_ = -1;
    }

    std::string bytes() {
        std::lock_guard<std::mutex> g(lock_);
        return bytes_;
    }
    size_t size() {
        std::lock_guard<std::mutex> g(lock_);
        return bytes_.size();
    }
    // How often text occurs in the bytes so far (without copying them).
    size_t count(const std::string& text) {
        std::lock_guard<std::mutex> g(lock_);
        size_t n = 0;
        for (size_t at = bytes_.find(text); at != std::string::npos; at = bytes_.find(text, at + 1))
            ++n;
        return n;
    }
    int accepted() {
        std::lock_guard<std::mutex> g(lock_);
        return int(peers_.size());
    }
    std::vector<std::string> peers() {
        std::lock_guard<std::mutex> g(lock_);
        return peers_;
    }
    // True once a connection reached its end and this side closed it.
    bool closed_one() const { return closed_one_; }

    bool wait_bytes(size_t n, int limit_ms = 10000) {
        for (int waited = 0; waited < limit_ms; waited += 5) {
            if (bytes().size() >= n) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return bytes().size() >= n;
    }

    // A loopback port on which nothing listens.
    static uint16_t closed_port() {
        int s = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
        socklen_t len = sizeof a;
        getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
        // The socket stays bound without listening until the test process ends: connections to
        // the port are refused, and no other program can start listening on it meanwhile (a
        // port closed again could be taken by a listener of a test running beside this one).
        return ntohs(a.sin_port);
    }

private:
    struct Conn {
        int fd;
        std::chrono::steady_clock::time_point eof; // when the writer finished; zero before
        bool finished;
    };

    void run() {
        while (!stopping_) {
            std::vector<pollfd> fds{{listener_, POLLIN, 0}};
            for (Conn& c : conns_)
                fds.push_back({c.fd, short(mode_ == Mode::Stall || c.finished ? 0 : POLLIN), 0});
            poll(fds.data(), fds.size(), 20);
            if (fds[0].revents & POLLIN) {
                sockaddr_in peer{};
                socklen_t len = sizeof peer;
                int fd = accept4(listener_, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
                if (fd >= 0) {
                    char ip[INET_ADDRSTRLEN];
                    inet_ntop(AF_INET, &peer.sin_addr, ip, sizeof ip);
                    std::lock_guard<std::mutex> g(lock_);
                    peers_.push_back(ip);
                    conns_.push_back({fd, {}, false});
                }
            }
            for (size_t i = 1; i < fds.size() && i <= conns_.size(); ++i) {
                Conn& c = conns_[i - 1];
                if (mode_ != Mode::Stall && !c.finished && (fds[i].revents & (POLLIN | POLLHUP | POLLERR))) {
                    char buffer[65536];
                    ssize_t n = recv(c.fd, buffer, sizeof buffer, 0);
                    if (n > 0) {
                        std::lock_guard<std::mutex> g(lock_);
                        bytes_.append(buffer, size_t(n));
                    } else {
                        c.finished = true;
                        c.eof = std::chrono::steady_clock::now();
                    }
                }
                if (c.finished && c.fd >= 0 && mode_ == Mode::Read &&
                    std::chrono::steady_clock::now() - c.eof >= std::chrono::milliseconds(close_delay_ms_)) {
                    closed_one_ = true;
                    close(c.fd);
                    c.fd = -1;
                }
            }
            std::erase_if(conns_, [](const Conn& c) { return c.fd < 0; });
        }
    }

    Mode mode_;
    int close_delay_ms_;
    int listener_ = -1;
    uint16_t port_ = 0;
    std::thread thread_;
    std::atomic<bool> stopping_{false};
    std::atomic<bool> closed_one_{false};
    std::vector<Conn> conns_; // listener thread only (and stop() after the join)
    std::mutex lock_;
    std::string bytes_;              // guarded by lock_
    std::vector<std::string> peers_; // guarded by lock_
};

// One record as parsed from the byte stream.
struct WireRecord {
    uint16_t length, code, category, stamp;
    uint32_t seconds, thread;
    std::string text;
};

// Splits a byte stream into records; `rest` receives any bytes after the last whole record.
inline std::vector<WireRecord> parse_records(const std::string& bytes, size_t* rest = nullptr) {
    std::vector<WireRecord> out;
    size_t at = 0;
    auto u16 = [&](size_t o) { return uint16_t(uint8_t(bytes[o]) | uint8_t(bytes[o + 1]) << 8); };
    auto u32 = [&](size_t o) { return uint32_t(u16(o)) | uint32_t(u16(o + 2)) << 16; };
    while (bytes.size() - at >= 16) {
        uint16_t length = u16(at);
        if (length < 16 || bytes.size() - at < length) break;
        out.push_back({length, u16(at + 2), u16(at + 4), u16(at + 6), u32(at + 8), u32(at + 12),
                       bytes.substr(at + 16, length - 16u)});
        at += length;
    }
    if (rest) *rest = bytes.size() - at;
    return out;
}

#endif
