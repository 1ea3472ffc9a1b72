#include "CRelayWorker.h"

#include "CRelayNtrip.h"
#include "RelayProtocol.h"

#include <cerrno>
#include <chrono>
#include <ctime>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <utility>

namespace {

constexpr char kStatusStart[] = "Start";
constexpr char kStatusStop[] = "Stop";

using Clock = std::chrono::steady_clock;

int MsLeft(Clock::time_point deadline) {
    auto n = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return n < 0 ? 0 : static_cast<int>(n);
}

// The relay's registered source during one session. It goes back to the caster when the session
// ends, however it ends (an exception included), so that the key never waits for the
// supervision's silence rule; Forget is for a source the engine has removed itself.
class SourceLease {
public:
    SourceLease(IRelayHost& host, const std::string& strKey) : m_host(host), m_strKey(strKey) {}
    ~SourceLease() {
        try {
            Release();
        } catch (...) {
        }
    }
    SourceLease(const SourceLease&) = delete;
    SourceLease& operator=(const SourceLease&) = delete;

    void Set(_PER_SOCKET_CONTEXT* pSource) { m_pSource = pSource; }
    _PER_SOCKET_CONTEXT* Get() const { return m_pSource; }
    void Forget() { m_pSource = nullptr; }
    void Release() {
        if (_PER_SOCKET_CONTEXT* pSource = std::exchange(m_pSource, nullptr))
            m_host.ReleaseRelaySource(m_strKey, pSource);
    }

private:
    IRelayHost& m_host;
    const std::string& m_strKey;
    _PER_SOCKET_CONTEXT* m_pSource = nullptr;
};

} // namespace

CRelayWorker::CRelayWorker(CRelayNtrip& owner, std::string strKey, IRelayHost& host,
                           RelayWorkerOptions options)
    : m_owner(owner), m_table(owner.Table()), m_host(host), m_options(std::move(options)),
      m_strKey(std::move(strKey)), m_nWakeFd(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}

CRelayWorker::~CRelayWorker() {
    if (m_nWakeFd >= 0) ::close(m_nWakeFd);
}

void CRelayWorker::Wake() {
    if (m_nWakeFd < 0) return;
    uint64_t one = 1;
    // A full counter means a wake is already pending; nothing is lost.
    [[maybe_unused]] ssize_t n = ::write(m_nWakeFd, &one, sizeof one);
}

void CRelayWorker::_DrainWake() {
    if (m_nWakeFd < 0) return;
    uint64_t n = 0;
    [[maybe_unused]] ssize_t rc = ::read(m_nWakeFd, &n, sizeof n);
}

int64_t CRelayWorker::_Now() const {
    return m_options.fnWallClock ? m_options.fnWallClock() : static_cast<int64_t>(::time(nullptr));
}

void CRelayWorker::Run() {
    try {
        _Run();
    } catch (...) {
        // Out of memory or a failed host call: the relay stops like on an operator's request.
        try {
            _End(kStatusStop);
        } catch (...) {
        }
    }
    // Paths that ended without a Status of their own (the definition is gone) still release the
    // worker field, so that the relay can be started again.
    try {
        m_table.Update(m_strKey, [this](RelayDefinition& def) {
            if (def.m_pWorker.get() == this) def.m_pWorker.reset();
        });
    } catch (...) {
    }
    m_owner._WorkerEnded(this); // the owner may be gone after this
}

void CRelayWorker::_Run() {
    while (_Attempt() == NEXT_ATTEMPT) {
    }
}

int32_t CRelayWorker::_Control() const {
    int32_t nControl = RELAY_CONTROL_STOP;
    m_table.Read(m_strKey, [&](const RelayDefinition& def) { nControl = def.m_nControl; });
    return nControl;
}

void CRelayWorker::_TakeReconnect(bool bNotify) {
    m_table.Update(m_strKey, [](RelayDefinition& def) {
        if (def.m_nControl == RELAY_CONTROL_RECONNECT) def.m_nControl = RELAY_CONTROL_RUN;
    });
    if (bNotify) m_host.NotifyRelayWindow(m_strKey);
}

void CRelayWorker::_SetStatus(const std::string& strStatus) {
    if (m_table.Update(m_strKey, [&](RelayDefinition& def) { def.m_strStatus = strStatus; }))
        m_host.NotifyRelayWindow(m_strKey);
}

void CRelayWorker::_End(const std::string& strStatus) {
    bool bFound = m_table.Update(m_strKey, [&](RelayDefinition& def) {
        def.m_strStatus = strStatus;
        if (def.m_pWorker.get() == this) def.m_pWorker.reset(); // the thread keeps its own reference
    });
    if (bFound) m_host.NotifyRelayWindow(m_strKey);
}

CRelayWorker::Next CRelayWorker::_Pause() {
    const auto deadline = Clock::now() + std::chrono::milliseconds(m_options.nPauseMs);
    for (;;) {
        pollfd wake = {m_nWakeFd, POLLIN, 0};
        int rc = ::poll(&wake, 1, MsLeft(deadline));
        if (rc > 0) _DrainWake();
        if (_Control() == RELAY_CONTROL_STOP) {
            _End(kStatusStop);
            return NEXT_END;
        }
        if (rc == 0 || MsLeft(deadline) == 0) return NEXT_ATTEMPT;
    }
}

CRelayWorker::Next CRelayWorker::_Attempt() {
    CRelaySocket sock;
    if (!sock.Create()) {
        _End("INVALID SOCKET");
        return NEXT_END;
    }
    if (!sock.SetTimeouts(m_options.nSocketTimeoutMs)) {
        _End("SOCKET CONFIG ERR");
        return NEXT_END;
    }

    Params params;
    bool bFound = m_table.Read(m_strKey, [&](const RelayDefinition& def) {
        params.strHost = def.m_strCasterHost;
        params.nPort = def.m_nCasterPort;
        params.strUser = def.m_strUser;
        params.strPassword = def.m_strPassword;
        params.strMount = def.m_strMountPoint;
        params.strLat = def.m_strRequiredLat;
        params.strLng = def.m_strRequiredLng;
        params.strHeight = def.m_strRequiredHeight;
        params.strFrequency = def.m_strFrequency;
        params.bTls = def.m_nTls != 0;
        params.strTlsCaFile = def.m_strTlsCaFile;
    });
    if (!bFound) return NEXT_END; // deleted under us: nothing left to report to

    // The lookup may take long; it runs without the table lock so that Stop, the relay window and
    // client admission are never held up by a name server.
    std::vector<sockaddr_storage> addrs;
    bool bResolved = m_options.fnResolve ? m_options.fnResolve(params.strHost, &addrs)
                                         : ResolveRelayHost(params.strHost, &addrs);
    bResolved = bResolved && !addrs.empty();
    if (!bResolved) {
        _End("NETWORK ERROR");
        return NEXT_END;
    }
    if (!sock.SetNonBlocking()) {
        _End("SOCKET CONFIG ERR");
        return NEXT_END;
    }

    const auto connectDeadline = Clock::now() + std::chrono::milliseconds(m_options.nWaitMs);
    // Each address in turn (a name may give IPv6 and IPv4 ones) until one is reached; a refusal
    // moves on at once, and the wait is bounded for all of them together.
    CRelaySocket::ConnectResult connected = CRelaySocket::CONNECT_FAILED;
    for (const sockaddr_storage& addr : addrs) {
        connected = sock.Connect(addr, params.nPort, MsLeft(connectDeadline), m_nWakeFd);
        while (connected == CRelaySocket::CONNECT_WOKEN) {
            _DrainWake();
            if (_Control() == RELAY_CONTROL_STOP) {
                _End(kStatusStop);
                return NEXT_END;
            }
            connected = sock.WaitConnected(MsLeft(connectDeadline), m_nWakeFd);
        }
        if (connected != CRelaySocket::CONNECT_FAILED) break;
    }
    if (connected == CRelaySocket::CONNECT_TIMEOUT) {
        _End(_Control() == RELAY_CONTROL_STOP ? kStatusStop : "SOCKET CONNECT TIMEOUT");
        return NEXT_END;
    }
    if (connected == CRelaySocket::CONNECT_FAILED) {
        _End("NETWORK ERROR");
        return NEXT_END;
    }
    if (params.bTls) {
        // Like a failed connect, a certificate that does not verify ends the relay: retrying
        // every few seconds would not change it.
        std::string strError;
        TlsContextPtr tls = NewTlsClientContext(params.strTlsCaFile, &strError);
        CRelaySocket::ConnectResult secured = CRelaySocket::CONNECT_FAILED;
        if (tls) {
            const auto tlsDeadline = Clock::now() + std::chrono::milliseconds(m_options.nWaitMs);
            secured = sock.StartTls(tls.get(), params.strHost, m_options.nWaitMs, m_nWakeFd, &strError);
            while (secured == CRelaySocket::CONNECT_WOKEN) {
                _DrainWake();
                if (_Control() == RELAY_CONTROL_STOP) {
                    _End(kStatusStop);
                    return NEXT_END;
                }
                secured = sock.StartTls(tls.get(), params.strHost, MsLeft(tlsDeadline), m_nWakeFd, &strError);
            }
        }
        if (secured == CRelaySocket::CONNECT_TIMEOUT) {
            _End(_Control() == RELAY_CONTROL_STOP ? kStatusStop : "TLS HANDSHAKE TIMEOUT");
            return NEXT_END;
        }
        if (secured != CRelaySocket::CONNECT_OK) {
            m_host.Log(234, "Relay " + m_strKey + ": TLS to " + params.strHost + ":" + std::to_string(params.nPort) +
                                " failed: " + strError);
            _End("TLS ERROR");
            return NEXT_END;
        }
    }

    const int32_t nInterval = RelayGgaInterval(params.strFrequency);
    std::string strGga;
    if (nInterval != -1) strGga = BuildGgaSentence(params.strLat, params.strLng, params.strHeight, _Now());
    const std::string strRequest =
        BuildRelayRequest(params.strMount, params.strUser, params.strPassword, strGga);
    if (!sock.SendAll(strRequest, m_options.nWaitMs, m_nWakeFd)) {
        sock.Close();
        _DrainWake();
        if (_Control() == RELAY_CONTROL_STOP) {
            _End(kStatusStop);
            return NEXT_END;
        }
        _SetStatus("SOCKET SEND ERROR");
        return _Pause();
    }

    // Give the remote caster time to answer; a wake here is handled at the top of the loop.
    sock.WaitReadable(m_options.nWaitMs, m_nWakeFd);
    return _Relay(sock, params, nInterval);
}

CRelayWorker::Next CRelayWorker::_Refused(std::string_view reply) {
    RelayReplyVerdict verdict = ClassifyRelayReply(reply.substr(0, kRelayReplyMax));
    if (verdict.bStop) {
        _End(verdict.strStatus);
        return NEXT_END;
    }
    _SetStatus(verdict.strStatus);
    return _Pause();
}

CRelayWorker::Next CRelayWorker::_Relay(CRelaySocket& sock, const Params& params, int32_t nInterval) {
    SourceLease source(m_host, m_strKey);
    std::string strReply; // the remote caster's reply, collected until it is decided
    bool bAccepted = false;
    uint64_t nTotal = 0;
    bool bGgaSent = false;
    int64_t tLastGga = 0;
    char buffer[kRelayRecvBlock];

    // The source leaves the mountpoint table before any Status tells of the end, so whatever the
    // operator does next (Start, a source of the same name) finds the key free.
    auto endSession = [&] {
        sock.Close();
        source.Release();
    };

    for (;;) {
        // Control is read on every pass, so neither a stream nor a trickle keeps a stopped worker.
        const int32_t nControl = _Control();
        if (nControl == RELAY_CONTROL_STOP) {
            endSession();
            _End(kStatusStop);
            return NEXT_END;
        }
        if (nControl == RELAY_CONTROL_RECONNECT) {
            if (!source.Get()) {
                // Left by the removal of an earlier session's source (this worker's own release
                // or the supervision's): nothing of this session was removed.
                _TakeReconnect(false);
                continue;
            }
            // The engine has removed the registered source: stop using it at once.
            source.Forget();
            sock.Close();
            _TakeReconnect(true);
            return _Pause();
        }

        CRelaySocket::WaitResult ready = sock.WaitReadable(m_options.nWaitMs, m_nWakeFd);
        if (ready == CRelaySocket::WAIT_WOKEN) {
            _DrainWake();
            continue;
        }
        ssize_t n = -1;
        if (ready == CRelaySocket::WAIT_READY) {
            n = sock.Receive(buffer, sizeof buffer);
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) continue;
        }
        if (n <= 0) {
            // Silent, closed by the remote caster, or failed (a reset): the session ends and the
            // Status says which, never the "Start" of a stream that is gone.
            const char* pszStatus = ready == CRelaySocket::WAIT_TIMEOUT ? "SOCKET RECV TIMEOUT"
                                    : n == 0                            ? "SOCKET CLOSED"
                                                                        : "SOCKET RECV ERROR";
            endSession();
            if (!bAccepted && RelayReplyProgress(strReply, true) == RelayReplyState::Refused)
                return _Refused(strReply);
            _SetStatus(pszStatus);
            return _Pause();
        }
        nTotal += static_cast<uint64_t>(n);
        std::string_view data(buffer, static_cast<std::size_t>(n));

        if (!bAccepted) {
            // The reply may come in pieces ("ICY 20", "0 OK\r\n"): it is collected, bounded by
            // kRelayReplyMax, until its first line has ended.
            strReply.append(data);
            const RelayReplyState state = RelayReplyProgress(strReply);
            if (state == RelayReplyState::Partial) continue;
            if (state == RelayReplyState::Refused) {
                endSession();
                return _Refused(strReply);
            }
            int nCount = 0;
            _PER_SOCKET_CONTEXT* pAdmitted = nullptr;
            const int rc = m_host.AdmitRelaySource(m_strKey, &pAdmitted, &nCount);
            if (rc != 0 || pAdmitted == nullptr) {
                _SetStatus(rc > 0 ? "ERROR - MOUNTPOINT OVER THE LIMIT" : "ERROR - EXIST MOUNTPOINT");
                sock.Close();
                m_host.Log(234, "Failed to mount:" + m_strKey + " .");
                return _Pause();
            }
            source.Set(pAdmitted);
            bAccepted = true;
            _SetStatus(kStatusStart);
            // The reply line is the remote caster's answer, not stream data: clients of the relay
            // mountpoint and its analyser get only what follows it.
            data = std::string_view(strReply).substr(RelayReplyLength(strReply));
        }

        if (nInterval >= 0) {
            const int64_t tNow = _Now();
            if (!bGgaSent || (nInterval > 0 && tNow - tLastGga >= nInterval)) {
                bGgaSent = true;
                tLastGga = tNow;
                // The result is ignored: a remote that stops reading shows up as missing data.
                // Over TLS a write that has to wait must be finished with the same bytes before
                // anything else is written, so it is waited for (within the usual bound).
                const std::string strSentence =
                    BuildGgaSentence(params.strLat, params.strLng, params.strHeight, tNow) + "\r\n";
                if (sock.IsTls())
                    sock.SendAll(strSentence, m_options.nWaitMs, m_nWakeFd);
                else
                    sock.SendOnce(strSentence);
            }
        }
        m_host.FeedRelaySource(source.Get(), data.data(), data.size(), nTotal);
    }
}
