#include "CNtripService.h"

#include "RequestParser.h"

#include "caster/accounts/StreamAnalyser.h"
#include "caster/stats/Statistics.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <vector>

namespace {

constexpr const char* kServerV2 = "Server: NTRIP CorvaneCaster\r\n";
constexpr const char* kNtripV2 = "Ntrip-Version: Ntrip/2.0\r\n";

bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size()) return false;
    for (size_t i = 0; i < prefix.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(text[i])) !=
            std::tolower(static_cast<unsigned char>(prefix[i])))
            return false;
    return true;
}

std::string Lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

std::string_view TrimSpaces(std::string_view s) {
    while (!s.empty() && s.front() == ' ')
        s.remove_prefix(1);
    while (!s.empty() && s.back() == ' ')
        s.remove_suffix(1);
    return s;
}

// The value of a header found with FindHeader: from after the pattern up to the first "\r\n"
// (or the end of the text).
// The value of a header line, up to its line end. A bare CR or LF ends it too: the announced
// STR text is copied into other users' source tables, where a line break would let a source
// add lines of its own (or end the table early).
std::string_view HeaderValueLine(std::string_view text, std::string_view pattern) {
    size_t at = FindHeader(text, pattern);
    if (at == std::string_view::npos) return {};
    std::string_view rest = text.substr(at + pattern.size());
    size_t end = rest.find_first_of("\r\n");
    return end == std::string_view::npos ? rest : rest.substr(0, end);
}

// Reply head of the NTRIP 2.0 refusals and of the upload's success.
std::string V2Head(const char* statusLine) {
    std::string s = statusLine;
    s += kNtripV2;
    s += kServerV2;
    s += DateLine();
    s += "Content-Type: text/html\r\n";
    s += "Connection: close\r\n";
    return s;
}

bool DetailOn(CCasterServer& server) {
    IMainWindow* w = server.MainWindow();
    return w && w->DetailOn();
}

bool OpenSwitchOn(CCasterServer& server) {
    IMainWindow* w = server.MainWindow();
    return w && w->OpenSourceTableOn();
}

} // namespace

std::string CNtripService::MaskPassword(std::string_view password) {
    return password.empty() ? std::string() : std::string("***");
}

std::string CNtripService::QuotedHeaderText(std::string_view path) {
    size_t end = path.find_first_of("\r\n");
    if (end != std::string_view::npos) path = path.substr(0, end);
    std::string out(path);
    for (char& c : out) {
        unsigned char u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7f || c == '"' || c == '\\') c = '_';
    }
    return out;
}

void CNtripService::SendReply(CCasterServer& server, _PER_SOCKET_CONTEXT* ctx, const std::string& text) {
    _PER_IO_CONTEXT* io = server.SendIoOf(ctx);
    if (text.size() < static_cast<size_t>(MAX_BUFFER_LEN))
        server.QueuedSend(ctx, io, text.data(), static_cast<int>(text.size()));
    else
        server.LargeSend(ctx, io, text.data(), static_cast<int>(text.size()));
}

// ---------------------------------------------------------------------------------------------
// Reception

void CNtripService::OnReceive(CCasterServer& server, _PER_SOCKET_CONTEXT* ctx, _PER_IO_CONTEXT* io) {
    IMainWindow* w = server.MainWindow();
    ReceiveState state;
    state.nKind = ctx->m_nKind.load();
    state.nNtripVersion = ctx->m_nNtripVersion;
    state.bSelected = w && w->SelectedConnection() == ctx;
    state.bDetail = w && w->DetailOn();
    state.bOpenTable = w && w->OpenSourceTableOn();

    Classification c = ClassifyReceive(io->m_szBuffer, io->m_nLastBytes, state);
    if (c.dump) {
        std::string line = RecvMessage(ctx->m_szPeerIp, ctx->m_nPeerPort, *c.dump,
                                       static_cast<int>(io->m_nLastBytes), state.nKind);
        server.ServerMessage("%s", line.c_str());
    }
    if (c.lastGga) {
        std::lock_guard<std::mutex> g(ctx->m_ggaLock);
        ctx->m_strLastGga = std::move(*c.lastGga);
    }
    if (c.bRefreshDetail) server.NotifyDetail(ctx);

    switch (c.cls) {
    case RequestClass::Upload:
        Upload(server, ctx, io);
        return;
    case RequestClass::OpenSourceTable:
        ctx->m_nNtripVersion = c.nNtripVersion;
        OpenSourceTable(server, ctx);
        return;
    case RequestClass::ClientRequest:
        ctx->m_nNtripVersion = c.nNtripVersion;
        ClientRequest(server, ctx, io, c.path);
        return;
    case RequestClass::StatusPage:
    case RequestClass::Verify:
    case RequestClass::GetAll:
    case RequestClass::LoginPage:
        // The pages are not served yet: such a request is treated like an unrecognised one, its
        // bytes dropped and the next receive posted; the idle rule ends the connection.
        ctx->m_nNtripVersion = c.nNtripVersion;
        server.PostRecv(io);
        return;
    case RequestClass::ConnectionData:
        ConnectionData(server, ctx, io);
        return;
    }
}

// ---------------------------------------------------------------------------------------------
// Source admission

void CNtripService::Upload(CCasterServer& server, _PER_SOCKET_CONTEXT* ctx, _PER_IO_CONTEXT* io) {
    std::string_view text = ReceivedText(io->m_szBuffer, io->m_nLastBytes);

    // A connection that already is a source or a client ("POST " is recognised on any
    // connection) cannot become another source: its identity is published in the mountpoint
    // table or in a source's client array, so none of its fields may change. It gets the
    // conflict reply and is removed through the full removal, which takes it out of those
    // tables; a bare close after the send would leave them pointing at a released context.
    if (ctx->m_nKind.load() != KIND_NONE) {
        server.TextResponse(ctx, V2Head("HTTP/1.1 409 Conflict\r\n") + "\r\n409 Conflict\r\n");
        server.Log(234, "Failed to mount:%s .", ctx->m_strMount.c_str());
        server._RemoveContext(ctx);
        return;
    }

    // Version: "SOURCE " is NTRIP 1.0; "POST " must carry the NTRIP 2.0 header.
    int version;
    size_t offset;
    if (StartsWithNoCase(text, "SOURCE ")) {
        version = 1;
        offset = 7;
    } else {
        if (FindHeader(text, "\nNtrip-Version: ") == std::string_view::npos) {
            server.TextResponse(ctx, "HTTP/1.1 501 Bad Request\r\n");
            return;
        }
        version = 2;
        offset = 5;
    }
    ctx->m_nNtripVersion = version;

    // Request line: token 1 up to the first space, token 2 up to the line end, a second space or
    // the end of the data.
    size_t firstSpace = std::string_view::npos, tokenEnd = text.size();
    for (size_t i = offset; i < text.size(); ++i) {
        char ch = text[i];
        if (ch == '\r' || ch == '\n') {
            tokenEnd = i;
            break;
        }
        if (ch == ' ') {
            if (firstSpace == std::string_view::npos) {
                firstSpace = i;
            } else {
                tokenEnd = i;
                break;
            }
        }
    }
    if (firstSpace == std::string_view::npos) {
        server.TextResponse(ctx, version == 2 ? "HTTP/1.1 501 Bad Request\r\n" : "Error - Bad Request");
        return;
    }
    std::string_view token1 = text.substr(offset, firstSpace - offset);
    std::string_view token2 = text.substr(firstSpace + 1, tokenEnd - (firstSpace + 1));

    std::string user, password;
    std::string_view mount;
    if (version == 2) {
        mount = token1;
        if (auto creds = ParseBasic(text)) {
            user = std::move(creds->user);
            password = std::move(creds->password);
        }
    } else {
        mount = token2;
        size_t at = token1.find('@');
        if (at == std::string_view::npos) {
            password = std::string(token1);
        } else if (at > 0) {
            user = std::string(token1.substr(0, at));
            password = std::string(token1.substr(at + 1));
        }
    }
    if (!mount.empty() && mount.front() == '/') mount.remove_prefix(1);
    mount = TrimSpaces(mount);
    if (password.size() >= 9) password.resize(8);
    password = std::string(TrimSpaces(password));

    int rc = server.m_accounts.CheckAccount(user, password);
    if (rc < 0) {
        if (!ctx->m_pResumeRecvIo) ctx->m_pResumeRecvIo = io;
        ctx->m_bCloseAfterSend.store(1);
        if (version == 2) {
            server.TextResponse(ctx, V2Head("HTTP/1.1 401 Unauthorized\r\n") + "\r\n401 Unauthorized\r\n");
        } else {
            server.TextResponse(ctx, rc == -2   ? "ERROR - User Expired\r\n"
                                     : rc == -3 ? "ERROR - User Disable\r\n"
                                                : "ERROR - Bad User or Password\r\n");
        }
        // The password never reaches the log.
        server.Log(234, "Unauthorized user:%s password:%s .", user.c_str(), MaskPassword(password).c_str());
        return;
    }

    std::string userLower = Lower(user);
    ctx->m_strAccountKey = password;
    ctx->m_strUserKey = userLower + "@" + password;
    ctx->m_strMount = std::string(mount) + "@" + password;

    // Everything other threads read once the source is published (the analyser that source
    // tables look at, the STR text, chunked coding, the weight) is prepared before admission
    // publishes the context under the main lock; a refused upload never becomes visible.
    std::string_view str = HeaderValueLine(text, "\nSTR: ");
    if (FindHeader(text, "\nSTR: ") == std::string_view::npos) str = HeaderValueLine(text, "\nNtrip-STR: ");
    ctx->m_strSourceStr = std::string(str);

    std::string_view agentPattern = version == 2 ? "\nUser-Agent: " : "\nSource-Agent: ";
    size_t agentAt = FindHeader(text, agentPattern);
    std::string agent;
    if (agentAt != std::string_view::npos) {
        std::string_view rest = text.substr(agentAt + agentPattern.size());
        std::string_view value = rest.substr(0, rest.find('\n'));
        if (value.substr(0, 20) == "NTRIP Hi-Target-VNet")
            ctx->m_nWeight = server.m_settings.m_nHiTargetWeight.load();
        agent = std::string(value.substr(0, 63));
    }

    auto analyser = std::make_unique<StreamAnalyser>(server.Log());
    ctx->m_bChunked = FindHeader(text, "\nTransfer-Encoding: chunked") != std::string_view::npos ? 1 : 0;
    analyser->SetChunked(ctx->m_bChunked != 0);
    analyser->SetDetail(DetailOn(server));
    ctx->m_pAnalyser = std::move(analyser);

    int count = 0;
    int r = server.AdmitSource(ctx->m_strMount, ctx, &count);
    if (r != 0) {
        ctx->m_pAnalyser.reset();
        if (!ctx->m_pResumeRecvIo) ctx->m_pResumeRecvIo = io;
        ctx->m_bCloseAfterSend.store(1);
        if (version == 2) {
            if (r == -1)
                server.TextResponse(ctx, V2Head("HTTP/1.1 409 Conflict\r\n") + "\r\n409 Conflict\r\n");
            else
                server.TextResponse(ctx, V2Head("HTTP/1.1 503 MOUNTPOINT OVER\r\n") +
                                             "\r\n503 MOUNTPOINT OVER, LIMIT:" + std::to_string(r) + "\r\n");
        } else {
            server.TextResponse(ctx, r == -1 ? "ERROR - EXIST MOUNTPOINT\r\n"
                                             : "ERROR - MOUNTPOINT OVER THE LIMIT\r\n");
        }
        server.Log(234, "Failed to mount:%s .", ctx->m_strMount.c_str());
        return;
    }

    server.Notify(WM_CONNECTION_LIST, LIST_SOURCE_ADDED, ctx->m_strMount + "(" + userLower + ")");

    // Counts continue across reconnections. This runs before the reply is queued: the reply's
    // send completion re-posts the receive, after which another worker may feed the analyser.
    {
        std::shared_lock<std::shared_mutex> g(server.m_mainLock);
        if (StatRecord* rec = ctx->m_pStatNode) {
            CStatistics::SetPrior(rec, ctx->m_nWeight);
            ctx->m_pAnalyser->SeedCounts(rec->VALID.load(), rec->ERROR.load());
        }
    }

    if (!ctx->m_pResumeRecvIo) ctx->m_pResumeRecvIo = io;
    ctx->m_bCloseAfterSend.store(0);
    if (version == 2)
        server.TextResponse(ctx, V2Head("HTTP/1.1 200 OK\r\n") + "\r\n");
    else
        server.TextResponse(ctx, "ICY 200 OK\r\n");

    if (agentAt != std::string_view::npos)
        server.ServerMessage("NtripServer %s was connected(%s:%d) agent(%s).", ctx->m_strMount.c_str(),
                             ctx->m_szPeerIp, ctx->m_nPeerPort, agent.c_str());
    else
        server.ServerMessage("NtripServer %s was connected(%s:%d).", ctx->m_strMount.c_str(), ctx->m_szPeerIp,
                             ctx->m_nPeerPort);
    server.Notify(WM_ACCOUNT_MOUNTS, count, ctx->m_strUserKey);
}

// ---------------------------------------------------------------------------------------------
// Client admission

void CNtripService::ClientRequest(CCasterServer& server, _PER_SOCKET_CONTEXT* ctx, _PER_IO_CONTEXT* io,
                                  const std::string& path) {
    std::string_view text = ReceivedText(io->m_szBuffer, io->m_nLastBytes);

    auto refuse401 = [&] {
        server.SendIoOf(ctx);
        ctx->m_bCloseAfterSend.store(1);
        std::string reply = "HTTP/1.0 401 Unauthorized\r\n";
        reply += "WWW-Authenticate: Basic realm=\"" + QuotedHeaderText(path) + "\"\r\n";
        reply += "Content-Type: text/html\r\n";
        reply += "Connection: close\r\n";
        reply += "\r\n";
        SendReply(server, ctx, reply);
        server.ServerMessage("send 401 to Client %s:%d .", ctx->m_szPeerIp, ctx->m_nPeerPort);
    };

    auto creds = ParseBasic(text);
    if (!creds || creds->user.empty() || creds->password.empty()) {
        refuse401();
        return;
    }
    std::string user = std::move(creds->user);
    std::string password = std::move(creds->password);
    if (password.size() >= 9) password.resize(8);
    if (server.m_accounts.CheckAccount(user, password) < 0) {
        refuse401();
        return;
    }

    std::string userLower = Lower(user);
    bool relayClient =
        StartsWithNoCase(path, "RELAY_") && server.m_relay.Table().AdmitsClient(path, userLower, password);
    if (relayClient) {
        ctx->m_strMount = path;
        ctx->m_strUserKey = "VOLTHERN";
        ctx->m_strAccountKey = "VOLTHERN";
    } else {
        ctx->m_strMount = path + "@" + password;
        ctx->m_strUserKey = userLower + "@" + password;
        ctx->m_strAccountKey = password;
    }
    // m_nKind becomes 2 only when the client is attached and counted (below): the removal of a
    // client gives its count back, so a client that was answered with a refusal or a source
    // table and then fails or idles out must not be taken for one.
    std::string peer = ctx->m_strMount + ":" + ctx->m_szPeerIp + "(" + std::to_string(ctx->m_nPeerPort) + ")";

    if (path.empty()) {
        if (ctx->m_nNtripVersion == 2) {
            ctx->m_bCloseAfterSend.store(1);
            server.TextResponse(ctx, V2Head("HTTP/1.1 404 Not Found\r\n") + "\r\n404 Not Found\r\n");
        } else {
            AuthorisedSourceTable(server, ctx);
        }
        return;
    }

    int online = 0;
    {
        std::unique_lock<std::shared_mutex> main(server.m_mainLock);
        auto it = server.m_mapMounts.find(ctx->m_strMount);
        _PER_SOCKET_CONTEXT* source = it == server.m_mapMounts.end() ? nullptr : it->second;
        if (!source) {
            main.unlock();
            AuthorisedSourceTable(server, ctx);
            return;
        }
        _PER_IO_CONTEXT* sendIo = server.SendIoOf(ctx);
        if (!ctx->m_pResumeRecvIo) ctx->m_pResumeRecvIo = io;

        int limit = server.m_accounts.AdmitClient(ctx->m_strAccountKey, &online);
        if (limit != 0) {
            main.unlock();
            ctx->m_bCloseAfterSend.store(1);
            std::string reply = "HTTP/1.0 503 ACCOUNT LIMITED\r\n";
            reply += "Content-Type: text/html\r\n";
            reply += "Connection: close\r\n";
            reply += "\r\nAccount Limit:" + std::to_string(limit) + "\r\n";
            server.QueuedSend(ctx, sendIo, reply.data(), static_cast<int>(reply.size()));
            server.ServerMessage("send 503 to Client %s:%d .", ctx->m_szPeerIp, ctx->m_nPeerPort);
            return;
        }

        // The reply is queued before the client joins the array, so it always precedes the
        // stream's first block in the client's buffer.
        std::string reply;
        ctx->m_bCloseAfterSend.store(0);
        if (ctx->m_nNtripVersion == 2) {
            reply = "HTTP/1.1 200 OK\r\n";
            reply += kNtripV2;
            reply += "Server: CorvaneCaster/2.0\r\n";
            reply += DateLine();
            reply += "Cache-Control: no-store, no-cache, max-age=0\r\n";
            reply += "Pragma: no-cache\r\n";
            reply += "Connection: close\r\n";
            if (source->m_bChunked) reply += "Transfer-Encoding: chunked\r\n";
            reply += "Content-Type: gnss/data\r\n\r\n";
        } else {
            reply = "ICY 200 OK\r\n";
        }
        server.QueuedSend(ctx, sendIo, reply.data(), static_cast<int>(reply.size()));
        ctx->m_nKind.store(KIND_CLIENT);
        AttachClient(source, ctx);
        server.m_mapConnections.erase(ctx);
    }

    server.Notify(WM_CONNECTION_LIST, LIST_CLIENT_ADDED, peer);
    server.ServerMessage("NtripClient %s was connected.", ctx->m_strMount.c_str());
    server.Notify(WM_ACCOUNT_CLIENTS, online, ctx->m_strUserKey);
    server.PostRecv(io);
}

void CNtripService::AttachClient(_PER_SOCKET_CONTEXT* source, _PER_SOCKET_CONTEXT* client) {
    std::unique_lock<std::shared_mutex> g(source->m_lock);
    source->m_arrClients.push_back(client);
}

void CNtripService::DetachClient(_PER_SOCKET_CONTEXT* source, _PER_SOCKET_CONTEXT* client) {
    std::unique_lock<std::shared_mutex> g(source->m_lock);
    auto& arr = source->m_arrClients;
    auto it = std::find(arr.begin(), arr.end(), client);
    if (it != arr.end()) arr.erase(it);
}

// ---------------------------------------------------------------------------------------------
// Stream data and fan-out

void CNtripService::ConnectionData(CCasterServer& server, _PER_SOCKET_CONTEXT* ctx, _PER_IO_CONTEXT* io) {
    StreamAnalyser* analyser = ctx->m_pAnalyser.get();
    if (!analyser || ctx->m_nKind.load() != KIND_SOURCE) {
        // Clients' uploads and data of unrecognised connections are not forwarded.
        server.PostRecv(io);
        return;
    }
    bool detail = DetailOn(server);
    analyser->SetDetail(detail);
    const uint8_t* bytes = reinterpret_cast<const uint8_t*>(io->m_szBuffer);
    int total = static_cast<int>(io->m_nLastBytes);
    int consumed = 0;
    while (consumed < total) {
        int n = analyser->Feed(bytes + consumed, total - consumed);
        if (n <= 0) break; // Feed always takes the whole block; never spin on a refusal
        consumed += n;
        if (analyser->GetBlockReady() == 2) {
            int i = analyser->GetRingLast();
            FanOut(server, ctx, i);
            if (detail)
                server.ServerMessage("%s@%s [%s] recv data from Client :%d frame:%d.",
                                     ctx->m_strUserKey.c_str(), ctx->m_strAccountKey.c_str(),
                                     ctx->m_strMount.c_str(), static_cast<int>(analyser->GetBlock(i).size()),
                                     i);
            analyser->ClearBlockReady();
        }
    }
    CStatistics::UpdateFromStream(ctx->m_pStatNode, analyser->GetLatitude(), analyser->GetLongitude(),
                                  analyser->GetHeight(), analyser->GetValidFrames(),
                                  analyser->GetErrorFrames());
    server.PostRecv(io);
}

void CNtripService::FanOut(CCasterServer& server, _PER_SOCKET_CONTEXT* source, int i) {
    StreamAnalyser* analyser = source->m_pAnalyser.get();
    if (!analyser) return;
    std::span<const uint8_t> block = analyser->GetBlock(i);
    const char* data = reinterpret_cast<const char*>(block.data());
    int length = static_cast<int>(block.size());
    int format = analyser->GetFormat();
    bool failed = false;
    {
        std::shared_lock<std::shared_mutex> g(source->m_lock);
        for (_PER_SOCKET_CONTEXT* client : source->m_arrClients) {
            client->m_nDataType.store(format, std::memory_order_relaxed);
            if (!server.QueuedSend(client, client->m_pSendIo, data, length)) failed = true;
        }
    }
    if (!failed) return;

    // Removal of a client shortens the array under the source's lock, so the failed clients are
    // collected first and removed afterwards.
    std::unique_lock<std::shared_mutex> main(server.m_mainLock);
    std::vector<_PER_SOCKET_CONTEXT*> failedClients;
    {
        std::shared_lock<std::shared_mutex> g(source->m_lock);
        for (_PER_SOCKET_CONTEXT* client : source->m_arrClients)
            if (client->m_bSendFailed.load()) failedClients.push_back(client);
    }
    for (_PER_SOCKET_CONTEXT* client : failedClients)
        server._RemoveContextLocked(client);
}

// ---------------------------------------------------------------------------------------------
// Source tables

std::string CNtripService::StrLine(std::string_view mountKey, const std::string& announced,
                                   const char* formatName) {
    if (!announced.empty()) return "STR;" + announced + "\r\n";
    std::string_view name = mountKey.substr(0, mountKey.find('@'));
    std::string line = "STR;";
    line.append(name);
    line += ";;";
    line += formatName;
    line += ";;;GNSS;CorvaneNet;;0.0;0.0;0;0;Corvane;none;B;N;500;CorvaneDefault\r\n";
    return line;
}

std::string CNtripService::BuildSourceTable(CCasterServer& server, SourceTableForm form,
                                            const std::string& accountKey, bool openSwitch) {
    std::string table;
    {
        std::shared_lock<std::shared_mutex> g(server.m_mainLock);
        for (const auto& [key, source] : server.m_mapMounts) {
            if (!source || !source->m_pAnalyser) continue;
            if (form == SourceTableForm::Authorised && !openSwitch) {
                size_t at = key.find('@');
                std::string_view account =
                    at == std::string::npos ? std::string_view(key) : std::string_view(key).substr(at + 1);
                if (account != accountKey) continue;
            }
            table += StrLine(key, source->m_strSourceStr, source->m_pAnalyser->GetFormatName());
        }
    }
    table += "ENDSOURCETABLE\r\n";

    std::string reply = "SOURCETABLE 200 OK\r\n";
    if (form == SourceTableForm::Open) reply += DateLine();
    reply += "Content-Type: text/plain\r\n";
    reply += "Content-Length: " + std::to_string(table.size()) + "\r\n";
    reply += "Connection: close\r\n";
    reply += "\r\n";
    reply += table;
    return reply;
}

void CNtripService::OpenSourceTable(CCasterServer& server, _PER_SOCKET_CONTEXT* ctx) {
    std::string reply = BuildSourceTable(server, SourceTableForm::Open, std::string(), true);
    server.SendIoOf(ctx);
    ctx->m_bCloseAfterSend.store(1);
    SendReply(server, ctx, reply);
}

void CNtripService::AuthorisedSourceTable(CCasterServer& server, _PER_SOCKET_CONTEXT* ctx) {
    std::string reply =
        BuildSourceTable(server, SourceTableForm::Authorised, ctx->m_strAccountKey, OpenSwitchOn(server));
    server.SendIoOf(ctx);
    ctx->m_bCloseAfterSend.store(1);
    // A table of 8192 bytes or more goes with the large send, like the other forms.
    SendReply(server, ctx, reply);
    server.ServerMessage("send sourcetable to Client %s:%d .", ctx->m_szPeerIp, ctx->m_nPeerPort);
}

void CNtripService::LoginSourceTable(CCasterServer& server, _PER_SOCKET_CONTEXT* ctx) {
    // One send for the table and the page's closing tags, so that the close after the send
    // cannot fall between them.
    std::string reply = BuildSourceTable(server, SourceTableForm::Open, std::string(), true);
    reply += "</pre></BODY></HTML>";
    server.SendIoOf(ctx);
    ctx->m_bCloseAfterSend.store(1);
    SendReply(server, ctx, reply);
}
