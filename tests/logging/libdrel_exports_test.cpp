// The shared library as programs see it: exactly the mlog names are exported, and they work.
#include "mlog.h"

#include <cstdio>
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <set>
#include <string>

namespace {

// The test passes only if the set of defined dynamic symbol names, with version suffixes stripped,
// equals the fourteen names listed below: an extra export fails it just as a missing one does.
TEST(Libdrel, ExportsExactlyTheMlogFunctionsTheHomeSettingTheAsyncSwitchAndTheDropCount) {
    // LIBDREL_PATH is a string literal joined to the command text at compile time; the single
    // quotes keep a path with spaces as one argument to nm.
    FILE* nm = popen("nm -D --defined-only '" LIBDREL_PATH "'", "r");
    ASSERT_NE(nm, nullptr);
    std::set<std::string> names;
    char line[512];
    while (fgets(line, sizeof line, nm)) {
        char address[64], type[8], name[256];
        // Each nm line is address, type and name, and a line that does not yield all three fields
        // is skipped; the part from '@' on is cut so that a versioned name such as "mlog@@X"
        // counts as "mlog".
        if (sscanf(line, "%63s %7s %255s", address, type, name) == 3)
            names.insert(std::string(name).substr(0, std::string(name).find('@')));
    }
    // pclose gives nm's exit status, so a missing or failing nm stops the test before the set is
    // compared.
    ASSERT_EQ(pclose(nm), 0);
    const std::set<std::string> expected = {
        "mlog_init",      "mlog_open",         "mlog",          "mlog_sys",      "mlog_fatal",
        "mlog_close",     "mlog_set_loglevel", "mlog_connect",  "mlog_close_ex", "mlog_connect_ex",
        "mlog_getmyaddr", "mlog_set_home",     "mlog_set_async", "mlog_dropped_total"};
    EXPECT_EQ(names, expected);
}

TEST(Libdrel, LoadedLibraryFallsBackWhenNoCollectorListens) {
    void* lib = dlopen(LIBDREL_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(lib, nullptr) << dlerror();
    auto set_home = reinterpret_cast<int (*)(const char*)>(dlsym(lib, "mlog_set_home"));
    auto init = reinterpret_cast<int (*)(int, MlogHandle*, int)>(dlsym(lib, "mlog_init"));
    auto log = reinterpret_cast<int (*)(MlogHandle*, int, int, const char*, ...)>(dlsym(lib, "mlog"));
    auto close = reinterpret_cast<int (*)(MlogHandle*)>(dlsym(lib, "mlog_close"));
    ASSERT_TRUE(set_home && init && log && close);
    char pattern[] = "/tmp/corvane-libdrel-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    std::string conf = std::string(pattern) + "/mlog.conf";
    FILE* f = fopen(conf.c_str(), "w");
    fputs("port=1\n", f); // nothing listens on port 1 of the loopback
    fclose(f);
    ASSERT_EQ(set_home(pattern), 0);
    MlogHandle h;
    // With the last argument 1, init does not try to connect, so it succeeds although nothing
    // listens on the port.
    EXPECT_EQ(init(1, &h, 1), 0);
    // Level 11 is above the default threshold of 10, so the line is dropped and the call reports
    // 0.
    EXPECT_EQ(log(&h, 11, 1, "filtered"), 0);
    // Level 5 passes the threshold; the send fails, the line goes to the fallback, and the call
    // reports -1.
    EXPECT_EQ(log(&h, 5, 1, "to the fallback %d", 1), -1);
    EXPECT_EQ(close(&h), 0);
    remove(conf.c_str());
    rmdir(pattern);
    dlclose(lib);
}

} // namespace
