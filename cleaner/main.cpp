// dunmarr: deletes files older than a per-directory time to live, under the rules of
// garbage.conf, once, and exits. Single-threaded.
#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

#include "garbage.h"
#include "logging/runtime/ntrt.h"

using namespace corvane::cleaner;

int main(int argc, char** argv) {
    // --home (the directory of garbage.conf, mlog.conf and the identity files) is taken out
    // first: the log handle needs it before it opens.
    std::string home = "/var/lib/corvane";
    std::vector<std::string> args;
    bool home_ok = true;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--home") {
            if (i + 1 < argc)
                home = argv[++i];
            else
                home_ok = false;
        } else if (a.rfind("--home=", 0) == 0) {
            home = a.substr(7);
        } else {
            args.push_back(a);
        }
    }

    // The cleaner's runtime keeps rooted paths as they are: rule directories are used as written.
    nt_init();
    mlog_set_home(home.c_str());
    mlog_init(3, &g_log, 0);
    mlog(&g_log, 5, 0, "start garbage collecter");

    int result = -1;
    Options options;
    if (!home_ok || !parse_options(args, options)) {
        std::fputs(kUsage, stdout);
    } else {
        if (options.level_set) mlog_set_loglevel(&g_log, options.level);
        std::string conf = options.conf.empty() ? home + "/garbage.conf" : options.conf;
        if (read_conf(conf.c_str()) == 0) {
            int64_t now = static_cast<int64_t>(std::time(nullptr));
            for (const GarbageRule& rule : g_rules)
                check_dir(rule.name.c_str(), rule.ttl, now);
            result = 0;
        }
    }
    mlog(&g_log, 5, 0, "finish garbage collecter <%d>", result);
    mlog_close(&g_log);
    return result;
}
