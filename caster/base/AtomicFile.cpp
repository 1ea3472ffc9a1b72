/*
 * Writes whole texts to descriptors and replaces files through a synced "<path>.tmp" that is
 * renamed over the target. Reason builds the text every failure reports, and SyncDirectoryOf
 * finishes a successful replacement.
 */
#include "AtomicFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

std::string Reason(const char* what, const std::string& path, int err) {
    return std::string(what) + " " + path + ": " + std::strerror(err);
}

} // namespace

bool WriteAll(int fd, std::string_view text) {
    const char* p = text.data();
    size_t left = text.size();
    // A short write moves p forward and reduces left by what was written, and an interrupted call
    // is retried, so only a real error ends the loop early.
    while (left > 0) {
        ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        p += n;
        left -= size_t(n);
    }
    return true;
}

void SyncDirectoryOf(const std::string& path) {
    size_t slash = path.rfind('/');
    // "count/a.txt" gives "count", "/a.txt" gives "/" and a bare "a.txt" the working directory. A
    // directory that cannot be opened is skipped without error.
    std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
}

bool ReplaceFileAtomically(const std::string& path, std::string_view text, mode_t mode, std::string* error) {
    const std::string tmp = path + ".tmp";
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0) {
        if (error) *error = Reason("cannot open", tmp, errno);
        return false;
    }
    // A temporary file left by someone else may carry wider permissions than O_CREAT gives.
    bool ok = ::fchmod(fd, mode) == 0 && WriteAll(fd, text) && ::fsync(fd) == 0;
    // Kept before close, which may change errno. A close failure replaces it only when every
    // earlier step succeeded.
    int err = errno;
    if (::close(fd) != 0 && ok) {
        ok = false;
        err = errno;
    }
    if (!ok) {
        ::unlink(tmp.c_str());
        if (error) *error = Reason("cannot write", tmp, err);
        errno = err;
        return false;
    }
    // rename replaces the file in one step: a crash leaves the old or the new file.
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
        if (error) *error = Reason("cannot rename to", path, errno);
        return false;
    }
    SyncDirectoryOf(path);
    return true;
}
