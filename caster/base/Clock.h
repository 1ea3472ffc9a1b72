// The caster's two clocks: the tick (milliseconds of the monotonic clock, for activity,
// time-outs and ageing) and the wall clock (seconds since 1970, for connect times, statistics
// and expiry). Any thread.
#ifndef CORVANE_CASTER_BASE_CLOCK_H
#define CORVANE_CASTER_BASE_CLOCK_H

#include <cstdint>
#include <ctime>

// Milliseconds of the given monotonic clock (CLOCK_MONOTONIC or its coarse variant).
inline uint64_t TickOf(clockid_t clock) {
    timespec ts{};
    clock_gettime(clock, &ts);
    return uint64_t(ts.tv_sec) * 1000u + uint64_t(ts.tv_nsec) / 1000000u;
}

inline uint64_t TickNow() {
    return TickOf(CLOCK_MONOTONIC);
}

inline int64_t WallNow() {
    return int64_t(time(nullptr));
}

#endif
