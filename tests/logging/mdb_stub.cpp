// Stand-in for the optional companion module "mdb": counts the library's calls into it.
#include "mlog.h"

namespace {
int g_inits = 0, g_closes = 0;
MlogHandle* g_last = nullptr;
} // namespace

extern "C" {
int mdb_set_loglevel(int level) {
    return 40 + level;
}
int mdblog_init(MlogHandle* handle) {
    ++g_inits;
    g_last = handle;
    return 0;
}
int mdblog_close(MlogHandle* handle) {
    ++g_closes;
    g_last = handle;
    return 0;
}
void mdb_stub_counts(int* inits, int* closes, MlogHandle** last) {
    *inits = g_inits;
    *closes = g_closes;
    *last = g_last;
}
}
