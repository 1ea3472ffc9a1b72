// The old-file cleaner: rules from garbage.conf and the walk that deletes expired files.
//
// Everything here runs on the program's single thread. Log lines go through the global handle
// g_log (category 3, code 0) with the levels 5 (start, finish, errors), 9 (deletions),
// 20 (per file), 21 (rules read), 50 (directories entered) and 90 (subdirectories found).
#ifndef CORVANE_CLEANER_GARBAGE_H
#define CORVANE_CLEANER_GARBAGE_H

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "logging/mlog.h"

namespace corvane::cleaner {

extern MlogHandle g_log;

// One rule: a directory tree and the time to live of its files, in seconds.
struct GarbageRule {
    std::string name;
    int32_t ttl;
};

// Rules in file order; lives until the program ends.
extern std::vector<GarbageRule> g_rules;

constexpr size_t kLineSize = 1024; // garbage.conf is read in pieces of at most 1023 characters
constexpr size_t kPathSize = 1024; // paths built by the walk hold at most 1023 characters

// Splits one configuration line into a rule: the name runs to the first blank or tab, the
// time to live is the run of digits after the blanks and tabs that follow (none gives 0,
// a run beyond the 32-bit range gives the largest value). A line without a blank or a tab
// gives no rule.
bool parse_rule_line(const char* line, std::string& name, int32_t& ttl);

// A file expires when its modification time plus the time to live lies before now.
// Computed in 64 bits, so no combination overflows.
inline bool is_expired(int64_t mtime, int32_t ttl, int64_t now) {
    return mtime + ttl < now;
}

// Appends a rule (logged at level 21).
void add_rule(const char* name, int32_t ttl);

// Reads the rules of the configuration file under a shared lock. 0, or -1 when the file
// cannot be opened or locked (logged at level 5).
int read_conf(const char* path);

// Walks one tree depth-first and deletes every regular file that has expired at now.
// Symbolic links are neither followed nor deleted, so the walk never leaves the tree.
// 0, or -1 when path cannot be opened as a directory.
int check_dir(const char* path, int32_t ttl, int64_t now);

// Command line of the cleaner.
struct Options {
    std::string home = "/var/lib/corvane"; // --home: garbage.conf, mlog.conf, identity files
    std::string conf;                      // -f: empty means garbage.conf under the home directory
    bool level_set = false;                // -l given
    int level = 0;                         // -l: the run of digits at the start of its value
};

enum class Parsed { Run, Help, Version, Wrong };

// Parses the command line with getopt_long: "--home DIR", "-f filename" and "-l loglevel" in
// any order, the last one winning; "-h"/"--help" and "-V"/"--version". Wrong for an unknown
// option, an option without its value, a file name over 1023 characters or any operand
// (getopt reports the first two on standard error). argv may be permuted.
Parsed parse_options(int argc, char** argv, Options& options);

constexpr const char* kUsage = "usage: dunmarr [-f filename] [-l loglevel]\n";

// The full help text: kUsage and one line per option.
void print_help(FILE* out);

} // namespace corvane::cleaner

#endif
