#include "StreamChecker.h"

#include <algorithm>
#include <cstring>

namespace corvane::load {

bool CStreamChecker::Accept(const uint8_t* p, uint64_t nowNs, CheckEnv& env) {
    const FrameLayout& layout = *env.m_pLayout;
    const size_t size = layout.Size();
    if (!layout.FixedPartMatches(p) || ReadBe(p + kOffMount, 4) != m_nMount) return false;
    const uint64_t seq = ReadBe(p + kOffSeq, 8);
    const uint64_t sentNs = ReadBe(p + kOffTime, 8);
    const uint32_t crc = static_cast<uint32_t>(ReadBe(p + size - kCrcBytes, 3));
    uint64_t loggedNs = 0;
    uint32_t loggedCrc = 0;
    if (env.m_pLog->Lookup(m_nMount, seq, &loggedNs, &loggedCrc)) {
        if (loggedNs != sentNs || loggedCrc != crc) return false;
    } else if (Crc24q(p, size - kCrcBytes) != crc) {
        // The log no longer holds this frame (the client is far behind): the CRC vouches for
        // the send time instead.
        return false;
    }

    if (m_nFrames == 0) {
        m_nFirstSeq = seq;
    } else if (seq != m_nLastSeq + 1) {
        m_bGap = true;
        if (seq > m_nLastSeq) m_nSkipped += seq - m_nLastSeq - 1;
    }
    if (m_nFrames == 0 || seq > m_nLastSeq) m_nLastSeq = seq;
    ++m_nFrames;
    if (sentNs >= env.m_nWindowStartNs && sentNs < env.m_nWindowEndNs) {
        env.m_histLatency.Add(nowNs > sentNs ? nowNs - sentNs : 0);
        env.m_nDeliveredBytes += size;
    }
    return true;
}

void CStreamChecker::Drain(uint64_t nowNs, CheckEnv& env) {
    const FrameLayout& layout = *env.m_pLayout;
    const size_t size = layout.Size();
    size_t off = 0;
    while (m_nHave - off >= (m_bSynced ? size : 1)) {
        if (m_bSynced) {
            if (Accept(m_pBuf + off, nowNs, env)) {
                off += size;
                continue;
            }
            // The bytes here are not the source's next frame.
            m_bSynced = false;
            m_bGap = true;
            ++m_nMismatches;
            ++off;
            continue;
        }
        // Hunting: the next preamble, then a whole frame there.
        const uint8_t* at = static_cast<const uint8_t*>(std::memchr(m_pBuf + off, kPreamble, m_nHave - off));
        if (at == nullptr) {
            off = m_nHave;
            break;
        }
        off = static_cast<size_t>(at - m_pBuf);
        if (m_nHave - off < kHeaderBytes) break;
        if (!layout.HeaderMatches(at)) {
            ++off;
            continue;
        }
        if (m_nHave - off < size) break;
        if (Accept(at, nowNs, env)) {
            m_bSynced = true;
            off += size;
        } else {
            ++off;
        }
    }
    if (off > 0) {
        std::memmove(m_pBuf, m_pBuf + off, m_nHave - off);
        m_nHave -= static_cast<uint32_t>(off);
    }
}

void CStreamChecker::Feed(const uint8_t* p, size_t n, uint64_t nowNs, CheckEnv& env) {
    const size_t size = env.m_pLayout->Size();
    const size_t capacity = BufferBytes(size);
    while (n > 0) {
        // Hot path: in step with the source and nothing buffered, check frames where they lie.
        if (m_bSynced && m_nHave == 0) {
            while (n >= size && Accept(p, nowNs, env)) {
                p += size;
                n -= size;
            }
            if (n == 0) return;
            if (n < size) {
                std::memcpy(m_pBuf, p, n);
                m_nHave = static_cast<uint32_t>(n);
                return;
            }
            // A whole frame that is not the expected one: let Drain record the mismatch.
        }
        // Drain always leaves fewer than `size` bytes, so there is room for at least one more.
        const size_t take = std::min(n, capacity - m_nHave);
        std::memcpy(m_pBuf + m_nHave, p, take);
        m_nHave += static_cast<uint32_t>(take);
        p += take;
        n -= take;
        Drain(nowNs, env);
    }
}

} // namespace corvane::load
