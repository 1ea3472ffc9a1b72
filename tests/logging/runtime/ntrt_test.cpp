// Path mapping, files and streams, locks, tagged memory, directories, status and readiness.
#include "logging/runtime/ntrt_testing.h"
#include "ntrt_fixture.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <set>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

using RuntimeTest = TempHome;

TEST(PathMapping, RootedPathsGoUnderTheHomeBaseOthersStay) {
    // Each rooted path keeps its own leading slash after the home's, which gives the double slash
    // in the results.
    ASSERT_EQ(nt_set_home("/h/corvane/"), 0); // trailing separators collapse to one
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {nullptr, ""},
        {"", ""},
        {"c:\\corvane\\mlog.conf", "c:/corvane/mlog.conf"},
        {"relative/file.txt", "relative/file.txt"},
        {"/var/log", "/h/corvane//var/log"},
        {"\\var\\run\\mlogd.pid", "/h/corvane//var/run/mlogd.pid"},
        {"\\\\host\\share", "//host/share"},
        {"/home/mail/x", "/h/corvane//home/mail/x"},
    };
    // Backslashes become slashes. Drive, relative and double-backslash share paths are left
    // unprefixed, and null and empty both give an empty string.
    for (const Case& c : cases)
        EXPECT_EQ(nt_path(c.in), c.out) << (c.in ? c.in : "(null)");
    // A 2001-character rooted input yields a result capped at 1343 characters.
    EXPECT_EQ(nt_path(("/" + std::string(2000, 'a')).c_str()).size(), 1343u);
    // A home of / still prefixes, giving //x, while an empty home turns prefixing off. A home of
    // 1100 characters is refused with ENAMETOOLONG.
    ASSERT_EQ(nt_set_home("/"), 0);
    EXPECT_EQ(nt_path("/x"), "//x");
    ASSERT_EQ(nt_set_home(""), 0);
    EXPECT_EQ(nt_path("/var/log"), "/var/log");
    EXPECT_EQ(nt_set_home(std::string(1100, 'h').c_str()), -1);
    EXPECT_EQ(errno, ENAMETOOLONG);
}

// Reads a file through nt_fgets in pieces of at most size - 1 characters, collecting pieces until
// the first null, then checks that one more call is null too.
std::vector<std::string> read_lines(const char* name, int size) {
    NtStream* s = nt_fopen(name, "r");
    EXPECT_NE(s, nullptr);
    std::vector<std::string> lines;
    std::vector<char> buffer(size_t(size) + 8, '#');
    while (s && nt_fgets(buffer.data(), size, s))
        lines.emplace_back(buffer.data());
    if (s) {
        EXPECT_EQ(nt_fgets(buffer.data(), size, s), nullptr) << "null stays null at the end";
        nt_fclose(s);
    }
    return lines;
}

// Pieces follow fgets rules: size 4 cuts abcdef into three-character pieces, a line end stays with
// its piece, CR is kept before LF, an unterminated last line comes once, and an empty file gives
// nothing.
TEST_F(RuntimeTest, FgetsReturnsLinesPiecesAndTheLastLineOnce) {
    std::string long_line = std::string(5000, 'x') + "\n";
    struct Case {
        std::string content;
        int size;
        std::vector<std::string> lines;
    } cases[] = {
        {"a\nbc", 16, {"a\n", "bc"}},
        {"abcdef\n", 4, {"abc", "def", "\n"}},
        {"", 16, {}},
        {"\n\r\n", 16, {"\n", "\r\n"}},
        {long_line + "y", 8192, {long_line, "y"}}, // crosses the 4096 buffer
        {std::string(4095, 'z') + "\nq\n", 8192, {std::string(4095, 'z') + "\n", "q\n"}}, // LF at 4095
    };
    // The last two cases cross the 4096-byte read buffer: one has a 5001-character line, and the
    // other has its LF at index 4095, the final byte of the first fill.
    for (const Case& c : cases) {
        write_file("lines.txt", c.content);
        EXPECT_EQ(read_lines("/lines.txt", c.size), c.lines) << c.content.substr(0, 20) << " size " << c.size;
    }
}

// rb and x are refused with EINVAL and a missing file gives ENOENT. a appends to the old content,
// r+ reads from the start, and w empties the file.
TEST_F(RuntimeTest, FopenModes) {
    write_file("f.txt", "old\n");
    EXPECT_EQ(nt_fopen("/missing.txt", "r"), nullptr);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(nt_fopen("/f.txt", "rb"), nullptr);
    EXPECT_EQ(errno, EINVAL);

    NtStream* a = nt_fopen("/f.txt", "a");
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(nt_fputs("new\n", a), 4);
    EXPECT_EQ(nt_fclose(a), 0);
    EXPECT_EQ(read_file("f.txt"), "old\nnew\n");

    NtStream* rw = nt_fopen("/f.txt", "r+");
    ASSERT_NE(rw, nullptr);
    char line[16];
    ASSERT_NE(nt_fgets(line, sizeof line, rw), nullptr);
    EXPECT_STREQ(line, "old\n");
    EXPECT_EQ(nt_fclose(rw), 0);

    NtStream* w = nt_fopen("/f.txt", "w");
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(nt_fclose(w), 0);
    EXPECT_EQ(read_file("f.txt"), "");
    EXPECT_EQ(nt_fopen("/f.txt", "x"), nullptr);
    EXPECT_EQ(errno, EINVAL);
}

// Output is held in a 4096-byte buffer. After 11 + 10000 = 10011 bytes, two full buffers (8192
// bytes) have reached the file and the other 1819 wait for nt_fflush.
TEST_F(RuntimeTest, FputsBuffersUntilFullOrFlushed) {
    NtStream* s = nt_fopen("/out.log", "a");
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(nt_fputs("short line\n", s), 11);
    EXPECT_EQ(read_file("out.log"), "") << "nothing reaches the file before a flush";
    std::string big(10000, 'b');
    EXPECT_EQ(nt_fputs(big.c_str(), s), 10000);
    EXPECT_EQ(read_file("out.log").size(), 8192u) << "two full buffers written, the rest held";
    EXPECT_EQ(nt_fflush(s), 0);
    EXPECT_EQ(read_file("out.log"), "short line\n" + big);
    EXPECT_EQ(nt_fclose(s), 0);
}

// The first nt_fseek_end writes out the buffered line before the other descriptor appends, so
// first precedes other. The result shows second placed after other, not over it.
TEST_F(RuntimeTest, FseekEndWritesAfterLinesAppendedByAnotherWriter) {
    NtStream* s = nt_fopen("/day.log", "a");
    ASSERT_NE(s, nullptr);
    ASSERT_EQ(nt_fputs("first\n", s), 6);
    ASSERT_EQ(nt_fseek_end(s), 0);
    int other = nt_open("/day.log", NT_O_WRONLY | NT_O_APPEND);
    ASSERT_GE(other, 0);
    ASSERT_EQ(nt_write(other, "other\n", 6), 6);
    nt_close(other);
    ASSERT_EQ(nt_fputs("second\n", s), 7);
    ASSERT_EQ(nt_fseek_end(s), 0);
    EXPECT_EQ(read_file("day.log"), "first\nother\nsecond\n");
    EXPECT_EQ(nt_fclose(s), 0);
}

// The mode is checked before the descriptor. A bad mode fails with EINVAL and reports an event
// even for descriptor 0, while a good mode on unopened descriptor 987 gives EBADF.
TEST_F(RuntimeTest, FdopenChecksModeThenDescriptor) {
    // Static so that the captureless hook lambda can write to it.
    static std::string event;
    ntrt::testing::set_event_hook([](ntrt::EventType, const char*, const char* text) { event = text; });
    EXPECT_EQ(nt_fdopen(0, "q"), nullptr);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(event, "nt_fdopen: invalid mode: q");
    ntrt::testing::set_event_hook(nullptr);
    EXPECT_EQ(nt_fdopen(987, "r"), nullptr);
    EXPECT_EQ(errno, EBADF);
    // A descriptor from nt_open can be wrapped, and closing the stream puts the buffered line into
    // the file.
    int fd = nt_open("/fd.txt", NT_O_WRONLY | NT_O_CREAT);
    ASSERT_GE(fd, 0);
    NtStream* s = nt_fdopen(fd, "w");
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(nt_fputs("via fd\n", s), 7);
    EXPECT_EQ(nt_fclose(s), 0);
    EXPECT_EQ(read_file("fd.txt"), "via fd\n");
}

// Each case starts with no file or with one holding data. TRUNC without CREAT creates nothing,
// CREAT alone keeps existing content, and CREAT with EXCL fails on an existing file.
TEST_F(RuntimeTest, OpenCreationRules) {
    struct Case {
        int flags;
        bool exists_before;
        bool opens;
        std::string after; // content after the open (file starts as "data" when it exists)
    } cases[] = {
        {NT_O_RDONLY, false, false, ""},
        {NT_O_RDONLY, true, true, "data"},
        {NT_O_WRONLY | NT_O_CREAT, false, true, ""},
        {NT_O_WRONLY | NT_O_CREAT, true, true, "data"},
        {NT_O_WRONLY | NT_O_TRUNC, false, false, ""},
        {NT_O_WRONLY | NT_O_TRUNC, true, true, ""},
        {NT_O_WRONLY | NT_O_CREAT | NT_O_EXCL, true, false, "data"},
        {NT_O_WRONLY | NT_O_CREAT | NT_O_EXCL, false, true, ""},
        {0xC000101, true, true, "data"},
    };
    for (const Case& c : cases) {
        // The removal comes first, so the cases that must not create the file read back as empty.
        std::filesystem::remove(real("c.txt"));
        if (c.exists_before) write_file("c.txt", "data");
        int fd = nt_open("/c.txt", c.flags);
        EXPECT_EQ(fd >= 0, c.opens) << std::hex << c.flags << " exists " << c.exists_before;
        if (fd >= 0) nt_close(fd);
        EXPECT_EQ(read_file("c.txt"), c.after) << std::hex << c.flags;
    }
}

TEST_F(RuntimeTest, FlockOnTheFirstByteExcludesOtherDescriptorsAndProcesses) {
    write_file("lock.txt", "x");
    int a = nt_open("/lock.txt", NT_O_RDWR), b = nt_open("/lock.txt", NT_O_RDWR);
    ASSERT_GE(a, 0);
    ASSERT_GE(b, 0);
    ASSERT_EQ(nt_flock(a, NT_LOCK_EX), 0);
    // While a holds the exclusive lock, non-blocking exclusive and shared requests on a second
    // descriptor fail at once with EINVAL.
    EXPECT_EQ(nt_flock(b, NT_LOCK_EX | NT_LOCK_NB), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(nt_flock(b, NT_LOCK_SH | NT_LOCK_NB), -1);

    // The child opens its own descriptor and reports through its exit status. _exit skips the exit
    // handlers the child inherited from the test process.
    pid_t child = fork();
    if (child == 0) {
        int fd = nt_open("/lock.txt", NT_O_RDWR);
        _exit(nt_flock(fd, NT_LOCK_EX | NT_LOCK_NB) == -1 && errno == EINVAL ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "another process fails at once";

    // Asking for shared on a descriptor that holds exclusive switches it, after which b can share.
    // Once both unlock, b takes the exclusive lock.
    ASSERT_EQ(nt_flock(a, NT_LOCK_SH), 0) << "re-locking replaces the exclusive lock";
    EXPECT_EQ(nt_flock(b, NT_LOCK_SH | NT_LOCK_NB), 0);
    EXPECT_EQ(nt_flock(a, NT_LOCK_UN), 0);
    EXPECT_EQ(nt_flock(b, NT_LOCK_UN), 0);
    EXPECT_EQ(nt_flock(b, NT_LOCK_EX | NT_LOCK_NB), 0);
    // Each of these operation values is refused with EINVAL, and descriptor -1 is refused with
    // EBADF.
    for (int bad : {0, 3, 16, 12}) {
        EXPECT_EQ(nt_flock(a, bad), -1) << bad;
        EXPECT_EQ(errno, EINVAL) << bad;
    }
    EXPECT_EQ(nt_flock(-1, NT_LOCK_SH), -1);
    EXPECT_EQ(errno, EBADF);
    nt_close(a);
    nt_close(b);
}

// Each block has an 8-byte header before the returned pointer: a four-character tag, MEMT from
// nt_malloc or MEMG from nt_localalloc, then the recorded size. A zero-byte request records 4.
TEST_F(RuntimeTest, TaggedBlocksCarryTagSizeAndDetectASecondFree) {
    // The system log directory is made so that the invalid frees below can be checked in the day's
    // file there.
    ASSERT_EQ(nt_mkdir("/var"), 0);
    ASSERT_EQ(nt_mkdir("/var/log"), 0);
    ASSERT_EQ(nt_mkdir("/var/log/system"), 0);
    ntrt::testing::reset_writer();
    struct Case {
        size_t size;
        uint32_t recorded;
    } cases[] = {{0, 4}, {10, 10}, {100000, 100000}};
    for (const Case& c : cases) {
        auto* m = static_cast<unsigned char*>(nt_malloc(c.size));
        auto* g = static_cast<unsigned char*>(nt_localalloc(c.size));
        ASSERT_NE(m, nullptr);
        ASSERT_NE(g, nullptr);
        uint32_t recorded = 0;
        EXPECT_EQ(memcmp(m - 8, "MEMT", 4), 0);
        memcpy(&recorded, m - 4, 4);
        EXPECT_EQ(recorded, c.recorded);
        EXPECT_EQ(memcmp(g - 8, "MEMG", 4), 0);
        memcpy(&recorded, g - 4, 4);
        EXPECT_EQ(recorded, c.recorded);
        EXPECT_EQ(std::count(m, m + c.recorded, 0), long(c.recorded)) << "nt_malloc zeroes";
        // For the nt_localalloc block, only the four bytes just past the recorded size are
        // checked, and they must be zero.
        uint32_t after = 1;
        memcpy(&after, g + c.recorded, 4);
        EXPECT_EQ(after, 0u);

        nt_localfree(m); // wrong allocator: refused, the block stays live
        nt_free(m);
        nt_free(m); // a second free, also of a large block whose memory is already unmapped
        nt_localfree(g);
        nt_localfree(g);
        // The log file is looked up by today's local date in the form YYYYMMDD.log.
        time_t t = time(nullptr);
        tm lt{};
        localtime_r(&t, &lt);
        char day[32];
        strftime(day, sizeof day, "var/log/system/%Y%m%d.log", &lt);
        std::string log = read_file(day);
        // Counts how often the message for one block, whose address is printed in lowercase hex,
        // occurs in the log.
        auto count = [&](const char* format, const void* block) {
            char text[96];
            snprintf(text, sizeof text, format, (unsigned long)(uintptr_t)block);
            size_t n = 0;
            for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1))
                ++n;
            return n;
        };
        // Each misuse is logged exactly once: the wrong-allocator call and second free of m, and
        // the second localfree of g. The leading colon keeps free from matching inside localfree.
        EXPECT_EQ(count("localfree(%lx) is invalid\r\n", m), 1u) << log;
        EXPECT_EQ(count(": free(%lx) is invalid\r\n", m), 1u) << log;
        EXPECT_EQ(count("localfree(%lx) is invalid\r\n", g), 1u) << log;
        // Removing the log and resetting the writer make the next case count only its own
        // messages.
        std::filesystem::remove(real(day));
        ntrt::testing::reset_writer();
    }
    // Both frees must accept a null pointer.
    nt_free(nullptr);
    nt_localfree(nullptr);
}

TEST_F(RuntimeTest, DirectoryListingSkipsDotsAndEndsOnce) {
    ASSERT_EQ(nt_mkdir("/empty"), 0);
    // An empty directory lists nothing: the first nt_readdir returns null with EINVAL, so . and ..
    // never come back.
    NtDir* d = nt_opendir("/empty");
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(nt_readdir(d), nullptr);
    EXPECT_EQ(errno, EINVAL);
    nt_closedir(d);

    write_file("full/a", "1");
    write_file("full/b", "2");
    d = nt_opendir("/full");
    ASSERT_NE(d, nullptr);
    std::set<std::string> names;
    while (const char* name = nt_readdir(d))
        names.insert(name);
    EXPECT_EQ(names, (std::set<std::string>{"a", "b"}));
    // Once the end is reached, another call still returns null.
    EXPECT_EQ(nt_readdir(d), nullptr);
    nt_closedir(d);
    EXPECT_EQ(nt_opendir("/missing"), nullptr);
    EXPECT_EQ(errno, ENOENT);
}

// The mode words follow the POSIX layout: plain files are 0100666, read-only files 0100444, names
// ending in .EXE 0100777, and directories, the home root included, 040777.
TEST_F(RuntimeTest, StatModesTimesAndSize) {
    write_file("plain.txt", "12345");
    write_file("readonly.txt", "");
    write_file("tool.EXE", "");
    ASSERT_EQ(nt_mkdir("/dir"), 0);
    chmod(real("readonly.txt").c_str(), 0444);
    // Fixed times make atime and mtime checkable: 1000000000 and 1200000000.
    timespec times[2] = {{1000000000, 0}, {1200000000, 0}};
    utimensat(AT_FDCWD, real("plain.txt").c_str(), times, 0);
    struct Case {
        const char* path;
        uint16_t mode;
    } cases[] = {{"/plain.txt", 0x81B6},
                 {"/readonly.txt", 0x8124},
                 {"/tool.EXE", 0x81FF},
                 {"/dir", 0x41FF},
                 {"/", 0x41FF}};
    for (const Case& c : cases) {
        NtStat st{};
        ASSERT_EQ(nt_stat(c.path, &st), 0) << c.path;
        EXPECT_EQ(st.mode, c.mode) << c.path;
        EXPECT_EQ(st.nlink, 1) << c.path;
    }
    NtStat st{};
    ASSERT_EQ(nt_stat("/plain.txt", &st), 0);
    EXPECT_EQ(st.size, 5u);
    EXPECT_EQ(st.atime, 1000000000);
    EXPECT_EQ(st.mtime, 1200000000);
    EXPECT_EQ(nt_stat("/nothing", &st), -1);
    EXPECT_EQ(errno, ENOENT);

    // nt_unlink refuses a directory with EISDIR but removes a plain file.
    EXPECT_EQ(nt_unlink("/dir"), -1);
    EXPECT_EQ(errno, EISDIR);
    EXPECT_EQ(nt_unlink("/plain.txt"), 0);
    EXPECT_FALSE(std::filesystem::exists(real("plain.txt")));
}

// Each PollEntry holds a descriptor, the requested events and the returned events, and nt_poll
// returns how many entries are ready.
TEST(Poll, ReadableWritableTimeoutAndClosedPeer) {
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    PollEntry e[2] = {{sv[0], NT_POLLIN, 0xFFFF}, {sv[0], NT_POLLOUT, 0}};
    // A 20 ms wait with nothing to read returns 0 and clears the preset 0xFFFF.
    EXPECT_EQ(nt_poll(e, 1, 20), 0);
    EXPECT_EQ(e[0].revents, 0) << "returned events are cleared";
    // With timeout -1 the call still returns at once, because the socket is writable.
    EXPECT_EQ(nt_poll(e, 2, -1), 1);
    EXPECT_EQ(e[1].revents, NT_POLLOUT);
    ASSERT_EQ(write(sv[1], "x", 1), 1);
    // After the peer writes, both entries are ready.
    EXPECT_EQ(nt_poll(e, 2, 1000), 2);
    EXPECT_EQ(e[0].revents, NT_POLLIN);
    char c;
    ASSERT_EQ(read(sv[0], &c, 1), 1);
    close(sv[1]);
    EXPECT_EQ(nt_poll(e, 1, 1000), 1) << "a closed peer reads as readable";
    EXPECT_EQ(e[0].revents, NT_POLLIN);
    close(sv[0]);
    // Polling a closed descriptor fails with -1.
    EXPECT_EQ(nt_poll(e, 1, 0), -1);
}

TEST(Time, GettimeofdayMatchesTheWallClock) {
    NtTimeval tv{};
    EXPECT_EQ(nt_gettimeofday(&tv), 0);
    // The seconds may differ from time() by one, allowing a tick between the two reads, and the
    // microseconds must stay within 0 to 999999.
    EXPECT_LE(std::llabs(tv.tv_sec - int64_t(time(nullptr))), 1);
    EXPECT_GE(tv.tv_usec, 0);
    EXPECT_LT(tv.tv_usec, 1000000);
}

} // namespace
