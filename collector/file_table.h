// The collector's daily files: one open stream per (writer, category) pair, at most 50 pairs
// for the life of the process.
//
// A line is appended as a whole to the stream's 4096-byte buffer while the file's exclusive
// lock is held; the buffer is written out (still under the lock) before a line that would not
// fit, and at the end of every pass by flush_all(). The descriptors are opened in append mode,
// so every write lands at the current end of the file whoever else wrote since: two pairs of
// this process, or another process, that share a daily file never overwrite each other's lines,
// and no write carries a partial line.
//
// Threads: used only by the collector's worker thread; no locks of its own.
#ifndef CORVANE_COLLECTOR_FILE_TABLE_H
#define CORVANE_COLLECTOR_FILE_TABLE_H

#include <cstdint>
#include <string>
#include <vector>

#include "collector/record_reader.h"
#include "logging/runtime/ntrt.h"

namespace corvane::collector {

constexpr size_t kFileTableSize = 50;

// Path (under the home base) of the daily file of a category index and local date.
std::string daily_file_name(unsigned index, int year, int month, int day);

class FileTable {
public:
    FileTable() = default;
    FileTable(const FileTable&) = delete;
    FileTable& operator=(const FileTable&) = delete;
    ~FileTable() { close_all(); }

    // Writes the filled slots of a batch in order, each line (already free of control bytes,
    // see read_records) to the daily file of its category and date.
    void write_batch(LineBatch& batch);
    // Writes out every buffered line (end of a pass).
    void flush_all();
    // Flushes and closes every stream (shutdown). Entries stay.
    void close_all();

    size_t size() const { return m_arrEntries.size(); }

private:
    struct Entry {
        uint32_t key;   // writer's IPv4 address
        unsigned index; // category index 0 to 3
        int year, month, day;
        NtStream* stream; // the open daily file, or null
    };

    enum class Find { Found, OpenFailed, TableFull };
    Find find_stream(unsigned index, int year, int month, int day, uint32_t key, NtStream*& stream);
    static NtStream* open_daily(unsigned index, int year, int month, int day);
    void append(Entry& entry, const char* text, size_t length);
    Entry* lookup(uint32_t key, unsigned index);

    std::vector<Entry> m_arrEntries;
    bool m_bFullReported = false; // "mlog: fa table exceeded" is written once
};

} // namespace corvane::collector

#endif
