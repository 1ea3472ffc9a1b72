// Seams for tests of the runtime and the library: observe events, move the clock.
//
// Threads: set the hooks before the code under test runs and reset them afterwards; they are
// read without a lock (atomics) by whichever thread reports or writes.
#ifndef CORVANE_LOGGING_RUNTIME_NTRT_TESTING_H
#define CORVANE_LOGGING_RUNTIME_NTRT_TESTING_H

#include "ntrt.h"

#include <ctime>

namespace ntrt::testing {

// Receives every event instead of syslog(3). nullptr restores syslog(3).
using EventHook = void (*)(EventType type, const char* source, const char* text);
void set_event_hook(EventHook hook);

// Supplies the wall clock used by the diagnostic writer and NotifyLogMissing. nullptr restores
// clock_gettime(CLOCK_REALTIME).
using ClockHook = timespec (*)();
void set_clock_hook(ClockHook hook);

// Forgets the last NotifyLogMissing date and closes the diagnostic writer's daily file.
void reset_writer();

} // namespace ntrt::testing

#endif
