/* The relay window object: owner of the relay table for the whole life of the engine object,
 * and the object that relay worker threads reach through the process-wide pointer Instance().
 *
 * Threads: constructed and destroyed by the owner of the engine object; Load runs on the thread
 * that starts the engine; Instance() and Table() on any thread. The table locks itself
 * (RelayTable.h); s_pInstance is atomic. The operator console's relay window state joins this
 * object when the console is built. */
#ifndef CORVANE_RELAY_CRELAYNTRIP_H
#define CORVANE_RELAY_CRELAYNTRIP_H

#include "RelayTable.h"

#include <atomic>
#include <string>

class CRelayNtrip {
public:
    // strDirectory: where relaymnt.dat lives; "" is the process's working directory. The object
    // becomes the process-wide instance at once, so that a worker started from the relay window
    // finds it even when the engine has never been started (and thus never loaded).
    explicit CRelayNtrip(std::string strDirectory = "");
    ~CRelayNtrip();
    CRelayNtrip(const CRelayNtrip&) = delete;
    CRelayNtrip& operator=(const CRelayNtrip&) = delete;

    RelayTable& Table() { return m_table; }
    const RelayTable& Table() const { return m_table; }

    // Makes this the process-wide instance and loads the table (RelayTable::Load). Called by the
    // engine's Start after the listening socket is ready and before the workers are started.
    int Load(RelayLoadReport* pReport = nullptr);

    // The process-wide relay window object, or null when none exists.
    static CRelayNtrip* Instance() { return s_pInstance.load(std::memory_order_acquire); }

private:
    RelayTable m_table;

    static std::atomic<CRelayNtrip*> s_pInstance;
};

#endif
