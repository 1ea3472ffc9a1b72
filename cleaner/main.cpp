// dunmarr: deletes files older than a per-directory time to live, under the rules of
// garbage.conf, once, and exits. Single-threaded.
//
// Exit codes: 0 when the rules were read, 255 when they could not be, 2 for a wrong command
// line (the usage goes to standard error). A wrong command line, --help and --version end
// before the log handle opens, so they answer at once even when no collector listens.
#include <cstdio>
#include <ctime>
#include <string>

#include "corvane_version.h"
#include "garbage.h"
#include "logging/runtime/ntrt.h"

using namespace corvane::cleaner;

int main(int argc, char** argv) {
    // Parsed first: --home (the directory of garbage.conf, mlog.conf and the identity files)
    // is needed before the log handle opens.
    Options options;
    const Parsed parsed = parse_options(argc, argv, options);
    if (parsed == Parsed::Help) {
        print_help(stdout);
        return 0;
    }
    if (parsed == Parsed::Version) {
        std::printf("dunmarr (Corvane) %s\n", CORVANE_VERSION);
        return 0;
    }
    if (parsed == Parsed::Wrong) {
        print_help(stderr);
        return 2;
    }

    // The cleaner's runtime keeps rooted paths as they are: rule directories are used as written.
    nt_init();
    mlog_set_home(options.home.c_str());
    mlog_init(3, &g_log, 0);
    mlog(&g_log, 5, 0, "start garbage collecter");

    int result = -1;
    if (options.level_set) mlog_set_loglevel(&g_log, options.level);
    std::string conf = options.conf.empty() ? options.home + "/garbage.conf" : options.conf;
    if (read_conf(conf.c_str()) == 0) {
        int64_t now = static_cast<int64_t>(std::time(nullptr));
        for (const GarbageRule& rule : g_rules)
            check_dir(rule.name.c_str(), rule.ttl, now);
        result = 0;
    }
    mlog(&g_log, 5, 0, "finish garbage collecter <%d>", result);
    mlog_close(&g_log);
    return result;
}
