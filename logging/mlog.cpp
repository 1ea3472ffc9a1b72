// The mlog API: filtering, sanitising, formatting and stamping a line into one record.
//
// Threads: mlog, mlog_sys and mlog_fatal run on any caller thread; they format into buffers on
// the caller's stack and take handle->lock only to connect, send or close (on an asynchronous
// handle, mlog and mlog_sys hand the record to its delivery thread instead; mlog_async.cpp).
// handle->level is read and written with atomic builtins so that mlog_set_loglevel may run at
// any time.
#include "mlog_internal.h"

#include <algorithm>
#include <cerrno>
#include <clocale>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <cwctype>
#include <locale.h>
#include <unistd.h>

#define DREL_EXPORT extern "C" __attribute__((visibility("default")))

namespace drel {
namespace {

// UTF-8 character classification, independent of the host program's locale. Created when the
// library is loaded; (locale_t)0 when unavailable (then only ASCII counts as printable).
locale_t g_utf8 = locale_t(0);

__attribute__((constructor)) void on_load() {
    nt_init();
    g_utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t(0));
}

void put16(uint8_t* p, uint16_t v) {
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
}

void put32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i)
        p[i] = uint8_t(v >> (8 * i));
}

struct Line {
    uint8_t record[kRecordMax];
    size_t len;
    const char* text() const { return reinterpret_cast<const char*>(record + kHeaderSize); }
};

// Steps 2 to 5 of a line: false when it is filtered out.
bool make_line(MlogHandle* handle, int level, int code, bool system, const char* format, va_list args,
               Line& line) {
    if (level > __atomic_load_n(&handle->level, __ATOMIC_RELAXED) || format == nullptr || format[0] == '\0')
        return false;
    char text[kTextMax + 1];
    size_t text_len = 0;
    if (format[0] == '%' && format[1] == 's' && format[2] == '\0') {
        // A caller that formats its lines itself passes them as "%s": copied as vsnprintf
        // would, without parsing a format.
        const char* arg = va_arg(args, const char*);
        if (arg == nullptr) arg = "(null)";
        text_len = strnlen(arg, kTextMax);
        memcpy(text, arg, text_len);
    } else {
        char clean[kTextMax + 1];
        sanitize_format(format, clean);
        int n = vsnprintf(text, sizeof text, clean, args);
        text_len = n < 0 ? 0 : std::min<size_t>(size_t(n), kTextMax);
    }
    text[text_len] = '\0';
    NtTimeval now{};
    nt_gettimeofday(&now);
    uint16_t category = uint16_t(handle->category | (system ? kSystemBit : 0));
    // The thread's id once per thread, not a system call per line.
    thread_local const uint32_t tid = uint32_t(gettid());
    line.len = build_record(line.record, code, category, now, tid, text, text_len);
    return true;
}

int emit(MlogHandle* handle, int level, int code, bool system, const char* format, va_list args) {
    int saved = errno;
    Line line;
    int rc = 0;
    if (handle != nullptr && make_line(handle, level, code, system, format, args, line)) {
        // An asynchronous handle takes the record into its queue; otherwise this thread
        // delivers it.
        rc = async_push(handle, line.record, line.len, code);
        if (rc == 1) {
            // The fallback needs the text terminated; the record holds it without a terminator.
            char text[kTextMax + 1];
            memcpy(text, line.text(), line.len - kHeaderSize);
            text[line.len - kHeaderSize] = '\0';
            rc = deliver(handle, line.record, line.len, code, text);
        }
    }
    errno = saved;
    return rc;
}

} // namespace

void sanitize_format(const char* format, char* out) {
    size_t len = strnlen(format, kTextMax);
    memcpy(out, format, len);
    out[len] = '\0';
    locale_t previous = g_utf8 ? uselocale(g_utf8) : locale_t(0);
    mbstate_t state{};
    size_t i = 0;
    while (i < len) {
        unsigned char c = static_cast<unsigned char>(out[i]);
        if (c < 0x80 || !g_utf8) {
            if (c < 0x20 || c >= 0x7F) out[i] = '.';
            ++i;
            continue;
        }
        wchar_t wc = 0;
        size_t step = mbrtowc(&wc, out + i, len - i, &state);
        if (step == size_t(-2)) break; // a character cut by the 255-byte limit ends the walk
        if (step == size_t(-1) || step == 0) {
            state = mbstate_t{};
            out[i] = '.';
            ++i;
            continue;
        }
        if (!iswprint(wint_t(wc))) memset(out + i, '.', step);
        i += step;
    }
    if (g_utf8) uselocale(previous);
}

size_t build_record(uint8_t* record, int code, uint16_t category, const NtTimeval& stamp, uint32_t thread,
                    const char* text, size_t text_len) {
    text_len = std::min(text_len, kTextMax);
    put16(record + 0, uint16_t(kHeaderSize + text_len));
    put16(record + 2, uint16_t(uint32_t(code) & 0xFFFF));
    put16(record + 4, category);
    put16(record + 6, uint16_t((uint32_t(stamp.tv_usec) / 1000 % 1000) | kStampMagic));
    put32(record + 8, uint32_t(stamp.tv_sec));
    put32(record + 12, thread);
    memcpy(record + kHeaderSize, text, text_len);
    return kHeaderSize + text_len;
}

const char* category_letter(uint16_t category) {
    switch (category) {
    case 1:
        return "N";
    case 2:
        return "D";
    case 3:
        return "G";
    default:
        return (category & kSystemBit) ? "SX" : "X";
    }
}

void fallback_line(uint16_t category, int code, const char* text) {
    ntrt::syslog(6, "%s%03d %s", category_letter(category), code, text);
}

} // namespace drel

using namespace drel;

DREL_EXPORT int mlog_set_home(const char* home) {
    if (home == nullptr) {
        errno = EINVAL;
        return -1;
    }
    return nt_set_home(home);
}

DREL_EXPORT int mlog_init(int category, MlogHandle* handle, int noconnect) {
    if (handle == nullptr) {
        errno = EINVAL;
        return -1;
    }
    // A handle made asynchronous before gets its thread stopped first: the lock below is
    // created anew, which must not happen under a thread that uses it.
    async_stop(handle);
    handle->category = uint16_t(category);
    handle->socket = -1;
    pthread_mutex_init(&handle->lock, nullptr);
    __atomic_store_n(&handle->level, 10, __ATOMIC_RELAXED);
    clear_backoff(handle);
    read_config();
    if (resolve_collector() != 0) return -1;
    if (noconnect) return 0;
    pthread_mutex_lock(&handle->lock);
    int fd = connect_locked(handle, true, kConnectAttempts);
    pthread_mutex_unlock(&handle->lock);
    return fd < 0 ? -1 : 0;
}

DREL_EXPORT int mlog(MlogHandle* handle, int level, int code, const char* format, ...) {
    va_list args;
    va_start(args, format);
    int rc = emit(handle, level, code, false, format, args);
    va_end(args);
    return rc;
}

DREL_EXPORT int mlog_sys(MlogHandle* handle, int level, int code, const char* format, ...) {
    va_list args;
    va_start(args, format);
    int rc = emit(handle, level, code, true, format, args);
    va_end(args);
    return rc;
}

DREL_EXPORT int mlog_fatal(MlogHandle* handle, int level, int code, const char* format, ...) {
    int saved = errno;
    if (handle == nullptr) return 0;
    va_list args;
    va_start(args, format);
    Line line;
    bool made = make_line(handle, level, code, true, format, args, line);
    va_end(args);
    if (!made) {
        errno = saved;
        return 0;
    }
    char text[kTextMax + 1];
    memcpy(text, line.text(), line.len - kHeaderSize);
    text[line.len - kHeaderSize] = '\0';
    uint16_t category = uint16_t(handle->category | kSystemBit);
    // Never reconnects: a fatal line is written on the way down, on the connection there is.
    pthread_mutex_lock(&handle->lock);
    if (handle->socket < 0) {
        pthread_mutex_unlock(&handle->lock);
        fallback_line(category, code, text);
        errno = saved;
        return -1;
    }
    if (!collector_gone(handle->socket) && send_record(handle->socket, line.record, line.len, true) == 0) {
        pthread_mutex_unlock(&handle->lock);
        errno = saved;
        return int(line.len);
    }
    close(handle->socket);
    handle->socket = -1;
    pthread_mutex_unlock(&handle->lock);
    fallback_line(category, code, text);
    errno = saved;
    return -1;
}

DREL_EXPORT int mlog_set_loglevel(MlogHandle* handle, int level) {
    if (handle != nullptr) __atomic_store_n(&handle->level, level, __ATOMIC_RELAXED);
    if (auto hook = reinterpret_cast<int (*)(int)>(mdb_symbol("mdb_set_loglevel"))) return hook(level);
    return 0;
}

DREL_EXPORT int mlog_close(MlogHandle* handle) {
    return mlog_close_ex(handle, 1);
}
