// Home and path bases and the path mapping.
#include "ntrt.h"
#include "ntrt_build.h"

#include <cerrno>
#include <cstring>
#include <strings.h>

namespace {

constexpr size_t kBaseSize = 1024;
constexpr size_t kMappedMax = 1343;

// Written by nt_init / nt_set_home at start-up, before other threads run; read afterwards.
char g_home_base[kBaseSize];
char g_path_base[kBaseSize];

int set_base(const char* home) {
    size_t len = home ? strlen(home) : 0;
    while (len > 1 && home[len - 1] == '/')
        --len;
    if (len == 1 && home[0] == '/') len = 0; // "/" becomes the base "/" below
    if (len + 2 > kBaseSize) {
        errno = ENAMETOOLONG;
        return -1;
    }
    if (home == nullptr || home[0] == '\0') {
        g_home_base[0] = '\0';
    } else {
        memcpy(g_home_base, home, len);
        g_home_base[len] = '/';
        g_home_base[len + 1] = '\0';
    }
    memcpy(g_path_base, g_home_base, strlen(g_home_base) + 1);
    return 0;
}

} // namespace

void nt_init() {
    set_base(ntrt::build::kDefaultHome);
}

int nt_set_home(const char* home) {
    return set_base(home);
}

const char* nt_home_base() {
    return g_home_base;
}

std::string nt_path(const char* path) {
    if (path == nullptr || path[0] == '\0') return std::string();
    bool keep = path[1] == ':' || (path[0] != '/' && path[0] != '\\') || (path[0] == '\\' && path[1] == '\\');
    std::string mapped;
    if (keep) {
        mapped = path;
    } else {
        mapped = g_home_base;
        mapped += path;
    }
    if (mapped.size() > kMappedMax) mapped.resize(kMappedMax);
    for (char& c : mapped)
        if (c == '\\') c = '/';
    // The mail tree may live elsewhere: "<home base>/home/mail..." takes the path base instead.
    size_t home_len = strlen(g_home_base);
    std::string mail = std::string(g_home_base) + "/home/mail";
    size_t n = home_len + 10;
    if (mapped.size() >= n && strncasecmp(mapped.c_str(), mail.c_str(), n) == 0)
        mapped = g_path_base + mapped.substr(home_len);
    return mapped;
}
