/*
 * Runs the collector as one readiness loop. A single poll watches a table whose first entry is the
 * listening socket and whose later entries are accepted writers. An eventfd is appended only for
 * the wait, so that stop() can break it. run() writes the pid file, opens the listener and
 * publishes the bound port by renaming a temporary file. Each pass then serves readable writers,
 * accepts new ones and flushes the file table. serve_writer feeds read_records from a
 * SocketSource, and report turns an ending outcome into a syslog line. m_arrKeys stays
 * index-parallel to m_arrPoll: both are appended and erased together.
 */
#include "worker.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <netinet/in.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include "collector/collector_config.h"
#include "logging/runtime/ntrt.h"

namespace corvane::collector {

namespace {

// Uses CLOCK_MONOTONIC, so pauses and timeouts are not moved by changes to the wall clock.
int64_t monotonic_ms() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// A non-blocking writer socket as a byte source.
class SocketSource : public ByteSource {
public:
    explicit SocketSource(int fd) : m_nFd(fd) {}
    ssize_t receive(void* buffer, size_t size) override { return ::recv(m_nFd, buffer, size, 0); }
    // Returns 1 when readable, 0 on timeout and -1 with errno on a poll failure. An EINTR restarts
    // the wait minus the time already spent: a 500 ms wait interrupted after 120 ms resumes with
    // 380.
    int wait_readable(int timeout_ms) override {
        pollfd p{m_nFd, POLLIN, 0};
        for (;;) {
            int64_t start = monotonic_ms();
            int n = ::poll(&p, 1, timeout_ms);
            if (n >= 0 || errno != EINTR) return n > 0 ? 1 : n;
            timeout_ms -= static_cast<int>(monotonic_ms() - start);
            if (timeout_ms <= 0) return 0;
        }
    }

private:
    int m_nFd;
};

// Drained and Closed end quietly. Every other outcome logs one level-6 line naming the descriptor;
// where the format uses %m, the saved error is copied into errno first.
void report(ReadResult r, int fd) {
    switch (r.outcome) {
    case ReadOutcome::Drained:
    case ReadOutcome::Closed:
        return;
    case ReadOutcome::TimedOut:
        ntrt::syslog(6, "drel: disconnect %d by timedout", fd);
        return;
    case ReadOutcome::WaitFailed:
        errno = r.error;
        ntrt::syslog(6, "drel: disconnect %d by %mt", fd);
        return;
    case ReadOutcome::FinInHeader:
    case ReadOutcome::FinInText:
        ntrt::syslog(6, "drel: unexpected disconnect %d by FIN", fd);
        return;
    case ReadOutcome::FailedInHeader:
        ntrt::syslog(6, "drel: unexpected disconnect %d by %u", fd, static_cast<unsigned>(r.error));
        return;
    case ReadOutcome::FailedInText:
        errno = r.error;
        ntrt::syslog(6, "drel: unexpected disconnect %d by %mt", fd);
        return;
    // The peer address is looked up only here, and only an IPv4 peer is printed; any failed lookup
    // logs "peer unknown" instead.
    case ReadOutcome::BadMagic: {
        sockaddr_in peer{};
        socklen_t len = sizeof peer;
        char text[INET_ADDRSTRLEN];
        if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) == 0 && peer.sin_family == AF_INET &&
            inet_ntop(AF_INET, &peer.sin_addr, text, sizeof text) != nullptr)
            ntrt::syslog(6, "drel: disconnect %d by bad magic number, peer id:%s", fd, text);
        else
            ntrt::syslog(6, "drel: disconnect %d by bad magic number, peer unknown", fd);
        return;
    }
    case ReadOutcome::TooLong:
        ntrt::syslog(6, "drel: disconnect %d by bad line (too long)", fd);
        return;
    }
}

} // namespace

CollectorWorker::CollectorWorker(std::function<void()> on_ready)
    : m_fnReady(std::move(on_ready)), m_pBatch(std::make_unique<LineBatch>()) {
    // A failure leaves -1, which makes run() return -1 before doing anything else.
    m_nWakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

CollectorWorker::~CollectorWorker() {
    shut_down();
    if (m_nWakeFd >= 0) ::close(m_nWakeFd);
}

// The flag is set before the eventfd write, so the loop woken from poll sees it on its next check.
void CollectorWorker::stop() {
    m_bStop.store(true);
    uint64_t one = 1;
    if (m_nWakeFd >= 0) {
        ssize_t n = ::write(m_nWakeFd, &one, sizeof one);
        (void)n;
    }
}

// Binds the configured IPv4 address and port. An address inet_pton rejects, or a socket, bind or
// listen failure, returns false and adds nothing to the table. On success the listener is appended
// with key 0.
bool CollectorWorker::open_listener() {
    CollectorConfig config = read_collector_config();
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(config.port);
    if (inet_pton(AF_INET, config.address.c_str(), &addr.sin_addr) != 1) return false;
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, SOMAXCONN) != 0) {
        ::close(fd);
        return false;
    }
    m_arrPoll.push_back(pollfd{fd, POLLIN, 0});
    m_arrKeys.push_back(0);
    return true;
}

// Writes "N\n" and truncates away longer old content, then renames the result over the port file.
// On any failure the temporary file is removed and no port file appears.
void CollectorWorker::write_port_file(int port) {
    int fd = nt_open("/var/run/mlogd.port.tmp", NT_O_WRONLY | NT_O_CREAT);
    if (fd < 0) return;
    char text[32];
    int n = std::snprintf(text, sizeof text, "%d\n", port);
    bool ok = nt_write(fd, text, static_cast<size_t>(n)) == n && ftruncate(fd, n) == 0;
    nt_close(fd);
    // Renamed into place, so that a reader never sees a partial number.
    if (ok) ok = std::rename(nt_path("/var/run/mlogd.port.tmp").c_str(), nt_path("/var/run/mlogd.port").c_str()) == 0;
    if (!ok) nt_unlink("/var/run/mlogd.port.tmp");
}

// Written in place. ftruncate trims digits left by an older, longer pid: "12345\n" written over
// "1234567\n" would otherwise leave "12345\n7\n".
void CollectorWorker::write_pid_file() {
    int fd = nt_open("/var/run/mlogd.pid", NT_O_WRONLY | NT_O_CREAT);
    if (fd < 0) return;
    char text[32];
    int n = std::snprintf(text, sizeof text, "%d\n", static_cast<int>(getpid()));
    if (nt_write(fd, text, static_cast<size_t>(n)) == n) {
        int rc = ftruncate(fd, n);
        (void)rc;
    }
    nt_close(fd);
}

int CollectorWorker::run() {
    if (m_nWakeFd < 0) return -1;
    // The pid file is complete before the port opens: whoever waits for the port (a test, a
    // supervisor reading PIDFile=) then finds the pid in it.
    write_pid_file();
    // A port file left by an earlier run names a port of that run.
    nt_unlink("/var/run/mlogd.port");
    if (!open_listener()) return -1;
    sockaddr_in bound{};
    socklen_t len = sizeof bound;
    // getsockname yields the kernel-chosen port when the configuration asked for port 0.
    if (getsockname(m_arrPoll[0].fd, reinterpret_cast<sockaddr*>(&bound), &len) == 0) {
        const int port = ntohs(bound.sin_port);
        write_port_file(port);
        std::printf("drel listening on port %d\n", port);
        std::fflush(stdout);
    }
    // The callback runs only after the port file exists and the port line has been printed.
    if (m_fnReady) m_fnReady();
    ntrt::syslog(6, "mlogd: the build supports %d connections,FD_SETSIZE is %d",
                 static_cast<int>(kMaxEntries), static_cast<int>(kMaxEntries));

    while (!m_bStop.load()) {
        // The wake-up descriptor rides past the end of the table for the wait only.
        bool accept_paused = m_tAcceptPausedUntil > monotonic_ms();
        m_arrPoll[0].events = accept_paused ? 0 : POLLIN;
        m_arrPoll.push_back(pollfd{m_nWakeFd, POLLIN, 0});
        int n = ::poll(m_arrPoll.data(), m_arrPoll.size(), accept_paused ? 100 : -1);
        m_arrPoll.pop_back();
        if (n < 0) {
            if (errno == EINTR) continue;
            ntrt::syslog(3, "drel: poll: %m");
            break;
        }
        // Writers are served before the listener. Connections accepted in this pass are appended
        // afterwards and are first polled on the next pass.
        for (size_t i = 1; i < m_arrPoll.size();) {
            if (m_arrPoll[i].revents == 0) {
                ++i;
                continue;
            }
            m_arrPoll[i].revents = 0;
            size_t before = m_arrPoll.size();
            serve_writer(i);
            // A removed entry pulls the next one into place i, which is examined next.
            if (m_arrPoll.size() == before) ++i;
        }
        if (m_arrPoll[0].revents != 0) {
            m_arrPoll[0].revents = 0;
            accept_pending();
        }
        // Flushed after every pass, also one that accepted connections, so that no line waits
        // in a buffer for the next event.
        m_files.flush_all();
    }
    // The destructor calls shut_down again; that second call finds both tables already empty.
    shut_down();
    nt_unlink("/var/run/mlogd.port");
    return 0;
}

// One batch is shared by all writers and reset per call. The writer's key (its IPv4 address, or 0)
// goes to read_records with it.
void CollectorWorker::serve_writer(size_t index) {
    int fd = m_arrPoll[index].fd;
    SocketSource source(fd);
    LineBatch& batch = *m_pBatch;
    batch.count = 0;
    ReadResult r = read_records(source, m_arrKeys[index], batch);
    if (ends_connection(r.outcome)) {
        report(r, fd);
        ::close(fd);
        // Lines read before the failure are still written.
        m_files.write_batch(batch);
        // Both vectors shift their later entries down by one together, which keeps every key
        // aligned with its descriptor.
        m_arrPoll.erase(m_arrPoll.begin() + static_cast<ptrdiff_t>(index));
        m_arrKeys.erase(m_arrKeys.begin() + static_cast<ptrdiff_t>(index));
        return;
    }
    m_files.write_batch(batch);
}

// Accepts until accept4 fails. EAGAIN on the non-blocking listener simply ends the loop; resource
// errors also start a 100 ms pause.
void CollectorWorker::accept_pending() {
    for (;;) {
        sockaddr_in peer{};
        socklen_t len = sizeof peer;
        int fd = ::accept4(m_arrPoll[0].fd, reinterpret_cast<sockaddr*>(&peer), &len,
                           SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                // Out of descriptors: stop accepting for a moment rather than spin on the
                // readable listener.
                ntrt::syslog(6, "drel: accept: %m");
                m_tAcceptPausedUntil = monotonic_ms() + 100;
            }
            return;
        }
        // The limit counts the listener, so at most kMaxEntries - 1 writers are kept. A connection
        // beyond that is closed at once, and the remaining backlog waits for the next pass.
        if (m_arrPoll.size() >= kMaxEntries) {
            ::close(fd);
            ntrt::syslog(6, "drel: too many client");
            return;
        }
        int size = 32768;
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
        m_arrPoll.push_back(pollfd{fd, POLLIN, 0});
        // The key is sin_addr.s_addr as the kernel stored it (network byte order), or 0 for any
        // other address family.
        m_arrKeys.push_back(peer.sin_family == AF_INET ? peer.sin_addr.s_addr : 0);
    }
}

// Closes the files and every descriptor in the table, the listener included. The wake descriptor
// is outside the table between waits, so it stays open until the destructor.
void CollectorWorker::shut_down() {
    m_files.close_all();
    for (pollfd& p : m_arrPoll)
        ::close(p.fd);
    m_arrPoll.clear();
    m_arrKeys.clear();
}

} // namespace corvane::collector
