/* Temporary bodies so that other parts can link before the library lands. */
#include "mlog.h"
#include <stdarg.h>
#include <stdio.h>
/* Ignores the given home and reports success with 0. */
int mlog_set_home(const char* home) { (void)home; return 0; }
/* Leaves the handle unconnected (socket -1) with its lock initialised and level 10; noconnect has
   no effect, so no connection is tried and 0 is returned. */
int mlog_init(int category, MlogHandle* h, int noconnect) {
    (void)noconnect; h->socket = -1; h->category = (unsigned short)category;
    pthread_mutex_init(&h->lock, 0); h->level = 10; return 0;
}
/* Always fails with -1 without touching the handle or errno. */
int mlog_open(MlogHandle* h) { (void)h; return -1; }
/* Discards the line and reports 0 whatever the level, code or format. */
int mlog(MlogHandle* h, int level, int code, const char* format, ...) { (void)h; (void)level; (void)code; (void)format; return 0; }
int mlog_sys(MlogHandle* h, int level, int code, const char* format, ...) { (void)h; (void)level; (void)code; (void)format; return 0; }
int mlog_fatal(MlogHandle* h, int level, int code, const char* format, ...) { (void)h; (void)level; (void)code; (void)format; return 0; }
int mlog_close(MlogHandle* h) { (void)h; return 0; }
/* Stores the level without a range check; nothing here reads it back. */
int mlog_set_loglevel(MlogHandle* h, int level) { h->level = level; return 0; }
int mlog_connect(MlogHandle* h) { (void)h; return -1; }
int mlog_close_ex(MlogHandle* h, int hooks) { (void)h; (void)hooks; return 0; }
int mlog_connect_ex(MlogHandle* h, int hooks) { (void)h; (void)hooks; return -1; }
/* Fails with -1 and leaves *addr unwritten. */
int mlog_getmyaddr(uint32_t* addr) { (void)addr; return -1; }
