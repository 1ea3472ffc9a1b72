#include "RemoteTableFetch.h"

#include "RelayProtocol.h"

#include <algorithm>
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
    in_addr addr{};
    if (!(options.fnResolve ? options.fnResolve(host, &addr) : ResolveRelayHost(host, &addr))) {
        result.strMessage = "NETWORK ERROR";
        return result;
    }
    if (!sock.SetNonBlocking()) {
        result.strMessage = "SOCKET CONFIG ERR";
        return result;
    }
    switch (sock.Connect(addr, nPort, options.nWaitMs, -1)) {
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

    result.bConnected = true;
    if (!sock.SendAll(BuildTableRequest(user, password), options.nWaitMs, -1)) {
        result.strMessage = "SOCKET SEND TIMEOUT";
        return result;
    }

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
        if (nBefore > kRemoteTableReadLimit) break;
    }
    result.arrMounts = ParseSourceTableMounts(std::string_view(buffer.get(), nStored));
    return result;
}
