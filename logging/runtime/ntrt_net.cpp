// Readiness waits and the wall clock.
#include "ntrt.h"
#include "ntrt_build.h"

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <poll.h>
#include <vector>

namespace {

// Milliseconds from a clock that does not jump when the wall time is set, so the remaining wait
// stays correct across such a change.
int64_t monotonic_ms() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

} // namespace

// Waits up to limit_ms, or forever if it is negative, and returns the number of ready entries, 0
// on timeout, or -1 with errno set.
int nt_poll(PollEntry* entries, int count, int limit_ms) {
    if (count < 0 || (count > 0 && entries == nullptr)) {
        errno = EINVAL;
        return -1;
    }
    // One pollfd per entry; reused per thread so that the collector's pass allocates nothing.
    thread_local std::vector<pollfd> fds;
    fds.resize(size_t(count));
    int readers = 0, writers = 0;
    for (int i = 0; i < count; ++i) {
        entries[i].revents = 0;
        short ev = 0;
        if (entries[i].events & NT_POLLIN) {
            ev |= POLLIN | POLLPRI;
            ++readers;
        }
        if (entries[i].events & NT_POLLOUT) {
            ev |= POLLOUT;
            ++writers;
        }
        // An entry that asks for nothing gets fd -1, which poll skips, so fds and entries keep the
        // same indexes.
        fds[size_t(i)] = pollfd{ev ? entries[i].socket : -1, ev, 0};
    }
    if (readers > ntrt::build::kPollMax || writers > ntrt::build::kPollMax) {
        errno = EINVAL;
        return -1;
    }
    // The deadline is fixed once, so a poll interrupted by a signal resumes with only the time
    // left: a 1000 ms limit interrupted after 400 ms waits about 600 ms more.
    int64_t deadline = limit_ms < 0 ? 0 : monotonic_ms() + limit_ms;
    int rc;
    for (;;) {
        int wait = limit_ms < 0 ? -1 : int(std::max<int64_t>(0, deadline - monotonic_ms()));
        rc = poll(fds.data(), nfds_t(count), wait);
        if (rc >= 0 || errno != EINTR) break;
    }
    if (rc < 0) return -1;
    if (rc == 0) return 0;
    int ready = 0;
    for (int i = 0; i < count; ++i) {
        short re = fds[size_t(i)].revents;
        // One invalid descriptor fails the whole call with EBADF, even when other entries are
        // ready.
        if (re & POLLNVAL) {
            errno = EBADF;
            return -1;
        }
        // A closed or failed socket reads as readable, as a readiness wait reports it.
        if ((entries[i].events & NT_POLLIN) && (re & (POLLIN | POLLPRI | POLLHUP | POLLERR)))
            entries[i].revents |= NT_POLLIN;
        if ((entries[i].events & NT_POLLOUT) && (re & (POLLOUT | POLLERR))) entries[i].revents |= NT_POLLOUT;
        if (entries[i].revents) ++ready;
    }
    return ready;
}

// Always returns 0, and a null tv only skips the copy; microseconds are truncated nanoseconds, so
// 123456789 ns gives 123456.
int nt_gettimeofday(NtTimeval* tv) {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    if (tv) {
        tv->tv_sec = ts.tv_sec;
        tv->tv_usec = int32_t(ts.tv_nsec / 1000);
    }
    return 0;
}
