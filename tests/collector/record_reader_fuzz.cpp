// Feeds arbitrary bytes, arriving in arbitrary pieces with pauses between them, to the record
// reader and checks that every line it produces is terminated, bounded and dated.
#include "collector/record_reader.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

using namespace corvane::collector;

namespace {

// Bytes arrive in pieces; between pieces the source reports "nothing now" once, and a wait
// succeeds while pieces remain. After the last piece the peer either closes or goes silent.
class PieceSource : public ByteSource {
public:
    PieceSource(const uint8_t* data, size_t size, bool closes)
        : m_pData(data), m_nSize(size), m_bCloses(closes) {}
    ssize_t receive(void* buffer, size_t size) override {
        if (m_nPos == m_nSize) {
            if (m_bCloses) return 0;
            errno = EAGAIN;
            return -1;
        }
        if (m_bPause) {
            m_bPause = false;
            errno = EAGAIN;
            return -1;
        }
        // The piece length comes from the data itself so the fuzzer controls the split points.
        size_t piece = 1 + m_pData[m_nPos] % 23;
        if (piece > size) piece = size;
        if (piece > m_nSize - m_nPos) piece = m_nSize - m_nPos;
        std::memcpy(buffer, m_pData + m_nPos, piece);
        m_nPos += piece;
        m_bPause = true;
        return static_cast<ssize_t>(piece);
    }
    int wait_readable(int) override { return m_nPos < m_nSize ? 1 : 0; }
    bool exhausted() const { return m_nPos == m_nSize; }

private:
    const uint8_t* m_pData;
    size_t m_nSize;
    size_t m_nPos = 0;
    bool m_bCloses;
    bool m_bPause = false;
};

void check(const LineBatch& batch) {
    if (batch.count > kBatchSlots) abort();
    for (size_t i = 0; i < batch.count; ++i) {
        const LineSlot& s = batch.slots[i];
        if (s.length >= kLineSize || s.line[s.length] != '\0' || strlen(s.line) != s.length) abort();
        for (size_t k = 0; k < s.length; ++k) // no control byte or DEL reaches a file
            if (static_cast<unsigned char>(s.line[k]) < 0x20 || s.line[k] == 0x7F) abort();
        if (s.month < 1 || s.month > 12 || s.day < 1 || s.day > 31 || s.year < 1900) abort();
        if (category_index(s.category) > 3) abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static LineBatch batch; // large: keep it off the stack
    if (size == 0) return 0;
    PieceSource source(data + 1, size - 1, data[0] & 1);
    for (int round = 0; round < 10000; ++round) {
        batch.count = 0;
        ReadResult r = read_records(source, 0x0100007F, batch);
        check(batch);
        if (ends_connection(r.outcome) || (source.exhausted() && batch.count < kBatchSlots)) break;
    }
    return 0;
}
