// The NTRIP service: what the caster does with every completed receive. It classifies the first
// request of a connection, admits sources (SOURCE / POST uploads) and clients (GET with the NTRIP
// user agent), answers source-table requests, and fans every block a source uploads out to the
// clients attached to it.
//
// Threads: every method runs on a completion worker (OnReceive and what it calls) or, for
// FanOut, also on a relay worker. For one connection OnReceive never runs twice at once, since a
// connection has at most one receive outstanding.
//
// Locks, in the engine's order: the main lock (mountpoint table, connection set, accounts,
// statistics), then a source's m_lock (its client array). FanOut holds only the source's lock
// shared while it queues sends, and the main lock exclusively afterwards to remove failed
// clients, never both at once.
#ifndef CORVANE_CASTER_NTRIP_CNTRIPSERVICE_H
#define CORVANE_CASTER_NTRIP_CNTRIPSERVICE_H

#include "caster/engine/CCasterServer.h"

#include <string>
#include <string_view>

// Which mountpoints a source table lists.
enum class SourceTableForm {
    Open,       // every listed mountpoint, with a Date line
    Authorised, // the mountpoints of one account (all when the open switch is on), no Date line
};

class CNtripService : public IReceiveHandler {
public:
    void OnReceive(CCasterServer& server, _PER_SOCKET_CONTEXT* ctx, _PER_IO_CONTEXT* io) override;

    // A block that begins "SOURCE " (connection not yet classified) or "POST ".
    void Upload(CCasterServer& server, _PER_SOCKET_CONTEXT* ctx, _PER_IO_CONTEXT* io);
    // A GET with the NTRIP user agent, path as taken from the request line.
    void ClientRequest(CCasterServer& server, _PER_SOCKET_CONTEXT* ctx, _PER_IO_CONTEXT* io,
                       const std::string& path);
    // Every block that is not a new request.
    void ConnectionData(CCasterServer& server, _PER_SOCKET_CONTEXT* ctx, _PER_IO_CONTEXT* io);

    // Client array of a source: exclusive m_lock of the source, inside the main lock.
    static void AttachClient(_PER_SOCKET_CONTEXT* source, _PER_SOCKET_CONTEXT* client);
    static void DetachClient(_PER_SOCKET_CONTEXT* source, _PER_SOCKET_CONTEXT* client);
    // Queues block i of the source's analyser ring to every attached client, then removes the
    // clients whose send failed. Call with no engine lock held.
    static void FanOut(CCasterServer& server, _PER_SOCKET_CONTEXT* source, int i);

    static void OpenSourceTable(CCasterServer& server, _PER_SOCKET_CONTEXT* ctx);
    static void AuthorisedSourceTable(CCasterServer& server, _PER_SOCKET_CONTEXT* ctx);
    // The table that follows the login page's text (the page itself comes with the status pages).
    static void LoginSourceTable(CCasterServer& server, _PER_SOCKET_CONTEXT* ctx);

    // The whole source-table reply (status line, headers, STR lines, "ENDSOURCETABLE"), built
    // under the main lock shared. accountKey filters the authorised form unless openSwitch is on.
    static std::string BuildSourceTable(CCasterServer& server, SourceTableForm form,
                                        const std::string& accountKey, bool openSwitch);
    // One STR line for a listed mountpoint.
    static std::string StrLine(std::string_view mountKey, const std::string& announced,
                               const char* formatName);

    // The password as it may appear in a log line: never the password itself.
    static std::string MaskPassword(std::string_view password);
    // A request path made safe to stand inside a quoted header value: the path up to the first
    // CR or LF, with quotes, backslashes and other control bytes replaced by "_".
    static std::string QuotedHeaderText(std::string_view path);

private:
    static void SendReply(CCasterServer& server, _PER_SOCKET_CONTEXT* ctx, const std::string& text);
};

#endif
