#include "record_reader.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace corvane::collector {

namespace {

uint16_t get_u16(const unsigned char* p) {
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}

uint32_t get_u32(const unsigned char* p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
           (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

enum class Fill { Done, Nothing, Closed, TimedOut, WaitFailed, Fin, Failed };

// Fills buffer[0, size) from the source. With allow_empty, finding no byte at all is not an
// error (a writer with nothing more to say). Once the first byte is in, the record must be
// completed with pauses of at most kInRecordWaitMs between arrivals.
Fill fill(ByteSource& source, unsigned char* buffer, size_t size, bool allow_empty, int& error) {
    size_t got = 0;
    while (got < size) {
        ssize_t n = source.receive(buffer + got, size - got);
        if (n > 0) {
            got += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        bool nothing_now = n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
        if (got == 0 && allow_empty) return nothing_now ? Fill::Nothing : Fill::Closed;
        if (n == 0) return Fill::Fin;
        if (!nothing_now) {
            error = errno;
            return Fill::Failed;
        }
        int ready = source.wait_readable(kInRecordWaitMs);
        if (ready == 0) return Fill::TimedOut;
        if (ready < 0) {
            error = errno;
            return Fill::WaitFailed;
        }
    }
    return Fill::Done;
}

ReadResult in_record_failure(Fill f, bool header, int error) {
    switch (f) {
    case Fill::TimedOut:
        return {ReadOutcome::TimedOut, 0};
    case Fill::WaitFailed:
        return {ReadOutcome::WaitFailed, error};
    case Fill::Fin:
        return {header ? ReadOutcome::FinInHeader : ReadOutcome::FinInText, 0};
    default:
        return {header ? ReadOutcome::FailedInHeader : ReadOutcome::FailedInText, error};
    }
}

} // namespace

const char* category_directory(unsigned index) {
    static const char* const names[] = {"system", "NTRIP", "TAMBO", "GARBAGE"};
    return index < 4 ? names[index] : names[0];
}

const char* category_letter(uint16_t category) {
    switch (category & ~kSystemBit) {
    case 1:
        return "N";
    case 2:
        return "D";
    case 3:
        return "G";
    default:
        return " ";
    }
}

size_t format_prefix(LineSlot& slot, uint16_t code, uint16_t category, uint16_t stamp, uint32_t seconds,
                     uint32_t thread) {
    time_t t = static_cast<time_t>(seconds);
    struct tm local {};
    if (localtime_r(&t, &local) == nullptr) {
        // Not reachable for 32-bit seconds; file such a record under the epoch day.
        local = tm{};
        local.tm_year = 70;
        local.tm_mday = 1;
    }
    slot.year = local.tm_year + 1900;
    slot.month = local.tm_mon + 1;
    slot.day = local.tm_mday;
    int n = std::snprintf(slot.line, kLineSize, "%02d:%02d:%02d.%03d %s%03d [%u]: ", local.tm_hour,
                          local.tm_min, local.tm_sec, stamp & 0x7FF, category_letter(category),
                          static_cast<int>(code), static_cast<unsigned>(thread));
    return n < 0 ? 0 : static_cast<size_t>(n);
}

ReadResult read_records(ByteSource& source, uint32_t key, LineBatch& batch) {
    while (batch.count < kBatchSlots) {
        unsigned char header[kHeaderSize];
        int error = 0;
        Fill f = fill(source, header, kHeaderSize, true, error);
        if (f == Fill::Nothing) return {ReadOutcome::Drained, 0};
        if (f == Fill::Closed) return {ReadOutcome::Closed, 0};
        if (f != Fill::Done) return in_record_failure(f, true, error);

        uint16_t length = get_u16(header);
        uint16_t code = get_u16(header + 2);
        uint16_t category = get_u16(header + 4);
        uint16_t stamp = get_u16(header + 6);
        uint32_t seconds = get_u32(header + 8);
        uint32_t thread = get_u32(header + 12);
        if ((stamp >> 11) != kMagic) return {ReadOutcome::BadMagic, 0};
        if (length > kMaxRecordLength) return {ReadOutcome::TooLong, 0};

        LineSlot& slot = batch.slots[batch.count];
        slot.category = (category & kSystemBit) ? 0 : category;
        slot.key = key;
        size_t prefix = format_prefix(slot, code, category, stamp, seconds, thread);
        size_t text = length > kHeaderSize ? length - kHeaderSize : 0;
        if (text > 0) {
            f = fill(source, reinterpret_cast<unsigned char*>(slot.line + prefix), text, false, error);
            if (f != Fill::Done) return in_record_failure(f, false, error);
        }
        // A record's text is the writer's: every control byte (NUL, CR and LF included) and DEL
        // becomes ".", so one record is always one whole line of the file and no writer can put
        // terminal escapes or forged lines into it.
        for (size_t k = prefix; k < prefix + text; ++k) {
            unsigned char c = static_cast<unsigned char>(slot.line[k]);
            if (c < 0x20 || c == 0x7F) slot.line[k] = '.';
        }
        slot.line[prefix + text] = '\0';
        slot.length = prefix + text;
        ++batch.count;
    }
    return {ReadOutcome::Drained, 0};
}

} // namespace corvane::collector
