/*
 * Keeps one daily-file stream per writer key and category index for the worker. write_batch
 * resolves each slot's stream through find_stream, which reuses an entry, reopens it on a date
 * change or adds one. It then hands the CR LF terminated line to append, which writes under the
 * file's exclusive lock. A stream whose write or flush fails is closed and nulled, so the next
 * line for that pair opens the file again.
 */
#include "file_table.h"

#include <cstdio>
#include <cstring>
#include <fcntl.h>

namespace corvane::collector {

// Year, month and day are zero-padded to 4, 2 and 2 digits, so the names of one directory sort by
// date.
std::string daily_file_name(unsigned index, int year, int month, int day) {
    char name[64];
    std::snprintf(name, sizeof name, "/#log/%s/%04d%02d%02d.log", category_directory(index), year, month,
                  day);
    return name;
}

NtStream* FileTable::open_daily(unsigned index, int year, int month, int day) {
    std::string name = daily_file_name(index, year, month, day);
    // The first attempt assumes the category directory exists; only after it fails is the
    // directory created and the open tried once more.
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (attempt == 1) {
            // Only the category directory is created; the "#log" root must exist.
            std::string dir = std::string("/#log/") + category_directory(index);
            nt_mkdir(dir.c_str());
        }
        int fd = nt_open(name.c_str(), NT_O_WRONLY | NT_O_CREAT | NT_O_SHARE_READ | NT_O_SHARE_WRITE);
        if (fd < 0) continue;
        int flags = fcntl(fd, F_GETFL);
        // O_APPEND is set on the descriptor itself, so writes go to the current end of the file
        // even after another writer has extended it.
        if (flags < 0 || fcntl(fd, F_SETFL, flags | O_APPEND) < 0) {
            nt_close(fd);
            continue;
        }
        NtStream* stream = nt_fdopen(fd, "a");
        if (stream != nullptr) return stream;
        nt_close(fd);
    }
    return nullptr;
}

FileTable::Entry* FileTable::lookup(uint32_t key, unsigned index) {
    for (Entry& e : m_arrEntries)
        if (e.key == key && e.index == index) return &e;
    return nullptr;
}

FileTable::Find FileTable::find_stream(unsigned index, int year, int month, int day, uint32_t key,
                                       NtStream*& stream) {
    Entry* e = lookup(key, index);
    if (e != nullptr) {
        // An entry whose stream is open for another date, or is null after an earlier failure, is
        // reopened in place, so the pair keeps its single slot.
        if (e->stream != nullptr && e->year == year && e->month == month && e->day == day) {
            stream = e->stream;
            return Find::Found;
        }
        if (e->stream != nullptr) nt_fclose(e->stream);
        e->stream = open_daily(index, year, month, day);
        e->year = year;
        e->month = month;
        e->day = day;
        stream = e->stream;
        return stream ? Find::Found : Find::OpenFailed;
    }
    if (m_arrEntries.size() >= kFileTableSize) {
        // The table is full: lines of new pairs are refused (and reported once) rather than
        // ending the collector for every writer.
        if (!m_bFullReported) {
            ntrt::syslog(6, "mlog: fa table exceeded");
            m_bFullReported = true;
        }
        return Find::TableFull;
    }
    stream = open_daily(index, year, month, day);
    m_arrEntries.push_back(Entry{key, index, year, month, day, stream});
    return stream ? Find::Found : Find::OpenFailed;
}

void FileTable::append(Entry& entry, const char* text, size_t length) {
    NtStream* s = entry.stream;
    int fd = nt_fileno(s);
    nt_flock(fd, NT_LOCK_EX);
    bool ok = true;
    // Flushing before a line that would not fit keeps each line whole in the buffer, and the flush
    // still happens under the lock.
    if (s->wcount + length > NT_STREAM_BUFFER) ok = nt_fflush(s) == 0;
    if (ok) ok = nt_fputs(text, s) >= 0;
    nt_flock(fd, NT_LOCK_UN);
    if (!ok) {
        // A stream whose write failed refuses every later write: close it so that the next
        // line opens the file again.
        ntrt::syslog(6, "mlog: file write err");
        nt_fclose(s);
        entry.stream = nullptr;
    }
}

void FileTable::write_batch(LineBatch& batch) {
    char text[kLineSize + 2];
    for (size_t i = 0; i < batch.count; ++i) {
        LineSlot& slot = batch.slots[i];
        if (slot.length == 0) continue;
        unsigned index = category_index(slot.category);
        NtStream* stream = nullptr;
        Find f = find_stream(index, slot.year, slot.month, slot.day, slot.key, stream);
        if (f == Find::TableFull) continue;
        if (f == Find::OpenFailed) {
            ntrt::syslog(6, "mlog: file open err");
            continue;
        }
        std::memcpy(text, slot.line, slot.length);
        text[slot.length] = '\r';
        text[slot.length + 1] = '\n';
        text[slot.length + 2] = '\0';
        // find_stream returned Found, so the entry exists either way (reused or just pushed), and
        // lookup cannot yield null here.
        append(*lookup(slot.key, index), text, slot.length + 2);
    }
}

void FileTable::flush_all() {
    for (Entry& e : m_arrEntries) {
        // Entries with no stream or nothing buffered are skipped, so no lock is taken for them.
        if (e.stream == nullptr || e.stream->wcount == 0) continue;
        int fd = nt_fileno(e.stream);
        nt_flock(fd, NT_LOCK_EX);
        int rc = nt_fflush(e.stream);
        nt_flock(fd, NT_LOCK_UN);
        if (rc != 0) {
            ntrt::syslog(6, "mlog: file write err");
            nt_fclose(e.stream);
            e.stream = nullptr;
        }
    }
}

void FileTable::close_all() {
    flush_all();
    for (Entry& e : m_arrEntries) {
        if (e.stream != nullptr) nt_fclose(e.stream);
        e.stream = nullptr;
    }
}

} // namespace corvane::collector
