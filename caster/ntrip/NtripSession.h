// A connection as the NTRIP service knows it: who it is (user and account keys), what its request
// announced (NTRIP version, chunked coding, STR text, weight), whether a relay worker feeds it,
// and for a source its stream analyser and statistics record; for the selected connection the
// latest position sentence it sent.
//
// The engine carries it as the opaque m_pSession of the connection record, whose destructor frees
// it through the deleter the service registers (FreeSession, at start-up): the session lives
// exactly as long as the record, so the garbage delay protects it as it protects the record.
//
// Threads: the connection's own worker creates it at the first receive (a relay's admission
// before publishing the context) and publishes the pointer with release. Its fields are written
// by that worker before admission publishes the connection under the engine's main lock (the
// statistics record by the admission hook under that lock), and read afterwards by whoever
// found the connection through the engine's tables; m_strLastGga under m_ggaLock.
#ifndef CORVANE_CASTER_NTRIP_NTRIPSESSION_H
#define CORVANE_CASTER_NTRIP_NTRIPSESSION_H

#include "NearBase.h"

#include "caster/engine/Contexts.h"
#include "caster/stream/StreamAnalyser.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

struct StatRecord;

struct ServiceSession {
    int32_t m_nNtripVersion = 0; // 0 until a request was recognised
    int32_t m_bChunked = 0;      // a source's upload announced chunked coding
    int32_t m_nWeight = 2;       // prior weight of a source's statistics
    int32_t m_bRelay = 0;        // a relay worker's source
    std::string m_strUserKey;    // identity: user (lower case) "@" account key, or "VOLTHERN"
    std::string m_strAccountKey; // account key, or "VOLTHERN"
    std::string m_strSourceStr;  // STR text announced by a source
    std::unique_ptr<StreamAnalyser> m_pAnalyser; // a source's (set before it is published)
    StatRecord* m_pStatNode = nullptr;           // a source's statistics record (not owned)
    std::mutex m_ggaLock;                        // guards m_strLastGga (the main window reads it)
    std::string m_strLastGga;                    // m_ggaLock
    // A rover of the nearest-base mountpoint (set by its worker before the first wait or
    // attachment; see NearBase.h for which thread uses what).
    std::unique_ptr<NearRover> m_pNear;
};
using NtripSession = ServiceSession;

// The session of ctx; null while the service has not seen the connection (never for a
// published source or client).
inline NtripSession* SessionOf(const _PER_SOCKET_CONTEXT& ctx) {
    return ctx.m_pSession.load(std::memory_order_acquire);
}

// The analyser of a published source (null for anything else).
inline const StreamAnalyser* AnalyserOf(const _PER_SOCKET_CONTEXT& ctx) {
    const NtripSession* s = SessionOf(ctx);
    return s ? s->m_pAnalyser.get() : nullptr;
}

// The session of ctx, created on first use. Only the thread that owns the connection's
// handling (its receiving worker, or whoever has not yet published a detached context).
NtripSession& EnsureSession(_PER_SOCKET_CONTEXT& ctx);

// The deleter a record's destructor calls.
void FreeSession(ServiceSession* session);

#endif
