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

#ifdef __cplusplus
}
#endif

#endif
