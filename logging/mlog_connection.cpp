// The link to the collector: configuration, addresses, connecting, sending and closing.
//
// Threads: connect_locked, close_locked and deliver run with handle->lock held (deliver takes
// it itself), so a handle's connection state changes on one thread at a time. The back-off
// table is shared by all handles and guarded by g_backoff_lock; each entry is only read or
// written while the owning handle's lock is held as well.
#include "mlog_internal.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <mutex>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <unordered_map>

#define DREL_EXPORT extern "C" __attribute__((visibility("default")))

namespace drel {
namespace {

constexpr size_t kConfigLine = 1024;
constexpr size_t kIdentityRead = 1024;

std::mutex g_backoff_lock;
// Handle -> monotonic time before which no connection is tried while delivering.
std::unordered_map<const MlogHandle*, int64_t>* g_backoff = nullptr;

bool in_backoff(const MlogHandle* handle) {
    std::lock_guard<std::mutex> g(g_backoff_lock);
    if (g_backoff == nullptr) return false;
    auto it = g_backoff->find(handle);
    return it != g_backoff->end() && monotonic_ms() < it->second;
}

void start_backoff(const MlogHandle* handle) {
    std::lock_guard<std::mutex> g(g_backoff_lock);
    if (g_backoff == nullptr) g_backoff = new std::unordered_map<const MlogHandle*, int64_t>;
    (*g_backoff)[handle] = monotonic_ms() + kBackoffMs;
}

void error_text(int number, char* text) {
    nt_strerror(number, text);
}

// Waits for readiness of fd; returns the NT_POLL* bits seen, 0 on time-out, -1 on error.
int wait_ready(int fd, uint16_t events, int limit_ms) {
    PollEntry entry{fd, events, 0};
    int rc = nt_poll(&entry, 1, limit_ms);
    if (rc <= 0) return rc;
    return entry.revents;
}

// Connects fd to the collector within kConnectLimitMs; the socket is blocking afterwards.
int timed_connect(int fd, const sockaddr_in& to) {
    int flags = fcntl(fd, F_GETFL);
    fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    int rc = connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    if (rc != 0 && (errno == EINPROGRESS || errno == EINTR)) {
        int ready = wait_ready(fd, NT_POLLOUT, kConnectLimitMs);
        if (ready == 0) {
            errno = ETIMEDOUT;
            return -1;
        }
        if (ready < 0) return -1;
        int err = 0;
        socklen_t len = sizeof err;
        getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
        if (err != 0) {
            errno = err;
            return -1;
        }
        rc = 0;
    }
    if (rc != 0) return -1;
    fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    return 0;
}

} // namespace

int64_t monotonic_ms() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

Settings& settings() {
    static Settings* s = new Settings;
    return *s;
}

void clear_backoff(const MlogHandle* handle) {
    std::lock_guard<std::mutex> g(g_backoff_lock);
    if (g_backoff) g_backoff->erase(handle);
}

void read_config() {
    Settings& s = settings();
    s.host.clear();
    s.host_set = false;
    s.port = kDefaultPort;
    NtStream* f = nt_fopen("/mlog.conf", "r");
    if (f == nullptr) return;
    if (nt_flock(nt_fileno(f), NT_LOCK_SH) != 0) {
        nt_fclose(f);
        return;
    }
    char line[kConfigLine];
    while (nt_fgets(line, sizeof line, f) != nullptr) {
        if (strncasecmp(line, "server=", 7) == 0) {
            size_t len = strlen(line + 7);
            for (int i = 0; i < 2 && len > 0 && (line[7 + len - 1] == '\r' || line[7 + len - 1] == '\n'); ++i)
                --len;
            s.host.assign(line + 7, len);
            s.host_set = true;
        } else if (strncasecmp(line, "port=", 5) == 0) {
            uint32_t port = 0;
            for (const char* p = line + 5; *p >= '0' && *p <= '9'; ++p)
                port = (port * 10 + uint32_t(*p - '0')) & 0xFFFFF; // keeps the low 16 bits right
            s.port = uint16_t(port);
        }
    }
    nt_flock(nt_fileno(f), NT_LOCK_UN);
    nt_fclose(f);
}

int read_identity(const char* name, char* line) {
    std::string path = std::string("/") + name;
    int fd = nt_open(path.c_str(), NT_O_RDONLY);
    if (fd < 0) return -2;
    if (nt_flock(fd, NT_LOCK_SH) != 0) {
        nt_close(fd);
        return -1;
    }
    long n = nt_read(fd, line, kIdentityRead);
    nt_flock(fd, NT_LOCK_UN);
    nt_close(fd);
    if (n < 0) return -1;
    line[n] = '\0';
    line[strcspn(line, "\r\n")] = '\0';
    return 0;
}

int resolve_ipv4(const char* name, uint32_t* out) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE;
    addrinfo* result = nullptr;
    if (getaddrinfo(name, "0", &hints, &result) != 0 || result == nullptr) return -1;
    *out = ntohl(reinterpret_cast<const sockaddr_in*>(result->ai_addr)->sin_addr.s_addr);
    freeaddrinfo(result);
    return 0;
}

int resolve_collector() {
    Settings& s = settings();
    if (!s.host_set) {
        s.address = kLoopback;
        return 0;
    }
    char own[kIdentityRead + 1];
    if (read_identity("#hostname", own) != 0 || s.host == own) {
        s.address = kLoopback;
        return 0;
    }
    uint32_t address = 0;
    if (resolve_ipv4(s.host.c_str(), &address) != 0) return -1;
    s.address = address;
    return 0;
}

void* mdb_symbol(const char* name) {
    void* module = dlopen("libmdb.so", RTLD_LAZY | RTLD_NOLOAD);
    if (module == nullptr) return nullptr;
    void* symbol = dlsym(module, name);
    dlclose(module); // drops only the reference taken just now; the module stays loaded
    return symbol;
}

int connect_locked(MlogHandle* handle, bool hooks, int attempts) {
    Settings& s = settings();
    char text[NT_STRERROR_SIZE];
    for (int attempt = 1;; ++attempt) {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        uint32_t collector = s.address.load();
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_port = 0;
        uint32_t mine = 0;
        if (collector == kLoopback)
            local.sin_addr.s_addr = htonl(kLoopback);
        else
            local.sin_addr.s_addr = mlog_getmyaddr(&mine) == 0 ? mine : htonl(INADDR_ANY);
        if (fd < 0 || bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
            ntrt::syslog(6, "mlog: bind: err");
            if (fd >= 0) close(fd);
            handle->socket = -1;
            return -1;
        }
        int sndbuf = 32768;
        setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(s.port.load());
        to.sin_addr.s_addr = htonl(collector);
        // An address that was never resolved must not reach the local machine (connecting to
        // 0.0.0.0 does on Linux).
        int rc = collector == 0 ? (errno = EDESTADDRREQ, -1) : timed_connect(fd, to);
        if (rc != 0) {
            int err = errno;
            error_text(err, text);
            ntrt::syslog(6, "drel: connect: %s", text);
            close(fd);
            handle->socket = -1;
            if (attempt >= attempts) return -1;
            std::this_thread::sleep_for(std::chrono::milliseconds(kRetryPauseMs));
            continue;
        }
        int ready = wait_ready(fd, NT_POLLIN | NT_POLLOUT, kConnectLimitMs);
        if (ready <= 0 || (ready & NT_POLLIN)) {
            if (ready == 0)
                errno = ETIMEDOUT;
            else if (ready > 0)
                errno = ECONNRESET;
            error_text(errno, text);
            ntrt::syslog(6, "drel: connect>poll: %s", text);
            close(fd);
            handle->socket = -1;
            return -1;
        }
        handle->socket = fd;
        if (hooks) {
            if (auto hook = reinterpret_cast<int (*)(MlogHandle*)>(mdb_symbol("mdblog_init"))) hook(handle);
        }
        return fd;
    }
}

void close_locked(MlogHandle* handle) {
    int fd = handle->socket;
    if (fd < 0) return;
    shutdown(fd, SHUT_WR);
    // The collector answers the end of the stream by closing; wait for that, but not forever.
    char sink[32];
    int64_t deadline = monotonic_ms() + kCloseLimitMs;
    for (;;) {
        int64_t left = deadline - monotonic_ms();
        if (left <= 0 || wait_ready(fd, NT_POLLIN, int(left)) <= 0) break;
        ssize_t n = recv(fd, sink, sizeof sink, MSG_DONTWAIT);
        if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) break;
    }
    shutdown(fd, SHUT_RD);
    close(fd);
    handle->socket = -1;
}

int send_record(int fd, const uint8_t* data, size_t len, bool zero_is_failure, size_t* sent_out) {
    int64_t deadline = monotonic_ms() + kSendLimitMs;
    size_t sent = 0;
    struct Report {
        size_t* out;
        const size_t& sent;
        ~Report() {
            if (out) *out = sent;
        }
    } report{sent_out, sent};
    while (sent < len) {
        ssize_t n = send(fd, data + sent, len - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            sent += size_t(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        bool wait =
            n == 0 ? !zero_is_failure
                   : (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOBUFS || errno == EINPROGRESS);
        if (!wait) return -1;
        int64_t left = deadline - monotonic_ms();
        if (left <= 0) {
            errno = ETIMEDOUT;
            return -1;
        }
        // The collector never sends: a readable socket means it closed or reset the connection.
        int ready = wait_ready(fd, NT_POLLOUT | NT_POLLIN, int(left));
        if (ready <= 0 || (ready & NT_POLLIN)) {
            if (ready == 0) errno = ETIMEDOUT;
            return -1;
        }
    }
    return 0;
}

bool collector_gone(int fd) {
    return wait_ready(fd, NT_POLLIN, 0) != 0;
}

int deliver(MlogHandle* handle, const uint8_t* record, size_t len, int code, const char* text) {
    const uint16_t len16 = uint16_t(len);
    if (deliver_many(handle, record, &len16, 1) == 1) return 0;
    fallback_line(uint16_t(record[4] | (record[5] << 8)), code, text);
    return -1;
}

size_t deliver_many(MlogHandle* handle, const uint8_t* records, const uint16_t* lens, size_t count) {
    size_t total = 0;
    for (size_t i = 0; i < count; ++i)
        total += lens[i];
    pthread_mutex_lock(&handle->lock);
    if (handle->socket >= 0 && collector_gone(handle->socket)) {
        // The kernel would still accept a send into a connection the collector has closed, and
        // the line would be lost although reported as sent. Treat it as no connection instead.
        close(handle->socket);
        handle->socket = -1;
    }
    if (handle->socket < 0) {
        // One attempt, and none at all for a while after a failed one: the callers are server
        // threads that must not wait for a collector that is down.
        bool connected = !in_backoff(handle) && connect_locked(handle, true, 1) >= 0;
        if (!connected) {
            if (!in_backoff(handle)) start_backoff(handle);
            pthread_mutex_unlock(&handle->lock);
            return 0;
        }
    }
    size_t sent = 0;
    if (send_record(handle->socket, records, total, false, &sent) == 0) {
        pthread_mutex_unlock(&handle->lock);
        return count;
    }
    // A collector that takes nothing for kSendLimitMs is treated like one that is down.
    if (errno == ETIMEDOUT) start_backoff(handle);
    close(handle->socket);
    handle->socket = -1;
    pthread_mutex_unlock(&handle->lock);
    // A record cut short is incomplete for the collector, which drops it: it counts as not sent.
    size_t whole = 0, end = 0;
    while (whole < count && end + lens[whole] <= sent)
        end += lens[whole++];
    return whole;
}

void connect_for_delivery(MlogHandle* handle) {
    pthread_mutex_lock(&handle->lock);
    if (handle->socket >= 0 && collector_gone(handle->socket)) {
        close(handle->socket);
        handle->socket = -1;
    }
    if (handle->socket < 0 && !in_backoff(handle) && connect_locked(handle, true, 1) < 0)
        start_backoff(handle);
    pthread_mutex_unlock(&handle->lock);
}

} // namespace drel

using namespace drel;

DREL_EXPORT int mlog_getmyaddr(uint32_t* addr) {
    char line[kIdentityRead + 1];
    int rc = read_identity("#ipaddress", line);
    if (rc == -2) rc = read_identity("#hostname", line);
    if (rc != 0) return -1;
    uint32_t address = 0;
    if (resolve_ipv4(line, &address) != 0) return -1;
    if (addr) *addr = htonl(address);
    return 0;
}

namespace {

void call_close_hook(MlogHandle* handle) {
    if (auto hook = reinterpret_cast<int (*)(MlogHandle*)>(mdb_symbol("mdblog_close"))) hook(handle);
}

} // namespace

// Takes the handle's lock, so that a close racing with a line on another thread cannot send
// into a descriptor that was closed and reused meanwhile. The hook runs after the lock is
// released, so that it may log on the handle.
DREL_EXPORT int mlog_close_ex(MlogHandle* handle, int hooks) {
    if (handle == nullptr) return 0;
    // An asynchronous handle's queued lines go out (or to the fallback) before the close.
    async_stop(handle);
    pthread_mutex_lock(&handle->lock);
    close_locked(handle);
    pthread_mutex_unlock(&handle->lock);
    if (hooks) call_close_hook(handle);
    return 0;
}

DREL_EXPORT int mlog_connect_ex(MlogHandle* handle, int hooks) {
    if (handle == nullptr) {
        errno = EINVAL;
        return -1;
    }
    pthread_mutex_lock(&handle->lock);
    close_locked(handle); // a second connect must not leak the first connection
    int fd = connect_locked(handle, hooks != 0, kConnectAttempts);
    pthread_mutex_unlock(&handle->lock);
    return fd;
}

DREL_EXPORT int mlog_connect(MlogHandle* handle) {
    return mlog_connect_ex(handle, 1);
}

DREL_EXPORT int mlog_open(MlogHandle* handle) {
    if (handle == nullptr) {
        errno = EINVAL;
        return -1;
    }
    pthread_mutex_lock(&handle->lock);
    bool connected = handle->socket >= 0;
    close_locked(handle);
    pthread_mutex_unlock(&handle->lock);
    if (connected) call_close_hook(handle);
    return mlog_connect_ex(handle, 1) < 0 ? -1 : 0;
}
