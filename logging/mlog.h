/* Public interface of the logging library libdrel.
 *
 * A program owns one MlogHandle, opens it with mlog_init and writes numbered, levelled lines
 * with mlog. Every line that passes the handle's level becomes one binary record sent to the
 * log collector over TCP; when the collector cannot be reached the line goes to syslog.
 * mlog_set_home must be called (once, before mlog_init) to set the home directory that holds
 * mlog.conf and the identity files; without it the default home is used. */
#ifndef CORVANE_MLOG_H
#define CORVANE_MLOG_H

#include <pthread.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct MlogHandle {
    int socket;              /* connection to the collector, -1 when none; written under lock */
    unsigned short category; /* log category: 1 caster, 3 cleaner, 0 system */
    pthread_mutex_t lock;    /* serialises connecting, sending and closing */
    int level;               /* lines with a level above this are dropped; 10 after mlog_init */
} MlogHandle;

int mlog_set_home(const char* home);
int mlog_init(int category, MlogHandle* handle, int noconnect);
int mlog_open(MlogHandle* handle);
int mlog(MlogHandle* handle, int level, int code, const char* format, ...)
    __attribute__((format(printf, 4, 5)));
int mlog_sys(MlogHandle* handle, int level, int code, const char* format, ...)
    __attribute__((format(printf, 4, 5)));
int mlog_fatal(MlogHandle* handle, int level, int code, const char* format, ...)
    __attribute__((format(printf, 4, 5)));
int mlog_close(MlogHandle* handle);
int mlog_set_loglevel(MlogHandle* handle, int level);
int mlog_connect(MlogHandle* handle);
int mlog_close_ex(MlogHandle* handle, int hooks);
int mlog_connect_ex(MlogHandle* handle, int hooks);
int mlog_getmyaddr(uint32_t* addr);

/* Asynchronous delivery, an opt-in per handle. Without it every mlog/mlog_sys call delivers its
 * line itself under the handle's lock, and so may wait for the collector (a connection attempt
 * or a send, each up to 3 s).
 *
 * mlog_set_async(handle, max_queued), called after mlog_init, gives the handle one delivery
 * thread of its own and a queue of at most max_queued lines (1 to 65536):
 * - mlog and mlog_sys format and time-stamp the line on the calling thread, copy it into the
 *   queue and return 0 at once; they never wait for the collector. A line that finds the queue
 *   full is dropped and counted (mlog returns -1); when the thread has emptied the queue it
 *   delivers one line "N log lines dropped: the log queue was full" (code 0) in the
 *   handle's category.
 * - The delivery thread sends the lines in order, as a synchronous mlog would: it connects when
 *   there is no connection (one attempt; after a failed one, lines go to the fallback (syslog)
 *   for 5 s before the next attempt), each send and connection attempt is bounded to 3 s, and a
 *   line that cannot be sent goes to the fallback. A stopped or dead collector therefore costs
 *   the thread at most 3 s per line and never stops it.
 * - The thread makes its first connection attempt as soon as it starts. With mlog_init(category,
 *   handle, 1) followed by mlog_set_async, start-up never waits for the collector; lines logged
 *   before the connection exists wait in the queue during that one attempt and go to the
 *   fallback if it fails, so none is lost.
 * - mlog_close (and mlog_close_ex, and a new mlog_init on the handle) first stops the thread: no
 *   new line is queued, the queued lines are delivered for up to 2 s and the rest go to the
 *   fallback, then the thread is joined and the connection closed as usual. Afterwards the
 *   handle is synchronous again until mlog_set_async is called once more.
 * - mlog_fatal stays synchronous (it is for the way down, where a queue may never be emptied).
 * Calling it on a handle that is already asynchronous drains the queue and starts again with
 * the new bound. Returns 0, or -1 with errno: EINVAL (null handle, bound 0 or above 65536),
 * ENOSPC (more than 64 handles of the process have been made asynchronous), EAGAIN (the thread
 * could not be started; the handle stays synchronous). The handle must not go away before
 * mlog_close. */
int mlog_set_async(MlogHandle* handle, size_t max_queued);

/* Lines the process's asynchronous handles have dropped for a full queue since it started (all
 * handles together). Any thread. */
uint64_t mlog_dropped_total(void);

#ifdef __cplusplus
}
#endif

#endif
