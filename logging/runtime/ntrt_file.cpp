// Files, byte-range locks, directories and file status.
#include "ntrt.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr size_t kDirName = 1024;

int open_flags(int flags) {
    int out = O_CLOEXEC | ((flags & NT_O_APPEND) ? O_APPEND : 0);
    out |= (flags & NT_O_RDWR) ? O_RDWR : (flags & NT_O_WRONLY) ? O_WRONLY : O_RDONLY;
    bool creat = flags & NT_O_CREAT, trunc = flags & NT_O_TRUNC, excl = flags & NT_O_EXCL;
    if (creat && excl)
        out |= O_CREAT | O_EXCL; // a new file only
    else if (creat)
        out |= O_CREAT | (trunc ? O_TRUNC : 0);
    else if (trunc)
        out |= O_TRUNC; // an existing file, emptied
    return out;
}

bool valid_fd(int fd) {
    return fd >= 0 && fcntl(fd, F_GETFD) != -1;
}

bool ends_with_icase(const char* name, const char* suffix) {
    size_t n = strlen(name), s = strlen(suffix);
    return n >= s && strcasecmp(name + n - s, suffix) == 0;
}

} // namespace

int nt_open(const char* path, int flags) {
    std::string mapped = nt_path(path);
    int fd;
    do {
        fd = open(mapped.c_str(), open_flags(flags), 0666);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return -1;
    // Appending writes always land at the end, so a buffered stream never overwrites lines that
    // another writer appended since this one last moved to the end.
    if ((flags & NT_O_APPEND) && lseek(fd, 0, SEEK_END) < 0) {
        int e = errno;
        close(fd);
        errno = e;
        return -1;
    }
    return fd;
}

long nt_read(int fd, void* buffer, size_t length) {
    ssize_t n;
    do {
        n = read(fd, buffer, length);
    } while (n < 0 && errno == EINTR);
    return long(n);
}

long nt_write(int fd, const void* buffer, size_t length) {
    ssize_t n;
    do {
        n = write(fd, buffer, length);
    } while (n < 0 && errno == EINTR);
    return long(n);
}

int nt_close(int fd) {
    return close(fd);
}

int nt_mkdir(const char* path) {
    return mkdir(nt_path(path).c_str(), 0777);
}

int nt_unlink(const char* path) {
    std::string mapped = nt_path(path);
    if (unlink(mapped.c_str()) == 0) return 0;
    int e = errno;
    struct stat st {};
    if ((e == EPERM || e == EACCES || e == EISDIR) && stat(mapped.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
        e = EISDIR;
    errno = e;
    return -1;
}

// Open-file-description locks: they belong to the descriptor's open file, like a lock held by
// a handle, and are not dropped when some other descriptor of the same file is closed.
int nt_flock(int fd, int operation) {
    if (!valid_fd(fd)) {
        errno = EBADF;
        return -1;
    }
    struct flock fl {};
    fl.l_whence = SEEK_SET;
    fl.l_start = 0;
    fl.l_len = 1;
    fl.l_type = F_UNLCK;
    fcntl(fd, F_OFD_SETLK, &fl);
    if (operation == NT_LOCK_UN) return 0;
    int base = operation & ~NT_LOCK_NB;
    if ((operation & ~(NT_LOCK_NB | NT_LOCK_SH | NT_LOCK_EX)) != 0 ||
        (base != NT_LOCK_SH && base != NT_LOCK_EX)) {
        errno = EINVAL;
        return -1;
    }
    fl.l_type = base == NT_LOCK_SH ? F_RDLCK : F_WRLCK;
    int cmd = (operation & NT_LOCK_NB) ? F_OFD_SETLK : F_OFD_SETLKW;
    int rc;
    do {
        rc = fcntl(fd, cmd, &fl);
    } while (rc < 0 && errno == EINTR);
    if (rc < 0) {
        errno = EINVAL;
        return -1;
    }
    return 0;
}

struct NtDir {
    DIR* handle;            // open listing, nullptr once exhausted (or for an empty directory)
    char current[kDirName]; // the entry that the next nt_readdir returns
    char name[kDirName];    // the name returned last
};

namespace {

// Reads ahead to the next entry other than "." and ".."; closes the listing at its end.
void advance(NtDir* dir) {
    for (;;) {
        errno = 0;
        dirent* entry = readdir(dir->handle);
        if (entry == nullptr) {
            closedir(dir->handle);
            dir->handle = nullptr;
            return;
        }
        if (strcmp(entry->d_name, ".") == 0 || strcmp(entry->d_name, "..") == 0) continue;
        size_t n = std::min(strlen(entry->d_name), kDirName - 1);
        memcpy(dir->current, entry->d_name, n);
        dir->current[n] = '\0';
        return;
    }
}

} // namespace

NtDir* nt_opendir(const char* path) {
    std::string mapped = nt_path(path);
    if (mapped.size() + 2 > kDirName - 1) {
        errno = ENAMETOOLONG;
        return nullptr;
    }
    DIR* handle = opendir(mapped.empty() ? "." : mapped.c_str());
    if (handle == nullptr) return nullptr;
    auto* dir = static_cast<NtDir*>(nt_malloc(sizeof(NtDir)));
    if (dir == nullptr) {
        closedir(handle);
        errno = ENOMEM;
        return nullptr;
    }
    dir->handle = handle;
    advance(dir);
    return dir;
}

const char* nt_readdir(NtDir* dir) {
    if (dir == nullptr || dir->handle == nullptr) {
        errno = EINVAL;
        return nullptr;
    }
    memcpy(dir->name, dir->current, sizeof dir->name);
    int saved = errno;
    advance(dir);
    errno = saved;
    return dir->name;
}

void nt_closedir(NtDir* dir) {
    if (dir == nullptr) return;
    if (dir->handle) closedir(dir->handle);
    nt_free(dir);
}

int nt_stat(const char* path, NtStat* status) {
    if (status == nullptr) {
        errno = EINVAL;
        return -1;
    }
    std::string mapped = nt_path(path);
    struct stat st {};
    if (stat(mapped.c_str(), &st) != 0) return -1;
    memset(status, 0, sizeof *status);
    status->atime = st.st_atim.tv_sec;
    status->ctime = st.st_ctim.tv_sec;
    status->mtime = st.st_mtim.tv_sec;
    unsigned mode = 0x100;
    if (S_ISDIR(st.st_mode))
        mode |= NT_S_IFDIR | 0x40;
    else
        mode |= NT_S_IFREG;
    if (st.st_mode & S_IWUSR) mode |= 0x80;
    const char* base = mapped.c_str();
    if (ends_with_icase(base, ".exe") || ends_with_icase(base, ".cmd") || ends_with_icase(base, ".bat") ||
        ends_with_icase(base, ".com"))
        mode |= 0x40;
    mode |= (mode & 0x1C0) >> 3;
    mode |= (mode & 0x1C0) >> 6;
    status->mode = uint16_t(mode);
    status->nlink = 1;
    status->size = uint64_t(st.st_size);
    return 0;
}
