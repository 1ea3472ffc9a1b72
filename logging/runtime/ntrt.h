// The portability runtime shared by the logging library, the collector and the cleaner.
//
// POSIX-style helpers (files, buffered streams, directories, byte-range locks, readiness
// waits, time, tagged memory, error texts) plus the diagnostic writer ntrt::syslog. The same
// sources are compiled three times; the CMake target picks the build and carries its define:
//
//   target        define              used by     differences
//   ntrt_lib      NTRT_BUILD_LIB      libdrel     syslog reports events (syslog(3), ident
//                                                 "Corvane/Internal"); "%m" -> "errno=N";
//                                                 home base /var/lib/corvane/; nt_strerror is
//                                                 the C library text; nt_poll takes 64 sockets
//   ntrt_logd     NTRT_BUILD_LOGD     drel        syslog writes the daily file
//                                                 <home>//var/log/system/YYYYMMDD.log, events
//                                                 under "Corvane/LOGD"; "%m" -> "errno=N";
//                                                 home base /var/lib/corvane/; nt_poll takes 4096
//   ntrt_cleaner  NTRT_BUILD_CLEANER  dunmarr     syslog writes the daily file as above, events
//                                                 under "Fernquist/Internal"; "%m" -> the
//                                                 nt_strerror text; home base empty (rooted
//                                                 paths stay rooted); nt_strerror is the system
//                                                 text, else the fixed "(winsock)"/"(ssl)" table
//
// Every helper reports failure as -1 (or nullptr) with errno set; errno values are Linux's.
//
// Threads: any thread may call any helper. Process-wide state is the home and path bases
// (written by nt_init / nt_set_home at start-up before other threads run, then only read), the
// live-block registry of the memory helpers (its own mutex) and the diagnostic writer (its own
// process-wide mutex). An NtStream or NtDir is used by one thread at a time.
#ifndef CORVANE_LOGGING_RUNTIME_NTRT_H
#define CORVANE_LOGGING_RUNTIME_NTRT_H

#include <cstddef>
#include <cstdint>
#include <string>

#if !defined(NTRT_BUILD_LIB) && !defined(NTRT_BUILD_LOGD) && !defined(NTRT_BUILD_CLEANER)
#error "link one of ntrt_lib, ntrt_logd or ntrt_cleaner: they define the runtime build"
#endif

// ---- start-up and path mapping -------------------------------------------------------------

// Sets the home and path bases to the build's defaults. Called once by each program at start
// (the library calls it when it is loaded).
void nt_init();

// Sets the home base and the path base to `home` followed by one "/" (an empty text gives the
// empty base). Returns 0, or -1 with errno ENAMETOOLONG when it does not fit in 1023 bytes.
int nt_set_home(const char* home);

// The current home base, including its trailing "/" (empty in the cleaner's default).
const char* nt_home_base();

// Maps a path: null or empty gives ""; a path with ":" as second character, a path not
// starting with "/" or "\", and a path starting with two backslashes are kept; any other
// (rooted) path is placed under the home base, so "/var/log" becomes
// "<home>/" + "/var/log" (the separator at the join doubled). The result is cut at 1343
// characters and every "\" becomes "/". A result under "<home base>/home/mail" has its home
// base replaced by the path base.
std::string nt_path(const char* path);

// ---- files ---------------------------------------------------------------------------------

// Open flags (the runtime's own values, which stored files and callers use; translated to open(2)
// inside).
constexpr int NT_O_RDONLY = 0x0;
constexpr int NT_O_WRONLY = 0x1;
constexpr int NT_O_RDWR = 0x2;
constexpr int NT_O_APPEND = 0x8; // start at the end, and write every block at the end
constexpr int NT_O_CREAT = 0x100;
constexpr int NT_O_TRUNC = 0x200;
constexpr int NT_O_EXCL = 0x400;
constexpr int NT_O_SHARE_READ = 0x4000000;  // let others read (always so on Linux)
constexpr int NT_O_SHARE_WRITE = 0x8000000; // let others write (always so on Linux)

// Every file helper maps its path with nt_path: a rooted path ("/mlog.conf") names a file under
// the home base. Returns a file descriptor (close-on-exec) or -1.
int nt_open(const char* path, int flags);
long nt_read(int fd, void* buffer, size_t length);
long nt_write(int fd, const void* buffer, size_t length);
int nt_close(int fd);
int nt_mkdir(const char* path);
// Deletes a file; a directory gives errno EISDIR (21).
int nt_unlink(const char* path);

// nt_flock operations: shared 1, exclusive 2, plus NT_LOCK_NB to fail at once instead of
// waiting, unlock 8. The lock covers the file's first byte and belongs to the descriptor's open
// file (so two descriptors of one process exclude each other, as two processes do). Any held
// lock is released first. Returns 0; -1 with errno EINVAL for another operation or a failed lock,
// EBADF for an invalid descriptor.
constexpr int NT_LOCK_SH = 1;
constexpr int NT_LOCK_EX = 2;
constexpr int NT_LOCK_NB = 4;
constexpr int NT_LOCK_UN = 8;
int nt_flock(int fd, int operation);

// ---- buffered streams ----------------------------------------------------------------------

constexpr int NT_STREAM_SOCKET = 1;
constexpr int NT_STREAM_EOF = 2;
constexpr int NT_STREAM_ERROR = 4;
constexpr int NT_STREAM_READ = 8;
constexpr int NT_STREAM_WRITE = 16;
constexpr int NT_STREAM_TO_END = 32;
constexpr size_t NT_STREAM_BUFFER = 4096;

struct NtStream {
    char* rbuf;     // read buffer, NT_STREAM_BUFFER + 1 bytes
    size_t rcount;  // bytes held in rbuf
    size_t rpos;    // next unread byte in rbuf
    char* wbuf;     // write buffer, NT_STREAM_BUFFER + 1 bytes
    size_t wcount;  // bytes waiting in wbuf
    int fd;         // underlying descriptor, -1 once closed after a write failure
    int flags;      // NT_STREAM_* bits
    int timeout_ms; // 3600000; only used by socket streams, which nothing here opens
    int last_errno; // remembered error of a failed write, reported by later writes
};

// Modes "r", "w", "a", "r+", "w+", "a+"; anything else fails with errno EINVAL.
NtStream* nt_fopen(const char* path, const char* mode);
// Wraps an open descriptor; an unknown mode fails with EINVAL (and an error event), an invalid
// descriptor with EBADF. On success the stream owns the descriptor.
NtStream* nt_fdopen(int fd, const char* mode);
// Next line including its LF, at most size - 1 bytes, terminated; a longer line comes in
// pieces; the last line without LF is returned once, then nullptr.
char* nt_fgets(char* buffer, int size, NtStream* stream);
// Appends to the write buffer, writing out each full buffer. Returns the text's length or -1.
int nt_fputs(const char* text, NtStream* stream);
int nt_fflush(NtStream* stream);
// Flushes, gives back unread buffered bytes and moves to the end of the file.
int nt_fseek_end(NtStream* stream);
// The stream's descriptor (for nt_flock), -1 when it has none.
inline int nt_fileno(const NtStream* stream) {
    return stream ? stream->fd : -1;
}
int nt_fclose(NtStream* stream);

// ---- directories and status ----------------------------------------------------------------

struct NtDir;
// Opens a directory listing. An empty directory gives a record whose first nt_readdir is null.
NtDir* nt_opendir(const char* path);
// The next name (valid until the next call on this record), or nullptr with errno EINVAL at
// the end. "." and ".." are not returned.
const char* nt_readdir(NtDir* dir);
void nt_closedir(NtDir* dir);

constexpr unsigned NT_S_IFDIR = 0x4000;
constexpr unsigned NT_S_IFREG = 0x8000;

struct NtStat {
    int64_t atime; // seconds since 1970, UTC
    int64_t ctime; // status change time (Linux has no creation time)
    int64_t mtime;
    uint32_t zero1;
    uint32_t zero2;
    uint16_t mode;  // NT_S_IFDIR or NT_S_IFREG | 0x100 read | 0x80 write | 0x40 execute,
                    // owner bits copied to group and other
    uint16_t nlink; // always 1
    uint32_t zero3;
    uint64_t size;
};
int nt_stat(const char* path, NtStat* status);

// ---- sockets and time ----------------------------------------------------------------------

constexpr uint16_t NT_POLLIN = 0x300; // readable (normal and priority data)
constexpr uint16_t NT_POLLOUT = 0x10; // writable

struct PollEntry {
    int32_t socket;
    uint16_t events;
    uint16_t revents;
};
// Waits up to limit_ms (-1: no limit). Returns the number of ready entries, 0 on time-out, -1
// on error (EINVAL also when more sockets than the build allows ask for one direction).
int nt_poll(PollEntry* entries, int count, int limit_ms);

struct NtTimeval {
    int64_t tv_sec;
    int32_t tv_usec;
};
int nt_gettimeofday(NtTimeval* tv);

// Error text for `number` into buffer (at least 1024 bytes). Returns 0, or -1 for no buffer.
int nt_strerror(int number, char* buffer);
constexpr size_t NT_STRERROR_SIZE = 1024;

// ---- tagged memory -------------------------------------------------------------------------

// Zeroed block tagged "MEMT"; retries for about 30 s when memory is exhausted, then ends the
// process with exit code -1. A size that cannot be represented (over 4 GiB) gives nullptr.
void* nt_malloc(size_t size);
// Frees an nt_malloc block; a block that is not live (double free, foreign pointer) is reported
// through syslog and left alone. nullptr is ignored.
void nt_free(void* block);
// Uninitialised block tagged "MEMG"; returns nullptr with errno set after the retries.
void* nt_localalloc(size_t size);
void nt_localfree(void* block);

// ---- the diagnostic writer -----------------------------------------------------------------

namespace ntrt {

// Levels 1..7 in the usual syslog sense (3 error, 4 warning, 6 information). "%m" in the format
// becomes "errno=N" (cleaner: the nt_strerror text). Event mode (library) reports one event;
// file mode (collector, cleaner) appends "HH:MM:SS.mmm text\r\n" to the daily system file.
void syslog(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Event types of the event report.
enum class EventType { Information, Warning, Error };

// Reports one event under the build's source name through syslog(3). `text` is not a format.
void report_event(EventType type, const char* text);

// Opens `name` (mapped by nt_path), creating it when absent and never truncating, and moves to its
// end. Returns the descriptor or -1 after a NotifyLogMissing report.
int CreateLogFile(const char* name);

// Reports a warning event at most once per local calendar date.
void NotifyLogMissing(const char* format, ...) __attribute__((format(printf, 1, 2)));

// The build's event source name ("Corvane/Internal", "Corvane/LOGD", "Fernquist/Internal").
const char* event_source();

} // namespace ntrt

#endif
