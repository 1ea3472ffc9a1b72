/* What a relay worker needs from the caster around it: registering the relay's source
 * connection, feeding it the received blocks, logging, and the relay window's status
 * notification. The NTRIP service implements it; the relay library sees the connection context
 * only as an opaque pointer, so it depends on neither the engine nor the service.
 *
 * Threads and locks: every method is called on a relay worker thread (NotifyRelayWindow also on
 * the thread that calls CRelayNtrip::Start, StartAll or Stop) and never with the relay table's
 * lock held, so an implementation may take the engine's locks, which come before the relay table
 * lock in the process-wide order. Methods must not block for long (no socket waits): a worker
 * checks its stop request only between calls.
 *
 * Lifetime: the host must outlive every worker. Its owner calls CRelayNtrip::StopAllAndWait()
 * (or destroys the CRelayNtrip) before destroying the host. */
#ifndef CORVANE_RELAY_RELAYHOST_H
#define CORVANE_RELAY_RELAYHOST_H

#include <cstddef>
#include <cstdint>
#include <string>

struct _PER_SOCKET_CONTEXT; // the engine's connection context; opaque here

class IRelayHost {
public:
    virtual ~IRelayHost() = default;

    // Registers a relay source under relayKey for the built-in relay account: creates its
    // connection context (no socket; m_nKind source, detached, m_strMount the key, user and
    // account key the relay account, connect and activity time now), its stream analyser and its
    // statistics record, publishes it in the mountpoint table and posts the main window's
    // connection-list and account-count notifications.
    // Returns 0 when registered (*source set, *count = the account's mounted-source count),
    // -1 when the key already has a source, or the account's mountpoint limit (> 0) when it is
    // reached. On failure nothing is retained and *source is left alone.
    // The context belongs to the engine from then on: the worker never frees it.
    virtual int AdmitRelaySource(const std::string& relayKey, _PER_SOCKET_CONTEXT** source, int* count) = 0;

    // One received block of a registered relay source (of the first block only what follows the
    // remote caster's "ICY 200 OK" line, which may be nothing: length 0): activity time, byte total (total, 64-bit, of the
    // connection so far), the detail refresh when it is the selected connection, the analyser,
    // the fan-out of complete frames to its clients, the statistics copy (position, valid and
    // error counters) and the detail server message.
    // The engine may have removed source already: it calls RelayTable::RequestReconnect when it
    // moves a relay context to its garbage list, which wakes the worker, but a block that was
    // received just before can still arrive here afterwards. The implementation must then drop
    // the block (for example by checking the context's removed state under the engine's lock);
    // the context itself stays allocated for as long as it sits in the garbage list.
    virtual void FeedRelaySource(_PER_SOCKET_CONTEXT* source, const char* data, size_t length,
                                 uint64_t total) = 0;

    // The worker's session with source has ended (the remote closed or failed, a stop, a
    // reconnect, the worker's end): source, registered under relayKey, leaves the mountpoint
    // table at once with its clients, so that the key is free for the next registration. Nothing
    // happens when the engine has removed it already or another context holds the key; source
    // is compared, never dereferenced, so a context already in the garbage list is safe here.
    // The removal requests a reconnect (RelayTable::RequestReconnect) like any other; the
    // worker, which no longer has a source, ignores it.
    virtual void ReleaseRelaySource(const std::string& relayKey, _PER_SOCKET_CONTEXT* source) = 0;

    // A log line at level 5 with the call site code (mlog).
    virtual void Log(int code, const std::string& text) = 0;

    // Posts the relay window's status notification for relayKey (a heap copy of the key that
    // the window frees). Posted, never sent: the window takes the relay table's lock to read the
    // Status.
    virtual void NotifyRelayWindow(const std::string& relayKey) = 0;
};

#endif
