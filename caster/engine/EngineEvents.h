// What the engine tells the layers above it, and what it asks of them. The engine gives
// connections no meaning of its own: the service above it (the NTRIP service) decides what a
// source and a client count for (accounts, statistics, relays), and the operator's window learns
// what happens through events, not through message numbers the engine would have to know.
#ifndef CORVANE_CASTER_ENGINE_ENGINEEVENTS_H
#define CORVANE_CASTER_ENGINE_ENGINEEVENTS_H

#include "caster/base/PeerAddress.h"

#include <cstdint>
#include <string>

struct _PER_SOCKET_CONTEXT;
struct _PER_IO_CONTEXT;
class CCasterServer;

// The operator's window as the engine sees it.
class IEngineWindow {
public:
    virtual ~IEngineWindow() = default;
    // A server message while the log console is on. Any thread, any engine lock held: it must
    // queue the text and return (the window takes only its own queue lock).
    virtual void OnLogLine(const std::string& text) = 0;
    // The selected connection's counters changed. Same rules as OnLogLine.
    virtual void OnDetailRefresh() = 0;
    // Called synchronously before the engine frees ctx, possibly with the garbage lock held.
    // The window must take no engine lock in it; when it returns, it no longer refers to ctx.
    virtual void ConnectionDeleted(_PER_SOCKET_CONTEXT* ctx) = 0;
    // Read without a lock by engine threads.
    virtual _PER_SOCKET_CONTEXT* SelectedConnection() const = 0;
    virtual bool LogConsoleOn() const = 0;
};

// Every received block goes here. OnReceive runs on a completion worker with no engine lock
// held; io's m_szBuffer holds m_nLastBytes received bytes, and what follows them is left over
// from earlier receives (the buffer is not cleared: clearing 8 KiB before every receive cost
// more than the receive itself), so handlers read by length only. The engine posts no further receive by itself: the
// handler either re-posts (server.PostRecv(io)), or queues a reply and sets m_pResumeRecvIo
// (sources: the send completion re-posts), or queues a final reply with m_bCloseAfterSend set.
// OnReceive for one connection never runs twice at once.
//
// Until a connection has completed a request (admitted, or given a final reply), the engine asks
// RequestIncomplete about the bytes collected so far: while it answers true and the buffer is
// not full, the engine keeps collecting further receives behind them in the same buffer, and
// OnReceive sees the request whole (m_nLastBytes then counts every collected byte).
class IReceiveHandler {
public:
    virtual ~IReceiveHandler() = default;
    virtual void OnReceive(CCasterServer& server, _PER_SOCKET_CONTEXT* ctx, _PER_IO_CONTEXT* io) = 0;
    virtual bool RequestIncomplete(const char* /*data*/, size_t /*length*/) const { return false; }
    // An unattached connection's m_tWaitUntil has passed (the handler set it and has not taken
    // it back). The supervision thread, no engine lock held; ctx stays valid for the call (only
    // that thread recycles the garbage list).
    virtual void OnWaitExpired(CCasterServer& /*server*/, _PER_SOCKET_CONTEXT* /*ctx*/) {}
};

// The service's part in the life of sources and clients. The engine calls these at fixed points
// of admission, removal, start, stop and supervision; each says which engine locks are held.
// A hook never calls back into the engine's locking interface (it may post to the window and
// take the service's own locks, which come after the engine's in the lock order).
class ICasterEvents {
public:
    virtual ~ICasterEvents() = default;

    // --- Lifecycle: operator thread or the supervision thread's restart, no engine lock ---
    // Start, before the completion port exists (load what the service serves from).
    virtual void OnStarting() {}
    // Start, once the listening socket is ready (relays).
    virtual void OnStarted() {}
    // Stop, first of all (relay workers end here).
    virtual void OnStopping() {}
    // Stop, after every connection has been removed and released.
    virtual void OnStopped() {}
    // Every pass of the supervision thread after the garbage step (statistics flushes).
    // last: the pass that ends the thread (the engine object is being destroyed).
    virtual void OnSupervise(bool /*last*/) {}

    // --- Accept: a completion worker, no engine lock held ---
    // True when a new connection from addr (an IPv4 address or IPv6 /64) is to log nothing of
    // its own (connect and release lines): its address is refused unchecked for a while, and the
    // service logs a summary of its attempts instead.
    virtual bool QuietPeer(const PeerKey& /*addr*/) { return false; }

    // --- Admission: main lock held exclusively ---
    // A source is about to be published under mountKey. keyTaken: another source holds the key
    // (the admission fails with -1 whatever this returns). 0 admits it; a positive limit refuses
    // it. *count gets the count to report (the account's mounted sources).
    virtual int OnSourceAdmit(_PER_SOCKET_CONTEXT* source, bool keyTaken, int* count) = 0;
    // A client is about to join its source. 0 admits it; a positive limit refuses it.
    virtual int OnClientAdmit(_PER_SOCKET_CONTEXT* client, int* count) = 0;

    // --- Removal ---
    // A published source leaves the mountpoint table: main lock exclusive and the source's
    // client lock held. clientsCounted of its clients were moved to the garbage list by this
    // removal; running is false when the whole engine stops.
    virtual void OnSourceLeaving(_PER_SOCKET_CONTEXT* source, int clientsCounted, bool running) = 0;
    // After OnSourceLeaving (running only), main lock exclusive. firstRemoval: the source
    // entered the garbage list now (not already there).
    virtual void OnSourceRemoved(_PER_SOCKET_CONTEXT* source, bool firstRemoval) = 0;
    // An attached client was removed and entered the garbage list: main lock exclusive.
    // label: "mount:ip(port)".
    virtual void OnClientRemoved(_PER_SOCKET_CONTEXT* client, const std::string& label) = 0;
    // Stop removed every source and client (after their OnSourceLeaving): main lock released.
    virtual void OnAllSourcesRemoved() = 0;
    // A relay connection (m_bDetached) entered the garbage list; no garbage lock held.
    virtual void OnRelayRemoved(const std::string& mountKey) = 0;

    // --- Log lines: any engine thread, any engine lock held; only the service's own fields ---
    // How the engine's log lines name ctx's mountpoint ("MNT(user)", never the account key) and
    // its user: the engine knows neither who a connection is nor which part of a key is secret.
    virtual std::string LogMountName(const _PER_SOCKET_CONTEXT& ctx) = 0;
    virtual std::string LogUserName(const _PER_SOCKET_CONTEXT& ctx) = 0;
};

#endif
