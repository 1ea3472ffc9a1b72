/*
 * Asks a remote caster for its source table over one socket and returns the mountpoint names
 * parsed from whatever part of the reply arrived in time. The steps run in a fixed order: create
 * the socket and set its time-outs, resolve the host, switch to non-blocking, connect, send the
 * request, wait once for the reply, then drain what is waiting. A failure before the connection
 * stands returns a message and leaves bConnected false. A failed send returns with bConnected
 * already true.
 */
#include "RemoteTableFetch.h"

#include "RelayProtocol.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <string_view>

RemoteTableResult FetchRemoteTable(const std::string& host, int32_t nPort, const std::string& user,
                                   const std::string& password, const RemoteTableOptions& options) {
    RemoteTableResult result;
    CRelaySocket sock;
    if (!sock.Create()) {
        result.strMessage = "INVALID SOCKET";
        return result;
    }
    if (!sock.SetTimeouts(options.nSocketTimeoutMs)) {
        result.strMessage = "SOCKET CONFIG ERR";
        return result;
    }
    std::vector<sockaddr_storage> addrs;
    if (!(options.fnResolve ? options.fnResolve(host, &addrs) : ResolveRelayHost(host, &addrs)) || addrs.empty()) {
        result.strMessage = "NETWORK ERROR";
        return result;
    }
    if (!sock.SetNonBlocking()) {
        result.strMessage = "SOCKET CONFIG ERR";
        return result;
    }
    // Each address in turn until one is reached; a refusal moves on at once.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(std::max(0, options.nWaitMs));
    CRelaySocket::ConnectResult connected = CRelaySocket::CONNECT_FAILED;
    for (const sockaddr_storage& addr : addrs) {
        // All addresses share one deadline, so the whole connect step takes at most nWaitMs; a
        // passed deadline gives a wait of 0. Only a refusal tries the next address, and a time-out
        // ends the loop.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        connected = sock.Connect(addr, nPort, int(std::max<int64_t>(0, left.count())), -1);
        if (connected != CRelaySocket::CONNECT_FAILED) break;
    }
    switch (connected) {
    case CRelaySocket::CONNECT_OK:
        break;
    case CRelaySocket::CONNECT_TIMEOUT:
    case CRelaySocket::CONNECT_WOKEN: // no wake descriptor: cannot happen
        result.strMessage = "SOCKET CONNECT TIMEOUT";
        return result;
    case CRelaySocket::CONNECT_FAILED:
        result.strMessage = "NETWORK ERROR";
        return result;
    }

    // This is set before the send, so a send that fails still reports a connection.
    result.bConnected = true;
    if (!sock.SendAll(BuildTableRequest(user, password), options.nWaitMs, -1)) {
        result.strMessage = "SOCKET SEND TIMEOUT";
        return result;
    }

    // Reading does not wait: the non-blocking receives below take only what is already waiting.
    sock.WaitReadable(options.nWaitMs, -1); // go on either way
    auto buffer = std::make_unique<char[]>(kRemoteTableBuffer);
    std::fill_n(buffer.get(), kRemoteTableBuffer, '\0');
    std::size_t nStored = 0;
    for (;;) {
        // Never into the final zero byte; at most one receive block at a time.
        const std::size_t nRoom = std::min(kRelayRecvBlock, kRemoteTableBuffer - 1 - nStored);
        if (nRoom == 0) break;
        const std::size_t nBefore = nStored;
        ssize_t n = sock.Receive(buffer.get() + nStored, nRoom);
        if (n <= 0) break; // nothing more waiting, closed, or an error
        nStored += static_cast<std::size_t>(n);
        // The limit is checked against the count before this receive, so up to one more block can
        // be stored past it.
        if (nBefore > kRemoteTableReadLimit) break;
    }
    result.arrMounts = ParseSourceTableMounts(std::string_view(buffer.get(), nStored));
    return result;
}
