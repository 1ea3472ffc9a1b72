#include "garbage.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <getopt.h>
#include <sys/stat.h>

#include "logging/runtime/ntrt.h"

namespace corvane::cleaner {

MlogHandle g_log;
std::vector<GarbageRule> g_rules;

namespace {

// The runtime's error text for the current errno; valid until the next call.
const char* error_text(int number) {
    static char text[NT_STRERROR_SIZE];
    nt_strerror(number, text);
    return text;
}

// Digits at the start of text, saturating at the largest int32_t. No digits give 0.
int32_t leading_number(const char* text) {
    int64_t value = 0;
    for (; *text >= '0' && *text <= '9'; ++text) {
        value = value * 10 + (*text - '0');
        if (value > INT32_MAX) value = INT32_MAX;
    }
    return static_cast<int32_t>(value);
}

} // namespace

bool parse_rule_line(const char* line, std::string& name, int32_t& ttl) {
    const char* end = line;
    while (*end != '\0' && *end != ' ' && *end != '\t')
        ++end;
    if (*end == '\0') return false;
    name.assign(line, static_cast<size_t>(end - line));
    while (*end == ' ' || *end == '\t')
        ++end;
    ttl = leading_number(end);
    return true;
}

void add_rule(const char* name, int32_t ttl) {
    mlog(&g_log, 21, 0, "add_rule: name=%s ttl=%d", name, ttl);
    g_rules.push_back(GarbageRule{name, ttl});
}

int read_conf(const char* path) {
    NtStream* file = nt_fopen(path, "r");
    if (file == nullptr) {
        mlog(&g_log, 5, 0, "read_conf: fopen(%s): %s", path, error_text(errno));
        return -1;
    }
    if (nt_flock(nt_fileno(file), NT_LOCK_SH) != 0) {
        mlog(&g_log, 5, 0, "read_conf. flock(%s). %s", path, error_text(errno));
        nt_fclose(file);
        return -1;
    }
    char line[kLineSize];
    std::string name;
    int32_t ttl = 0;
    while (nt_fgets(line, sizeof line, file) != nullptr)
        if (parse_rule_line(line, name, ttl)) add_rule(name.c_str(), ttl);
    nt_flock(nt_fileno(file), NT_LOCK_UN);
    nt_fclose(file);
    return 0;
}

int check_dir(const char* path, int32_t ttl, int64_t now) {
    mlog(&g_log, 50, 0, "check_dir(%s, %d)", path, ttl);
    // An empty name names no directory. (The runtime would list the working directory, and
    // "%s/%s" would then turn its entries into paths under the file system root.)
    NtDir* dir = nullptr;
    if (*path == '\0')
        errno = ENOENT;
    else
        dir = nt_opendir(path);
    if (dir == nullptr) {
        mlog(&g_log, 5, 0, "opendir(%s): %s", path, error_text(errno));
        return -1;
    }
    char entry[kPathSize];
    while (const char* name = nt_readdir(dir)) {
        if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
        int n = std::snprintf(entry, sizeof entry, "%s/%s", path, name);
        if (n < 0 || static_cast<size_t>(n) >= sizeof entry) {
            // A cut path would name another file: leave the entry alone.
            mlog(&g_log, 5, 0, "stat(%s/%s): %s", path, name, error_text(ENAMETOOLONG));
            continue;
        }
        // Symbolic links are judged as themselves, never by their target: a link to a
        // directory outside the tree is not entered, and a link is not deleted.
        struct stat link {};
        if (lstat(nt_path(entry).c_str(), &link) == 0 && S_ISLNK(link.st_mode)) {
            mlog(&g_log, 20, 0, "stat(%s): no check???", entry);
            continue;
        }
        NtStat st{};
        if (nt_stat(entry, &st) != 0) {
            mlog(&g_log, 5, 0, "stat(%s): %s", entry, error_text(errno));
            continue;
        }
        if (st.mode & NT_S_IFDIR) {
            mlog(&g_log, 90, 0, "stat(%s): dir", entry);
            if (check_dir(entry, ttl, now) == -1) break;
            continue;
        }
        if (!(st.mode & NT_S_IFREG) || !S_ISREG(link.st_mode)) {
            mlog(&g_log, 20, 0, "stat(%s): no check???", entry);
            continue;
        }
        mlog(&g_log, 20, 0, "stat(%s): time=%u ttl=%d now=%u", entry, static_cast<unsigned>(st.mtime), ttl,
             static_cast<unsigned>(now));
        if (is_expired(st.mtime, ttl, now)) {
            mlog(&g_log, 9, 0, "remove: %s", entry);
            if (nt_unlink(entry) != 0) mlog(&g_log, 5, 0, "unlink(%s): %s", entry, error_text(errno));
        }
    }
    nt_closedir(dir);
    return 0;
}

Parsed parse_options(int argc, char** argv, Options& options) {
    enum { OPT_HOME = 256 };
    static const option kOptions[] = {
        {"home", required_argument, nullptr, OPT_HOME},
        {"help", no_argument, nullptr, 'h'},
        {"version", no_argument, nullptr, 'V'},
        {nullptr, 0, nullptr, 0},
    };
    optind = 0; // full re-initialisation, so the parser can run more than once in a process
    int opt;
    while ((opt = getopt_long(argc, argv, "f:l:hV", kOptions, nullptr)) != -1) {
        switch (opt) {
        case OPT_HOME:
            options.home = optarg;
            break;
        case 'f':
            // A longer name would be cut to another file's name: refuse it.
            if (std::strlen(optarg) > 1023) {
                std::fprintf(stderr, "dunmarr: -f: file name longer than 1023 characters\n");
                return Parsed::Wrong;
            }
            options.conf = optarg;
            break;
        case 'l':
            options.level = leading_number(optarg);
            options.level_set = true;
            break;
        case 'h':
            return Parsed::Help;
        case 'V':
            return Parsed::Version;
        default:
            return Parsed::Wrong;
        }
    }
    if (optind < argc) {
        std::fprintf(stderr, "dunmarr: unexpected argument '%s'\n", argv[optind]);
        return Parsed::Wrong;
    }
    return Parsed::Run;
}

void print_help(FILE* out) {
    std::fputs(kUsage, out);
    std::fputs("Deletes every regular file older than its rule's time to live, once, and exits.\n"
               "  --home DIR     home directory: garbage.conf, mlog.conf (default /var/lib/corvane)\n"
               "  -f filename    rules file instead of garbage.conf in the home directory\n"
               "  -l loglevel    log threshold (default 10; 100 logs every file)\n"
               "  -h, --help     show this help and exit\n"
               "  -V, --version  show the version and exit\n"
               "Rules: one a line, a directory, blanks or tabs, a time to live in seconds.\n"
               "Exit code 0 when the rules were read, 255 when they could not be, 2 for a wrong\n"
               "command line.\n",
               out);
}

} // namespace corvane::cleaner
