/* The outgoing TCP connection (IPv4 or IPv6) of a relay worker or of a source-table fetch.
 *
 * Every wait is bounded by the caller's time and can also end early when a wake descriptor (an
 * eventfd, or -1 for none) becomes readable, so that a stop request never waits for a remote
 * caster that accepts and then stays silent, or trickles a byte now and then.
 *
 * Threads: one object is used by one thread; the wake descriptor may be signalled from any
 * thread. The socket is closed exactly once, by Close or the destructor. Sends never raise
 * SIGPIPE.
 *
 * After StartTls every send and receive goes through TLS; the results keep their meaning (bytes,
 * 0 for the remote's close, -1 with errno, EAGAIN when TLS needs more input or room first). */
#ifndef CORVANE_RELAY_CRELAYSOCKET_H
#define CORVANE_RELAY_CRELAYSOCKET_H

#include <netinet/in.h>

#include "caster/base/TlsContext.h"

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <sys/socket.h>
#include <sys/types.h>
#include <vector>

// Resolves a host name, IPv4 address or IPv6 address (bare, or in brackets as in "[::1]") to
// its TCP addresses of either family, in the resolver's order of preference; the port is left
// 0. 255.255.255.255 (the broadcast address, never a caster) is left out. False when none is
// left.
bool ResolveRelayHost(const std::string& host, std::vector<sockaddr_storage>* pAddrs);

// The resolver the relay uses; tests replace it so that no name query leaves the machine.
using RelayResolveFn = std::function<bool(const std::string& host, std::vector<sockaddr_storage>* pAddrs)>;

class CRelaySocket {
public:
    enum WaitResult { WAIT_READY, WAIT_TIMEOUT, WAIT_WOKEN, WAIT_ERROR };
    enum ConnectResult { CONNECT_OK, CONNECT_TIMEOUT, CONNECT_FAILED, CONNECT_WOKEN };

    CRelaySocket() = default;
    ~CRelaySocket() { Close(); }
    bool IsTls() const { return m_pSsl != nullptr; }
    CRelaySocket(const CRelaySocket&) = delete;
    CRelaySocket& operator=(const CRelaySocket&) = delete;

    bool Create();             // a blocking IPv4 TCP socket (Connect reopens it for its address)
    bool SetTimeouts(int nMs); // receive and send time-outs of blocking calls
    bool SetNonBlocking();
    void Close();
    bool IsOpen() const { return m_fd >= 0; }

    // Starts a connect to addr (AF_INET or AF_INET6) and nPort and waits for it at most nWaitMs,
    // on a fresh socket of the address's family with the options set so far. CONNECT_WOKEN: the
    // wake descriptor fired first; the caller may call WaitConnected to go on waiting.
    ConnectResult Connect(const sockaddr_storage& addr, int nPort, int nWaitMs, int nWakeFd);
    ConnectResult WaitConnected(int nWaitMs, int nWakeFd);
    // On a connected non-blocking socket: the TLS handshake with host (its certificate verified
    // by ctx's trust and its name checked), waiting at most nWaitMs. CONNECT_WOKEN: may be called
    // again to go on. CONNECT_FAILED: *error says why (for the log).
    ConnectResult StartTls(ssl_ctx_st* ctx, const std::string& host, int nWaitMs, int nWakeFd, std::string* error);

    // Waits at most nWaitMs for data (or the remote's close).
    WaitResult WaitReadable(int nWaitMs, int nWakeFd);

    // Sends all of data within nWaitMs; false on error, time-out or wake.
    bool SendAll(std::string_view data, int nWaitMs, int nWakeFd);
    // One non-blocking send; the result of send(2).
    ssize_t SendOnce(std::string_view data);
    // One non-blocking receive: bytes (> 0), 0 for the remote's close, -1 with errno.
    ssize_t Receive(char* pBuffer, std::size_t nSize);

private:
    WaitResult _Wait(short nEvents, int nWaitMs, int nWakeFd);
    static ConnectResult ConnectResultOf(WaitResult waited);

    int m_fd = -1;
    int m_nTimeoutMs = -1;       // SetTimeouts' value, kept for a reopened socket (-1: none)
    bool m_bNonBlocking = false; // SetNonBlocking was called
    ssl_st* m_pSsl = nullptr;
    bool m_bHandshaking = false;
};

#endif
