// The nearest-base mountpoint in the NTRIP service: a rover's request and positions, its first
// base, its moves between bases and the end of its wait. The engine moves the rover between
// sources at frame boundaries (CCasterServer::MoveClient); this file decides where to.
//
// A rover's receives run on one worker at a time, so its NearRover's reader, tick and flag need
// no lock; the supervision thread only ever answers a rover whose wait it claimed
// (m_tWaitUntil), and a worker acts on a waiting rover only after claiming it the same way.
#include "CNtripService.h"

#include "NtripSession.h"
#include "ReplyText.h"
#include "RequestParser.h"

#include "caster/base/AsciiCase.h"
#include "caster/base/LogText.h"
#include "caster/metrics/Metrics.h"

#include <algorithm>
#include <cstdio>
#include <set>

namespace {

// How long a rover of the nearest-base mountpoint may take to send a usable position.
constexpr uint64_t kNearWaitMs = 10000;
// The least time between two choices for one rover: positions beyond that rate are read but
// decide nothing.
constexpr uint64_t kNearChoiceMs = 1000;

std::string PeerText(const _PER_SOCKET_CONTEXT& ctx) {
    return std::string(ctx.m_szPeerIp) + "(" + std::to_string(ctx.m_nPeerPort) + ")";
}

std::string Km(double km) {
    char text[32];
    std::snprintf(text, sizeof(text), "%.1f km", km);
    return text;
}

GgaFix PositionOf(const std::vector<NearCandidate>& candidates, const std::string& key) {
    for (const NearCandidate& c : candidates)
        if (c.m_strKey == key) return GgaFix{c.m_dLat, c.m_dLon};
    return GgaFix{};
}

} // namespace

NearSettings CNtripService::Near() const {
    std::lock_guard<std::mutex> g(m_nearLock);
    return m_nearSettings;
}

std::vector<NearCandidate> CNtripService::NearCandidates(CCasterServer& server, const NtripSession& rover) {
    std::vector<NearCandidate> all;
    std::vector<bool> relayed;
    const bool edge = m_edge.Enabled();
    std::set<std::string, std::less<>> streaming; // the edge's relays that stream
    server.ForEachSource([&](const std::string& key, const _PER_SOCKET_CONTEXT& source,
                             const std::vector<_PER_SOCKET_CONTEXT*>&) {
        const bool edgeRelay = edge && IsEdgeKey(key);
        if (edgeRelay) streaming.emplace(key);
        const NtripSession* s = SessionOf(source);
        const StreamAnalyser* a = AnalyserOf(source);
        // A chunked stream carries its coding in the bytes, and an unframed one has no
        // boundary to change hands at.
        if (!s || !a || s->m_bChunked) return;
        const int format = a->GetFormat();
        if (format != StreamAnalyser::FORMAT_RTCM3 && format != StreamAnalyser::FORMAT_RTCM2 &&
            format != StreamAnalyser::FORMAT_CMR)
            return;
        const bool relay = StartsWithNoCase(key, "RELAY_") || edgeRelay;
        if (!relay) {
            const size_t at = key.rfind('@');
            if (at == std::string::npos || std::string_view(key).substr(at + 1) != rover.m_strAccountKey) return;
        }
        std::optional<GgaFix> p;
        if (a->GetPositionFormat() != 0) p = GgaFix{a->GetLatitude(), a->GetLongitude()};
        else p = StrPosition(s->m_strSourceStr);
        if (!p) return;
        all.push_back({key, p->m_dLat, p->m_dLon});
        relayed.push_back(relay);
    });
    // Relayed mountpoints by their own admission rule, outside the engine's locks.
    const std::string& identity = rover.m_strUserKey;
    const std::string user = identity.substr(0, identity.rfind('@'));
    std::vector<NearCandidate> out;
    for (size_t i = 0; i < all.size(); ++i) {
        const std::string& key = all[i].m_strKey;
        const bool admitted = !relayed[i] ? true
                              : IsEdgeKey(key) ? EdgeAdmits(key, user, rover.m_strAccountKey)
                                               : m_relay.Table().AdmitsClient(key, user, rover.m_strAccountKey);
        if (admitted) out.push_back(std::move(all[i]));
    }
    // An edge's origin mountpoints that no relay streams yet take part by the position of their
    // origin's table entry; choosing one starts its relay (NearPosition).
    if (edge) {
        const std::string nearMount = Near().m_strMount;
        const std::shared_ptr<const std::vector<OriginMount>> origins = m_edge.Table(); // held for the loop
        for (const OriginMount& m : *origins) {
            if (streaming.count(m.strName) || m.strName == nearMount || !IsEdgeKey(m.strName)) continue;
            const std::optional<GgaFix> p = StrPosition(m.strLine);
            if (p && EdgeAdmits(m.strName, user, rover.m_strAccountKey))
                out.push_back({m.strName, p->m_dLat, p->m_dLon, true});
        }
    }
    return out;
}

void CNtripService::NearRequest(CCasterServer& server, _PER_SOCKET_CONTEXT* ctx, _PER_IO_CONTEXT* io,
                                std::string_view request) {
    NtripSession& cs = *SessionOf(*ctx);
    // The rover's key names no source: its account counts it under the nearest-base name
    // whichever base it receives, and its sources' removal never takes it along.
    ctx->m_bMovable = true;
    cs.m_pNear = std::make_unique<NearRover>();
    cs.m_pNear->m_tWaitEnd = CCasterServer::TickNow() + kNearWaitMs;
    if (!ctx->m_pResumeRecvIo) ctx->m_pResumeRecvIo = io;
    server.SendIoOf(ctx);

    std::optional<GgaFix> fix;
    if (size_t h = FindHeader(request, "\nNtrip-GGA: "); h != std::string_view::npos) {
        std::string_view value = request.substr(h + 12);
        value = value.substr(0, value.find_first_of("\r\n"));
        fix = ParseGga(value);
    }
    size_t body = request.find("\r\n\r\n");
    body = body == std::string_view::npos ? request.find("\n\n") : body;
    if (body != std::string_view::npos) {
        const size_t skip = request[body] == '\r' ? 4 : 2;
        if (auto f = cs.m_pNear->m_reader.Feed(request.substr(body + skip))) fix = f;
    }
    if (fix) {
        cs.m_pNear->m_tLastChoice = CCasterServer::TickNow();
        if (NearPosition(server, ctx, *fix)) server.PostRecv(io);
        return;
    }
    if (Near().m_bEarlyReply) {
        ctx->m_bCloseAfterSend.store(0);
        const std::string ok = replytext::ClientOk(cs.m_nNtripVersion, false);
        server.QueuedSend(ctx, server.SendIoOf(ctx), ok.data(), static_cast<int>(ok.size()));
        cs.m_pNear->m_bReplied = true;
    }
    ctx->m_tWaitUntil.store(cs.m_pNear->m_tWaitEnd);
    server.PostRecv(io);
}

void CNtripService::NearRefuse(CCasterServer& server, _PER_SOCKET_CONTEXT* ctx) {
    metrics::CountRefusal(metrics::Refusal::NoMountpoint);
    if (!SessionOf(*ctx)->m_pNear->m_bReplied) {
        AuthorisedSourceTable(server, ctx);
        return;
    }
    // After the stream's reply a source table would be taken for stream data.
    server.ServerMessage("NEAR rover %s:%d has no base within reach; closed.", ctx->m_szPeerIp, ctx->m_nPeerPort);
    server._RemoveContext(ctx);
}

void CNtripService::NearData(CCasterServer& server, _PER_SOCKET_CONTEXT* ctx, _PER_IO_CONTEXT* io) {
    NearRover& nr = *SessionOf(*ctx)->m_pNear;
    // Only the latest good position of this receive counts; the rest costs a pass over the bytes.
    const std::optional<GgaFix> fix = nr.m_reader.Feed(std::string_view(io->m_szBuffer, io->m_nLastBytes));
    const uint64_t now = CCasterServer::TickNow();
    if (fix && (nr.m_tLastChoice == 0 || now - nr.m_tLastChoice >= kNearChoiceMs)) {
        // A waiting rover is the supervision's once its wait has expired.
        if (!nr.m_bAttached && ctx->m_tWaitUntil.exchange(0) == 0) return;
        nr.m_tLastChoice = now;
        if (!NearPosition(server, ctx, *fix)) return; // answered: the reply closes the connection
    }
    server.PostRecv(io);
}

bool CNtripService::NearPosition(CCasterServer& server, _PER_SOCKET_CONTEXT* ctx, const GgaFix& fix) {
    NtripSession& cs = *SessionOf(*ctx);
    NearRover& nr = *cs.m_pNear;
    const NearSettings settings = Near();
    std::string current;
    GgaFix currentPos;
    {
        std::lock_guard<std::mutex> g(nr.m_lock);
        current = nr.m_strBase;
        currentPos = nr.m_basePos;
    }
    const std::vector<NearCandidate> candidates = NearCandidates(server, cs);
    const NearChoice choice = ChooseNearBase(candidates, fix, current, settings.m_dMaxKm, settings.m_dSwitchKm);
    const auto chosen = std::find_if(candidates.begin(), candidates.end(),
                                     [&](const NearCandidate& c) { return c.m_strKey == choice.m_strKey; });
    if (chosen != candidates.end() && chosen->m_bOnDemand) {
        // An edge mountpoint: its relay starts now and the rover's next position finds it
        // streaming; a rover without a base keeps waiting within its bound.
        m_edge.Warm(chosen->m_strKey);
        if (!nr.m_bAttached) ctx->m_tWaitUntil.store(nr.m_tWaitEnd);
        return true;
    }
    if (!nr.m_bAttached) {
        if (choice.m_strKey.empty()) {
            NearRefuse(server, ctx);
            return false;
        }
        NearAttach(server, ctx, choice, PositionOf(candidates, choice.m_strKey));
        return nr.m_bAttached;
    }
    const bool parked = ctx->m_nMove.load() == MOVE_PARKED;
    if (choice.m_strKey.empty() || (choice.m_strKey == current && !parked)) return true;
    // Refused while a move is still under way or the base has just gone: the next position
    // decides again.
    if (!server.MoveClient(ctx, choice.m_strKey)) return true;
    const std::string peer = PeerText(*ctx);
    const std::string from = current.empty() ? std::string("-") : MountLogName(current, cs.m_strUserKey);
    // A base that went offline is measured from where it was.
    const std::string fromKm =
        choice.m_dCurrentKm >= 0
            ? Km(choice.m_dCurrentKm)
            : "offline, " + Km(GreatCircleKm(fix.m_dLat, fix.m_dLon, currentPos.m_dLat, currentPos.m_dLon));
    server.ServerMessage("NEAR rover %s:%d switches from %s (%s) to %s (%s).", ctx->m_szPeerIp, ctx->m_nPeerPort,
                         from.c_str(), fromKm.c_str(), MountLogName(choice.m_strKey, cs.m_strUserKey).c_str(),
                         Km(choice.m_dKm).c_str());
    {
        std::lock_guard<std::mutex> g(nr.m_lock);
        nr.m_strBase = choice.m_strKey;
        nr.m_basePos = PositionOf(candidates, choice.m_strKey);
    }
    // The window's tree shows the rover under the base it receives.
    Notify(WM_CONNECTION_LIST, LIST_CLIENT_REMOVED, current + ":" + peer);
    Notify(WM_CONNECTION_LIST, LIST_CLIENT_ADDED, choice.m_strKey + ":" + peer);
    return true;
}

void CNtripService::NearAttach(CCasterServer& server, _PER_SOCKET_CONTEXT* ctx, const NearChoice& choice,
                               const GgaFix& basePos) {
    NtripSession& cs = *SessionOf(*ctx);
    NearRover& nr = *cs.m_pNear;
    const int version = cs.m_nNtripVersion;
    const bool replied = nr.m_bReplied;
    // The rover's first bytes of the stream begin a whole frame.
    ctx->m_nMove.store(MOVE_JOINING);
    int online = 0;
    const int r = server.AttachClient(
        choice.m_strKey, ctx,
        [&](const _PER_SOCKET_CONTEXT&) {
            ctx->m_bCloseAfterSend.store(0);
            return replied ? std::string() : replytext::ClientOk(version, false);
        },
        &online);
    if (r == ATTACH_NO_SOURCE) {
        ctx->m_nMove.store(MOVE_NONE);
        NearRefuse(server, ctx);
        return;
    }
    if (r != 0) {
        ctx->m_nMove.store(MOVE_NONE);
        RefuseLimited(server, ctx, r);
        return;
    }
    {
        std::lock_guard<std::mutex> g(nr.m_lock);
        nr.m_strBase = choice.m_strKey;
        nr.m_basePos = basePos;
    }
    nr.m_bAttached = true;
    Notify(WM_CONNECTION_LIST, LIST_CLIENT_ADDED, choice.m_strKey + ":" + PeerText(*ctx));
    server.ServerMessage("NtripClient %s was connected.", LogMountName(*ctx).c_str());
    server.ServerMessage("NEAR rover %s:%d gets %s (%s).", ctx->m_szPeerIp, ctx->m_nPeerPort,
                         MountLogName(choice.m_strKey, cs.m_strUserKey).c_str(), Km(choice.m_dKm).c_str());
    Notify(WM_ACCOUNT_CLIENTS, online, cs.m_strUserKey);
}

void CNtripService::OnWaitExpired(CCasterServer& server, _PER_SOCKET_CONTEXT* ctx) {
    const NtripSession* cs = SessionOf(*ctx);
    if (!cs || !cs->m_pNear || ctx->m_nKind.load() != KIND_NONE) return;
    NearRefuse(server, ctx);
}
