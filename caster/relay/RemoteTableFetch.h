/* "Get Table" of the relay window: asks a remote caster for its source table and returns the
 * mountpoint names found in it, for the window's mountpoint list.
 *
 * Runs synchronously on the caller's thread (the relay window's) and blocks it for at most the
 * connect wait plus the reply wait plus the host-name lookup. Touches neither the relay table nor
 * any worker, and takes no lock. */
#ifndef CORVANE_RELAY_REMOTETABLEFETCH_H
#define CORVANE_RELAY_REMOTETABLEFETCH_H

#include "CRelaySocket.h"

#include <cstdint>
#include <string>
#include <vector>

// Size of the receive buffer; its last byte always stays zero.
inline constexpr std::size_t kRemoteTableBuffer = 40960;
// Reading stops once more than this many bytes are stored.
inline constexpr std::size_t kRemoteTableReadLimit = 35000;

struct RemoteTableOptions {
    int nWaitMs = 5000;          // connect wait, and the wait for the reply
    int nSocketTimeoutMs = 6000; // receive and send time-outs set on the socket
    RelayResolveFn fnResolve;    // host-name lookup; null: ResolveRelayHost
};

struct RemoteTableResult {
    // "" on success, else the message box text: "INVALID SOCKET", "SOCKET CONFIG ERR",
    // "NETWORK ERROR", "SOCKET CONNECT TIMEOUT" or "SOCKET SEND TIMEOUT".
    std::string strMessage;
    // The connection stood, so the window empties its list and fills it from arrMounts (also when
    // the send then failed); false: the window keeps its previous list.
    bool bConnected = false;
    // Mountpoint names in source-table order; the window selects the first when there is one.
    std::vector<std::string> arrMounts;
};

// Connects to host:nPort, sends the source-table request (with Basic credentials when user is
// not empty), waits for the reply and reads only what has arrived by then, at most about
// kRemoteTableReadLimit bytes. The reply's status is not examined: a reply without "STR;" lines
// gives an empty list and no message.
RemoteTableResult FetchRemoteTable(const std::string& host, int32_t nPort, const std::string& user,
                                   const std::string& password, const RemoteTableOptions& options = {});

#endif
