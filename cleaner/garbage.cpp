#include "garbage.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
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

bool parse_options(const std::vector<std::string>& args, Options& options) {
    for (size_t i = 0; i < args.size(); ++i) {
        if (i + 1 >= args.size()) return false;
        if (args[i] == "-f") {
            // A longer name would be cut to another file's name: refuse it.
            if (args[i + 1].size() > 1023) return false;
            options.conf = args[++i];
        } else if (args[i] == "-l") {
            options.level = leading_number(args[++i].c_str());
            options.level_set = true;
        } else {
            return false;
        }
    }
    return true;
}

} // namespace corvane::cleaner
