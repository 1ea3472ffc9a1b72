// The diagnostic writer: events through syslog(3) in the library, a daily "system" file in the
// collector and the cleaner.
#include "ntrt.h"
#include "ntrt_build.h"
#include "ntrt_testing.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <syslog.h>
#include <unistd.h>

namespace {

constexpr size_t kExpandSize = 4096;
constexpr size_t kEventText = 512;    // 511 characters and the terminator
constexpr size_t kFileMessage = 4065; // 4064 characters and the terminator

std::atomic<ntrt::testing::EventHook> g_event_hook{nullptr};
std::atomic<ntrt::testing::ClockHook> g_clock_hook{nullptr};

// Serialises openlog + syslog so that the ident of one report is never swapped by another.
std::mutex g_event_lock;

// File mode: the writer's process-wide lock and the state it guards.
std::mutex g_writer_lock;
int g_writer_fd = -1;  // today's open file, -1 when none (guarded by g_writer_lock)
int g_writer_date = 0; // yyyymmdd of g_writer_fd's day, 0 before the first line (same lock)

// Last date on which NotifyLogMissing reported; atomic because it is read without a lock.
std::atomic<int> g_notify_date{0};

timespec now() {
    if (auto hook = g_clock_hook.load()) return hook();
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return ts;
}

int date_of(const tm& t) {
    return (t.tm_year + 1900) * 10000 + (t.tm_mon + 1) * 100 + t.tm_mday;
}

tm local_time(const timespec& ts) {
    tm t{};
    time_t secs = ts.tv_sec;
    localtime_r(&secs, &t);
    return t;
}

// Copies format to out, turning every "%m" into "errno=N" (cleaner: the error text, with any
// "%" doubled). A "%%" pair is copied as it is, so "%%m" stays a literal "%m".
void expand_m(const char* format, char* out, size_t size, int err) {
    size_t o = 0;
    auto put = [&](char c) {
        if (o + 1 < size) out[o++] = c;
    };
    for (const char* p = format; *p; ++p) {
        if (p[0] == '%' && p[1] == '%') {
            put('%');
            put('%');
            ++p;
        } else if (p[0] == '%' && p[1] == 'm') {
            char text[NT_STRERROR_SIZE];
            if constexpr (ntrt::build::kPercentMIsText)
                nt_strerror(err, text);
            else
                snprintf(text, sizeof text, "errno=%d", err);
            for (const char* t = text; *t; ++t) {
                put(*t);
                if (*t == '%') put('%');
            }
            ++p;
        } else {
            put(*p);
        }
    }
    out[o] = '\0';
}

ntrt::EventType type_for_level(int level) {
    switch (level) {
    case 1:
    case 4:
        return ntrt::EventType::Warning;
    case 5:
    case 6:
    case 7:
        return ntrt::EventType::Information;
    default:
        return ntrt::EventType::Error;
    }
}

void write_daily(const char* format, va_list args) {
    std::lock_guard<std::mutex> g(g_writer_lock);
    timespec ts = now();
    tm t = local_time(ts);
    int date = date_of(t);
    if (date != g_writer_date) {
        if (g_writer_fd >= 0) nt_close(g_writer_fd);
        g_writer_fd = -1;
        // "/var/log" lies under the home base; CreateLogFile maps the name through nt_path.
        char name[64];
        snprintf(name, sizeof name, "/var/log/system/%04d%02d%02d.log", t.tm_year + 1900, t.tm_mon + 1,
                 t.tm_mday);
        // The date is remembered even when the open fails: no new attempt until tomorrow.
        g_writer_date = date;
        g_writer_fd = ntrt::CreateLogFile(name);
    }
    if (g_writer_fd < 0) return;
    char line[16 + kFileMessage + 2];
    int prefix = snprintf(line, 16, "%02d:%02d:%02d.%03d ", t.tm_hour, t.tm_min, t.tm_sec,
                          int(ts.tv_nsec / 1000000) % 1000);
    int n = vsnprintf(line + prefix, kFileMessage, format, args);
    size_t len = size_t(prefix) + (n < 0 ? 0 : std::min<size_t>(size_t(n), kFileMessage - 1));
    line[len++] = '\r';
    line[len++] = '\n';
    nt_flock(g_writer_fd, NT_LOCK_EX);
    lseek(g_writer_fd, 0, SEEK_END);
    size_t done = 0;
    while (done < len) {
        long w = nt_write(g_writer_fd, line + done, len - done);
        if (w <= 0) {
            ntrt::NotifyLogMissing("WriteFile fail in syslog(), err=%u", unsigned(w < 0 ? errno : EIO));
            break;
        }
        done += size_t(w);
    }
    nt_flock(g_writer_fd, NT_LOCK_UN);
}

} // namespace

namespace ntrt {

const char* event_source() {
    return build::kEventSource;
}

void report_event(EventType type, const char* text) {
    char cut[kEventText];
    snprintf(cut, sizeof cut, "%s", text ? text : "");
    if (auto hook = g_event_hook.load()) {
        hook(type, build::kEventSource, cut);
        return;
    }
    int priority = type == EventType::Information ? LOG_INFO
                   : type == EventType::Warning   ? LOG_WARNING
                                                  : LOG_ERR;
    std::lock_guard<std::mutex> g(g_event_lock);
    openlog(build::kEventSource, LOG_PID, LOG_USER);
    ::syslog(LOG_USER | priority, "%s", cut);
}

void syslog(int level, const char* format, ...) {
    int saved = errno;
    char expanded[kExpandSize];
    expand_m(format ? format : "", expanded, sizeof expanded, saved);
    va_list args;
    va_start(args, format);
    if constexpr (build::kFileMode) {
        write_daily(expanded, args);
    } else {
        char text[kExpandSize];
        vsnprintf(text, sizeof text, expanded, args);
        report_event(type_for_level(level), text);
    }
    va_end(args);
    errno = saved;
}

int CreateLogFile(const char* name) {
    int fd = nt_open(name, NT_O_WRONLY | NT_O_CREAT | NT_O_SHARE_READ | NT_O_SHARE_WRITE);
    if (fd < 0) {
        NotifyLogMissing("CreateFile fail in CreateLogFile(), err=%u", unsigned(errno));
        return -1;
    }
    if (lseek(fd, 0, SEEK_END) < 0) {
        NotifyLogMissing("SetFilePointer fail in CreateLogFile(), err=%u", unsigned(errno));
        nt_close(fd);
        return -1;
    }
    return fd;
}

void NotifyLogMissing(const char* format, ...) {
    int date = date_of(local_time(now()));
    if (g_notify_date.exchange(date) == date) return;
    char text[kExpandSize];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof text, format, args);
    va_end(args);
    report_event(EventType::Warning, text);
}

namespace testing {

void set_event_hook(EventHook hook) {
    g_event_hook.store(hook);
}
void set_clock_hook(ClockHook hook) {
    g_clock_hook.store(hook);
}

void reset_writer() {
    std::lock_guard<std::mutex> g(g_writer_lock);
    if (g_writer_fd >= 0) nt_close(g_writer_fd);
    g_writer_fd = -1;
    g_writer_date = 0;
    g_notify_date.store(0);
}

} // namespace testing
} // namespace ntrt
