// corvane-account: adds, lists and disables caster accounts in lic.dat and licdisablelist.dat,
// with the caster's own account store (CAccountStore) doing the reading and appending, so the
// tool follows the same rules as the caster: files created with mode 0600, appends that end a
// last line lacking its line end first, lines the loader reads back as written.
//
//   corvane-account [--home DIR] add USER [--key KEY | --plain] [--clients N] [--mounts N]
//                                         [--expires YYYYMMDD] [--desc TEXT]
//   corvane-account [--home DIR] list
//   corvane-account [--home DIR] disable KEY... | --user USER
//
// Single-threaded. A running caster sees the changes at its next account load (start or
// "Reload User"). Concurrent runs of the tool are serialised by an exclusive flock on lic.dat.
#include "caster/accounts/AccountKey.h"
#include "caster/accounts/AccountStore.h"
#include "corvane_version.h"

#include <fcntl.h>
#include <getopt.h>
#include <grp.h>
#include <strings.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <shared_mutex>
#include <string>
#include <vector>

namespace {

constexpr const char* kDefaultHome = "/var/lib/corvane";

// Limits of the account dialog: client limit 0..9999, mountpoint limit 0..100 (0 = unlimited),
// user names of 1..16 characters from a-z, A-Z, 0-9, "-", "_", ".".
constexpr long kMaxClients = 9999;
constexpr long kMaxMounts = 100;
constexpr size_t kMaxUser = 16;
// A plain key is the password itself; the caster compares at most 8 characters.
constexpr size_t kMaxPlainKey = 8;
// Digits of the random text that takes the place of the dialog's tick text in the cipher key.
constexpr size_t kTickDigits = 16;

void Usage(FILE* out) {
    std::fprintf(out,
                 "usage: corvane-account [--home DIR] add USER [--key KEY | --plain] [--clients N]\n"
                 "                          [--mounts N] [--expires YYYYMMDD] [--desc TEXT]\n"
                 "       corvane-account [--home DIR] list\n"
                 "       corvane-account [--home DIR] disable KEY... | disable --user USER\n"
                 "Manages the caster's accounts in DIR/lic.dat and DIR/licdisablelist.dat.\n"
                 "  --home DIR, --dir DIR  the caster's working directory (default %s)\n"
                 "  --key KEY       plain account key (1 to 8 characters, no blanks or controls)\n"
                 "  --plain         generate a random plain key instead of an enciphered one\n"
                 "                  (default: an enciphered key, as the caster's user dialog makes)\n"
                 "  --clients N     rovers online at once, 0 to 9999 (default 0: unlimited)\n"
                 "  --mounts N      sources mounted at once, 0 to 100 (default 0: unlimited)\n"
                 "  --expires DATE  refused from that day on, YYYYMMDD (default: never)\n"
                 "  --desc TEXT     description (default: the local time)\n"
                 "  --user USER     disable: every account of that user name\n"
                 "  -h, --help      show this help and exit\n"
                 "  -V, --version   show the version and exit\n"
                 "A running caster reads the changes at its next start or \"Reload User\".\n"
                 "Exit code 0 on success, 1 when an account or file could not be handled,\n"
                 "2 for a wrong command line or value.\n",
                 kDefaultHome);
}

int Wrong(const char* format, const char* value) {
    std::fprintf(stderr, "corvane-account: ");
    std::fprintf(stderr, format, value);
    std::fputc('\n', stderr);
    return 2;
}

struct Options {
    std::string home = kDefaultHome;
    std::string command;
    std::vector<std::string> operands;
    std::string key;
    bool keySet = false;
    bool plain = false;
    long clients = 0;
    long mounts = 0;
    std::string expires = "00000000";
    std::string desc;
    bool descSet = false;
    std::string user;
    bool userSet = false;
    std::vector<std::string> addOnly; // options given that only "add" takes
};

// A whole decimal number within [lo, hi]; false for anything else (signs, blanks, overflow).
bool ParseNumber(const char* text, long lo, long hi, long* value) {
    if (*text < '0' || *text > '9') return false;
    errno = 0;
    char* end = nullptr;
    const long v = std::strtol(text, &end, 10);
    if (errno != 0 || *end != '\0' || v < lo || v > hi) return false;
    *value = v;
    return true;
}

bool IsUserName(const std::string& s) {
    if (s.empty() || s.size() > kMaxUser) return false;
    return std::all_of(s.begin(), s.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
               c == '_' || c == '.';
    });
}

std::string Lower(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

bool RandomBytes(void* buf, size_t n) {
    auto* p = static_cast<unsigned char*>(buf);
    while (n > 0) {
        const ssize_t got = getrandom(p, n, 0);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        p += got;
        n -= static_cast<size_t>(got);
    }
    return true;
}

// count random characters from alphabet (unbiased: bytes past the last whole multiple of the
// alphabet's size are drawn again).
bool RandomText(const std::string& alphabet, size_t count, std::string* out) {
    const unsigned limit = 256 - 256 % static_cast<unsigned>(alphabet.size());
    out->clear();
    while (out->size() < count) {
        unsigned char b = 0;
        if (!RandomBytes(&b, 1)) return false;
        if (b < limit) out->push_back(alphabet[b % alphabet.size()]);
    }
    return true;
}

bool IsAlnum(const std::string& s) {
    return std::all_of(s.begin(), s.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    });
}

int ParseCommandLine(int argc, char** argv, Options& o) {
    enum { OPT_HOME = 256, OPT_KEY, OPT_PLAIN, OPT_CLIENTS, OPT_MOUNTS, OPT_EXPIRES, OPT_DESC, OPT_USER };
    static const option kOptions[] = {
        {"home", required_argument, nullptr, OPT_HOME},
        {"dir", required_argument, nullptr, OPT_HOME},
        {"key", required_argument, nullptr, OPT_KEY},
        {"plain", no_argument, nullptr, OPT_PLAIN},
        {"clients", required_argument, nullptr, OPT_CLIENTS},
        {"mounts", required_argument, nullptr, OPT_MOUNTS},
        {"expires", required_argument, nullptr, OPT_EXPIRES},
        {"desc", required_argument, nullptr, OPT_DESC},
        {"user", required_argument, nullptr, OPT_USER},
        {"help", no_argument, nullptr, 'h'},
        {"version", no_argument, nullptr, 'V'},
        {nullptr, 0, nullptr, 0},
    };
    int opt;
    while ((opt = getopt_long(argc, argv, "hV", kOptions, nullptr)) != -1) {
        switch (opt) {
        case OPT_HOME:
            o.home = optarg;
            break;
        case OPT_KEY:
            o.key = optarg;
            o.keySet = true;
            o.addOnly.push_back("--key");
            break;
        case OPT_PLAIN:
            o.plain = true;
            o.addOnly.push_back("--plain");
            break;
        case OPT_CLIENTS:
            if (!ParseNumber(optarg, 0, kMaxClients, &o.clients))
                return Wrong("--clients: \"%s\" is not a number from 0 to 9999", optarg);
            o.addOnly.push_back("--clients");
            break;
        case OPT_MOUNTS:
            if (!ParseNumber(optarg, 0, kMaxMounts, &o.mounts))
                return Wrong("--mounts: \"%s\" is not a number from 0 to 100", optarg);
            o.addOnly.push_back("--mounts");
            break;
        case OPT_EXPIRES: {
            long ignored = 0;
            if (std::strlen(optarg) != 8 || !ParseNumber(optarg, 0, 99999999, &ignored))
                return Wrong("--expires: \"%s\" is not a date YYYYMMDD", optarg);
            o.expires = optarg;
            o.addOnly.push_back("--expires");
            break;
        }
        case OPT_DESC:
            o.desc = optarg;
            o.descSet = true;
            o.addOnly.push_back("--desc");
            break;
        case OPT_USER:
            o.user = optarg;
            o.userSet = true;
            break;
        case 'h':
            Usage(stdout);
            std::exit(0);
        case 'V':
            std::printf("corvane-account (Corvane) %s\n", CORVANE_VERSION);
            std::exit(0);
        default:
            Usage(stderr);
            return 2;
        }
    }
    if (optind >= argc) {
        Usage(stderr);
        return 2;
    }
    o.command = argv[optind++];
    for (; optind < argc; ++optind)
        o.operands.emplace_back(argv[optind]);

    auto wrongUse = [&](const char* what) {
        std::fprintf(stderr, "corvane-account: %s\n", what);
        Usage(stderr);
        return 2;
    };
    if (o.command == "add") {
        if (o.operands.size() != 1) return wrongUse("add takes one user name");
        if (o.userSet) return wrongUse("add takes the user name as its operand, not --user");
        if (o.keySet && o.plain) return wrongUse("--key and --plain exclude each other");
    } else if (o.command == "list" || o.command == "disable") {
        if (!o.addOnly.empty()) return wrongUse((o.addOnly.front() + " belongs to add").c_str());
        if (o.command == "list" && (!o.operands.empty() || o.userSet))
            return wrongUse("list takes no argument");
        if (o.command == "disable" && o.operands.empty() == !o.userSet)
            return wrongUse("disable takes account keys or --user USER");
    } else {
        return wrongUse(("unknown command \"" + o.command + "\"").c_str());
    }
    return 0;
}

// Run as root on a home directory that belongs to another user (the caster's service user),
// the tool works as that user, so the files it creates belong to the caster and not to root.
bool BecomeOwnerOf(const std::string& home) {
    struct stat st {};
    if (::stat(home.c_str(), &st) != 0) {
        std::fprintf(stderr, "corvane-account: %s: %s\n", home.c_str(), std::strerror(errno));
        return false;
    }
    if (!S_ISDIR(st.st_mode)) {
        std::fprintf(stderr, "corvane-account: %s: not a directory\n", home.c_str());
        return false;
    }
    if (::geteuid() != 0 || st.st_uid == 0) return true;
    if (::setgroups(0, nullptr) != 0 || ::setgid(st.st_gid) != 0 || ::setuid(st.st_uid) != 0) {
        std::fprintf(stderr, "corvane-account: cannot switch to the owner of %s: %s\n", home.c_str(),
                     std::strerror(errno));
        return false;
    }
    return true;
}

std::string PathIn(const std::string& home, const char* name) {
    return home.back() == '/' ? home + name : home + "/" + name;
}

// Opens (creating with mode 0600 when missing) and locks lic.dat for the tool's whole run.
// Warns when an existing file can be read by others: its keys are the users' passwords.
int LockLicFile(const std::string& path) {
    int fd;
    do {
        fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        std::fprintf(stderr, "corvane-account: cannot open %s: %s\n", path.c_str(), std::strerror(errno));
        return -1;
    }
    while (::flock(fd, LOCK_EX) != 0) {
        if (errno != EINTR) {
            std::fprintf(stderr, "corvane-account: cannot lock %s: %s\n", path.c_str(), std::strerror(errno));
            ::close(fd);
            return -1;
        }
    }
    struct stat st {};
    if (::fstat(fd, &st) == 0 && (st.st_mode & 077) != 0)
        std::fprintf(stderr,
                     "corvane-account: warning: %s has mode %04o; the account keys are passwords, "
                     "consider chmod 600\n",
                     path.c_str(), static_cast<unsigned>(st.st_mode & 07777));
    return fd;
}

// Next free index: one above the highest numeric index of any loaded account, "%05d".
std::string NextIndex(const std::map<std::string, AccountRecord>& table) {
    long highest = 0;
    for (const auto& [key, r] : table) {
        if (r.m_strIndex.empty()) continue;
        errno = 0;
        const long v = std::strtol(r.m_strIndex.c_str(), nullptr, 10);
        if (errno == 0 && v > highest && v < INT_MAX) highest = v;
    }
    char text[24];
    std::snprintf(text, sizeof text, "%05ld", highest + 1);
    return text;
}

std::string LocalTimeText() {
    const time_t now = std::time(nullptr);
    struct tm t {};
    localtime_r(&now, &t);
    char text[32];
    std::strftime(text, sizeof text, "%y-%m-%d-%H:%M:%S-", &t);
    return text;
}

int Add(CAccountStore& store, std::shared_mutex& lock, const Options& o) {
    const std::string& given = o.operands.front();
    if (!IsUserName(given))
        return Wrong("user name \"%s\": use 1 to 16 of a-z, A-Z, 0-9, \"-\", \"_\", \".\"", given.c_str());
    const std::string user = Lower(given);
    if (o.keySet && !IsAccountKeyText(o.key))
        return Wrong("--key \"%s\": use 1 to 8 characters without blanks or control characters",
                     o.key.c_str());
    std::string desc = o.descSet ? o.desc : LocalTimeText();
    if (desc.find_first_of(std::string("\r\n\0", 3)) != std::string::npos)
        return Wrong("--desc: %s", "the description must be one line");
    // Terminal escapes and the like would reach lic.dat and every list that shows it; a tab is
    // what a blank is stored as.
    std::string probe = desc;
    std::replace(probe.begin(), probe.end(), '\t', ' ');
    if (HasControlBytes(probe)) return Wrong("--desc: %s", "the description must not hold control characters");
    // The dialog's rule: blanks of the description are stored as tabs, so it stays field 7.
    std::replace(desc.begin(), desc.end(), ' ', '\t');
    if (desc.empty()) desc = "-";

    char clients[16], mounts[16];
    std::snprintf(clients, sizeof clients, "%05ld", o.clients);
    std::snprintf(mounts, sizeof mounts, "%03ld", o.mounts);

    std::string index;
    {
        std::shared_lock hold(lock);
        index = NextIndex(store.Table());
    }

    // An enciphered key is derived from the account block with a key text of index, a random
    // text and the user name; the dialog used its tick count there, which can be guessed. Keys
    // with "+" or "/" are drawn again so that every key can stand in a URL as it is.
    std::string line, key;
    for (int attempt = 0; attempt < 64 && key.empty(); ++attempt) {
        std::string tick = "0", keyField;
        if (o.keySet) {
            keyField = o.key;
        } else if (o.plain) {
            if (!RandomText("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", kMaxPlainKey,
                            &keyField))
                break;
        } else {
            if (!RandomText("0123456789", kTickDigits, &tick)) break;
            tick[0] = tick[0] == '0' ? '1' : tick[0];
            const std::string block = std::string("NL") + clients + mounts + o.expires;
            keyField = EncodeAccountKey(block, index + tick + user);
        }
        const std::string candidate = index + " " + user + " " + keyField + " " + tick + " " + o.expires +
                                      " " + clients + " " + mounts + " " + desc + " OK";
        AccountRecord r;
        if (!ParseAccountLine(candidate, &r) || r.m_strUser != user || r.m_nClientLimit != o.clients ||
            r.m_nMountLimit != o.mounts || r.m_nExpireDate != std::atoi(o.expires.c_str())) {
            std::fprintf(stderr, "corvane-account: internal error: the account line does not read back\n");
            return 1;
        }
        if (o.keySet) {
            if (store.HasAccount(r.m_strKey)) {
                std::fprintf(stderr, "corvane-account: the key %s is already in use; nothing added\n",
                             r.m_strKey.c_str());
                return 1;
            }
        } else if (!IsAlnum(r.m_strKey) || store.HasAccount(r.m_strKey)) {
            continue;
        }
        if (!store.AddAccount(candidate, r)) {
            std::fprintf(stderr, "corvane-account: cannot append to %s: %s\n",
                         PathIn(o.home, "lic.dat").c_str(), std::strerror(errno));
            return 1;
        }
        line = candidate;
        key = r.m_strKey;
    }
    if (key.empty()) {
        std::fprintf(stderr, "corvane-account: no unused key could be generated\n");
        return 1;
    }
    std::printf("index %s\nuser %s\nkey %s\n", index.c_str(), user.c_str(), key.c_str());
    std::printf("NtripServer Password:%s@%s, NtripClient User:%s, Password:%s\n", user.c_str(), key.c_str(),
                user.c_str(), key.c_str());
    return 0;
}

int List(CAccountStore& store, std::shared_mutex& lock) {
    std::vector<AccountRecord> rows;
    {
        std::shared_lock hold(lock);
        for (const auto& [key, r] : store.Table())
            if (!r.m_strIndex.empty()) rows.push_back(r);
    }
    std::sort(rows.begin(), rows.end(), [](const AccountRecord& a, const AccountRecord& b) {
        return strcasecmp(a.m_strIndex.c_str(), b.m_strIndex.c_str()) < 0;
    });
    std::printf("%-7s %-16s %-8s %7s %6s %8s %-8s %s\n", "INDEX", "USER", "KEY", "CLIENTS", "MOUNTS",
                "EXPIRES", "STATE", "DESCRIPTION");
    for (AccountRecord& r : rows) {
        std::replace(r.m_strDesc.begin(), r.m_strDesc.end(), '\t', ' ');
        std::printf("%-7s %-16s %-8s %7d %6d %8d %-8s %s\n", r.m_strIndex.c_str(), r.m_strUser.c_str(),
                    r.m_strKey.c_str(), r.m_nClientLimit, r.m_nMountLimit, r.m_nExpireDate,
                    r.m_bDisabled ? "disabled" : "active", r.m_strDesc.c_str());
    }
    return 0;
}

int Disable(CAccountStore& store, std::shared_mutex& lock, const Options& o) {
    std::vector<std::string> keys;
    {
        std::shared_lock hold(lock);
        if (o.userSet) {
            for (const auto& [key, r] : store.Table())
                if (!r.m_strIndex.empty() && strcasecmp(r.m_strUser.c_str(), o.user.c_str()) == 0)
                    keys.push_back(key);
            if (keys.empty()) {
                std::fprintf(stderr, "corvane-account: no account of user \"%s\"\n", o.user.c_str());
                return 1;
            }
        } else {
            keys = o.operands;
        }
    }
    int rc = 0;
    for (const std::string& key : keys) {
        bool known = false, disabled = false;
        {
            std::shared_lock hold(lock);
            const auto it = store.Table().find(key);
            known = it != store.Table().end() && !it->second.m_strIndex.empty();
            disabled = known && it->second.m_bDisabled != 0;
        }
        if (!IsAccountKeyText(key) || !known) {
            std::fprintf(stderr, "corvane-account: no account with the key \"%s\"\n", key.c_str());
            rc = 1;
        } else if (disabled) {
            std::printf("%s already disabled\n", key.c_str());
        } else if (!store.DisableAccount(key)) {
            std::fprintf(stderr, "corvane-account: cannot append to %s: %s\n",
                         PathIn(o.home, "licdisablelist.dat").c_str(), std::strerror(errno));
            rc = 1;
        } else {
            std::printf("%s disabled\n", key.c_str());
        }
    }
    return rc;
}

} // namespace

int main(int argc, char** argv) {
    Options o;
    if (const int rc = ParseCommandLine(argc, argv, o); rc != 0) return rc;
    if (o.home.empty()) o.home = ".";
    if (!BecomeOwnerOf(o.home)) return 1;
    const int lockFd = LockLicFile(PathIn(o.home, "lic.dat"));
    if (lockFd < 0) return 1;

    std::shared_mutex lock;
    CAccountStore store(lock);
    store.SetWorkDir(o.home);
    store.LoadAccounts();

    int rc;
    if (o.command == "add")
        rc = Add(store, lock, o);
    else if (o.command == "list")
        rc = List(store, lock);
    else
        rc = Disable(store, lock, o);
    ::close(lockFd);
    return rc;
}
