// Buffered streams over file descriptors (4096-byte read and write buffers).
#include "ntrt.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace {

// Maps an fopen-style mode text to nt_open flags and to the stream's own flags.
struct ModeRow {
    const char* text;
    int open_flags;
    int stream_flags;
};

constexpr int kShare = NT_O_SHARE_READ | NT_O_SHARE_WRITE;
// Only these six exact texts match, since find_mode uses strcmp; a variant such as "rb" finds no
// row.
constexpr ModeRow kModes[] = {
    {"r", NT_O_RDONLY | kShare, NT_STREAM_READ},
    {"w", NT_O_WRONLY | NT_O_CREAT | NT_O_TRUNC | kShare, NT_STREAM_WRITE},
    {"a", NT_O_WRONLY | NT_O_CREAT | NT_O_APPEND | kShare, NT_STREAM_WRITE | NT_STREAM_TO_END},
    {"r+", NT_O_RDWR | kShare, NT_STREAM_READ | NT_STREAM_WRITE},
    {"w+", NT_O_RDWR | NT_O_CREAT | NT_O_TRUNC | kShare, NT_STREAM_READ | NT_STREAM_WRITE},
    {"a+", NT_O_RDWR | NT_O_CREAT | NT_O_APPEND | kShare,
     NT_STREAM_READ | NT_STREAM_WRITE | NT_STREAM_TO_END},
};

const ModeRow* find_mode(const char* mode) {
    if (mode == nullptr) return nullptr;
    for (const ModeRow& row : kModes)
        if (strcmp(row.text, mode) == 0) return &row;
    return nullptr;
}

// One block holds the stream header followed by a read buffer and a write buffer of
// NT_STREAM_BUFFER + 1 bytes each; on failure fd stays open and the caller closes it.
NtStream* wrap(int fd, int stream_flags) {
    // nt_open already moved to the end for appending, but a descriptor given to nt_fdopen may sit
    // anywhere.
    if ((stream_flags & NT_STREAM_TO_END) && lseek(fd, 0, SEEK_END) < 0) return nullptr;
    void* block = nt_localalloc(sizeof(NtStream) + 2 * (NT_STREAM_BUFFER + 1));
    if (block == nullptr) return nullptr;
    auto* s = static_cast<NtStream*>(block);
    char* buffers = static_cast<char*>(block) + sizeof(NtStream);
    *s = NtStream{buffers, 0, 0, buffers + NT_STREAM_BUFFER + 1, 0, fd, stream_flags, 3600000, 0};
    return s;
}

// Marks the stream failed with the current errno; a file stream also gives up its descriptor.
void fail(NtStream* s) {
    s->flags |= NT_STREAM_ERROR;
    s->last_errno = errno;
    // Only file streams lose their descriptor; afterwards nt_fgets reports EBADF, while nt_fputs
    // and nt_fflush return the stored errno.
    if (s->fd >= 0 && !(s->flags & NT_STREAM_SOCKET)) {
        close(s->fd);
        s->fd = -1;
    }
    // close may change errno, so the stored failure is put back.
    errno = s->last_errno;
}

} // namespace

NtStream* nt_fopen(const char* path, const char* mode) {
    const ModeRow* row = find_mode(mode);
    if (row == nullptr) {
        errno = EINVAL;
        return nullptr;
    }
    int fd = nt_open(path, row->open_flags);
    if (fd < 0) return nullptr;
    NtStream* s = wrap(fd, row->stream_flags);
    if (s == nullptr) {
        int e = errno;
        close(fd);
        errno = e;
    }
    return s;
}

NtStream* nt_fdopen(int fd, const char* mode) {
    const ModeRow* row = find_mode(mode);
    if (row == nullptr) {
        char text[160];
        snprintf(text, sizeof text, "nt_fdopen: invalid mode: %s", mode ? mode : "(null)");
        ntrt::report_event(ntrt::EventType::Error, text);
        errno = EINVAL;
        return nullptr;
    }
    // F_GETFD checks that fd is open without changing it; nt_fclose later closes this fd like one
    // that nt_fopen opened.
    if (fd < 0 || fcntl(fd, F_GETFD) == -1) {
        errno = EBADF;
        return nullptr;
    }
    return wrap(fd, row->stream_flags);
}

// Copies up to size - 1 bytes, stopping after the first newline, and terminates them: with size 5,
// "abcdef\n" gives "abcd" and leaves "ef\n" for the next call.
char* nt_fgets(char* buffer, int size, NtStream* s) {
    if (buffer == nullptr || size <= 0 || s == nullptr) {
        errno = EINVAL;
        return nullptr;
    }
    if (!(s->flags & NT_STREAM_READ) || s->fd < 0) {
        errno = EBADF;
        return nullptr;
    }
    size_t want = size_t(size) - 1, n = 0;
    while (n < want) {
        if (s->rpos == s->rcount) {
            if (s->flags & NT_STREAM_EOF) break;
            // Pending writes go out before reading, so a stream opened for both sees its own
            // buffered output in the file.
            if (s->wcount > 0 && nt_fflush(s) != 0) return nullptr;
            long got = nt_read(s->fd, s->rbuf, NT_STREAM_BUFFER);
            if (got < 0) {
                s->flags |= NT_STREAM_ERROR;
                s->last_errno = errno;
                return nullptr;
            }
            if (got == 0) {
                s->flags |= NT_STREAM_EOF;
                break;
            }
            s->rcount = size_t(got);
            s->rpos = 0;
        }
        size_t take = std::min(s->rcount - s->rpos, want - n);
        const char* start = s->rbuf + s->rpos;
        if (const void* lf = memchr(start, '\n', take))
            take = size_t(static_cast<const char*>(lf) - start) + 1;
        memcpy(buffer + n, start, take);
        n += take;
        s->rpos += take;
        if (buffer[n - 1] == '\n') break;
    }
    // Null at end of file with nothing read, and also when size is 1, since want is 0 and the
    // buffer is left untouched.
    if (n == 0) return nullptr;
    buffer[n] = '\0';
    return buffer;
}

// Writes out the whole write buffer; a write error fails the stream for good, while a zero-byte
// write keeps the rest.
int nt_fflush(NtStream* s) {
    if (s == nullptr) {
        errno = EINVAL;
        return -1;
    }
    if (s->flags & NT_STREAM_ERROR) {
        errno = s->last_errno;
        return -1;
    }
    size_t done = 0;
    while (done < s->wcount) {
        long n = nt_write(s->fd, s->wbuf + done, s->wcount - done);
        if (n < 0) {
            fail(s);
            return -1;
        }
        if (n == 0) {
            // Nothing more can be written: keep what is left for a later attempt.
            memmove(s->wbuf, s->wbuf + done, s->wcount - done);
            s->wcount -= done;
            // EOF here marks a stalled write; nt_fseek_end clears it.
            s->flags |= NT_STREAM_EOF;
            return -1;
        }
        done += size_t(n);
    }
    s->wcount = 0;
    return 0;
}

// Returns the text length, capped at INT_MAX, although the last bytes may stay buffered until
// nt_fflush or nt_fclose.
int nt_fputs(const char* text, NtStream* s) {
    if (text == nullptr || s == nullptr) {
        errno = EINVAL;
        return -1;
    }
    if (s->flags & NT_STREAM_ERROR) {
        errno = s->last_errno;
        return -1;
    }
    if (!(s->flags & NT_STREAM_WRITE) || s->fd < 0) {
        errno = EBADF;
        return -1;
    }
    size_t len = strlen(text), done = 0;
    while (done < len) {
        // With 4000 bytes buffered, a 200-byte text puts 96 bytes in to fill the buffer, flushes
        // it, and starts a new one with the other 104.
        size_t take = std::min(len - done, NT_STREAM_BUFFER - s->wcount);
        memcpy(s->wbuf + s->wcount, text + done, take);
        s->wcount += take;
        done += take;
        if (s->wcount == NT_STREAM_BUFFER && nt_fflush(s) != 0) return -1;
    }
    return len > size_t(INT_MAX) ? INT_MAX : int(len);
}

int nt_fseek_end(NtStream* s) {
    if (s == nullptr) {
        errno = EINVAL;
        return -1;
    }
    if (s->wcount > 0 && nt_fflush(s) != 0) return -1;
    if (s->fd < 0) {
        errno = EBADF;
        return -1;
    }
    // Read-ahead bytes not yet consumed are given back by moving the offset back before the buffer
    // is emptied.
    if (s->rpos < s->rcount) lseek(s->fd, -off_t(s->rcount - s->rpos), SEEK_CUR);
    s->rpos = s->rcount = 0;
    s->flags &= ~NT_STREAM_EOF;
    if (lseek(s->fd, 0, SEEK_END) < 0) return -1;
    return 0;
}

// Flushes, closes and frees the block even when flushing fails, reporting the errno of the first
// failure.
int nt_fclose(NtStream* s) {
    if (s == nullptr) {
        errno = EINVAL;
        return -1;
    }
    int rc = 0, e = 0;
    if (s->wcount > 0 && nt_fflush(s) != 0) {
        rc = -1;
        e = errno;
    }
    if (s->fd >= 0 && close(s->fd) != 0 && rc == 0) {
        rc = -1;
        e = errno;
    }
    // wrap took the block from nt_localalloc, so it must go back through nt_localfree; nt_free
    // would reject its tag.
    nt_localfree(s);
    if (rc != 0) errno = e;
    return rc;
}
