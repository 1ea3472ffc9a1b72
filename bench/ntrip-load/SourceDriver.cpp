/*
 * Drives one TCP connection per mountpoint on a thread of its own. Start opens every socket
 * non-blocking, adds it to one epoll set next to a timerfd and an eventfd, and starts Run. Run
 * hands socket events to OnEvent, which moves each source from Connecting through WaitReply (or
 * straight to Streaming in raw mode). Once BeginSending has set a start time, Run sends each
 * overdue tick with SendFrame and arms the timerfd for the next one. After StopSending, Run
 * finishes frames already begun until the drain deadline, then publishes each stream's final
 * count.
 */
#include "SourceDriver.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

namespace corvane::load {

// Nanoseconds of CLOCK_MONOTONIC, the clock the timerfd is created with, so these values can be
// given to it as absolute times.
uint64_t MonotonicNs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
}

namespace {

// epoll data of the two control descriptors; sources use their index.
constexpr uint64_t kTimerKey = ~0ull;
// Source keys are uint32_t indices, so they can never reach these two values.
constexpr uint64_t kWakeKey = ~0ull - 1;

} // namespace

// Options, layout, log and mounts are held by reference and must outlive the driver. Each source
// gets its own frame buffer of layout.Size() bytes.
CSourceDriver::CSourceDriver(const LoadOptions& options, const FrameLayout& layout, CSendLog& log,
                             const std::vector<std::string>& mounts)
    : m_options(options), m_layout(layout), m_log(log), m_arrMounts(mounts), m_arrSources(mounts.size()),
      m_arrFinalCount(new std::atomic<uint64_t>[mounts.size()]) {
    for (size_t i = 0; i < mounts.size(); ++i) {
        m_arrFinalCount[i].store(0, std::memory_order_relaxed);
        m_arrSources[i].m_arrFrame.reset(new uint8_t[layout.Size()]);
    }
}

CSourceDriver::~CSourceDriver() {
    Stop();
}

// Returns false only when the control descriptors or a socket cannot be made. A source whose bind
// or connect fails is marked Failed, and the others go on. Descriptors opened before an early
// return are closed later by Stop.
bool CSourceDriver::Start(std::string* error) {
    m_nEpoll = epoll_create1(EPOLL_CLOEXEC);
    m_nTimer = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    m_nWake = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (m_nEpoll < 0 || m_nTimer < 0 || m_nWake < 0) {
        *error = std::string("epoll/timerfd/eventfd: ") + std::strerror(errno);
        return false;
    }
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = kTimerKey;
    epoll_ctl(m_nEpoll, EPOLL_CTL_ADD, m_nTimer, &ev);
    ev.data.u64 = kWakeKey;
    epoll_ctl(m_nEpoll, EPOLL_CTL_ADD, m_nWake, &ev);

    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(m_options.m_nSourcePort);
    inet_pton(AF_INET, m_options.m_strHost.c_str(), &addr.sin_addr);
    for (uint32_t i = 0; i < m_arrSources.size(); ++i) {
        Source& s = m_arrSources[i];
        s.m_nFd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (s.m_nFd < 0) {
            *error = std::string("socket: ") + std::strerror(errno);
            return false;
        }
        const int one = 1;
        setsockopt(s.m_nFd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        if (int err = BindPeer(s.m_nFd, m_options, i); err != 0) {
            Fail(s, std::string("bind: ") + std::strerror(err));
            continue;
        }
        // A non-blocking connect normally returns EINPROGRESS. Its outcome shows up as EPOLLOUT
        // and is read in OnEvent's Connecting case.
        if (connect(s.m_nFd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 && errno != EINPROGRESS) {
            Fail(s, std::string("connect: ") + std::strerror(errno));
            continue;
        }
        ev.events = EPOLLOUT;
        ev.data.u64 = i;
        epoll_ctl(m_nEpoll, EPOLL_CTL_ADD, s.m_nFd, &ev);
        s.m_bWantOut = true;
    }
    // The thread starts only after every source is set up, since m_arrSources belongs to it from
    // here on.
    m_thread = std::thread([this] { Run(); });
    return true;
}

// The release store pairs with Run's acquire load. The eventfd write makes epoll_wait return at
// once instead of after its 100 ms timeout.
void CSourceDriver::BeginSending(uint64_t startNs) {
    m_nSendStartNs.store(startNs, std::memory_order_release);
    const uint64_t one = 1;
    (void)!write(m_nWake, &one, sizeof one);
}

void CSourceDriver::StopSending(uint64_t drainNs) {
    // With a drainNs of 2 s, Run keeps flushing begun frames for up to 2 s from now.
    m_nStopNs.store(MonotonicNs() + drainNs, std::memory_order_release);
    const uint64_t one = 1;
    (void)!write(m_nWake, &one, sizeof one);
}

// m_bQuit is set before the wake, so the loop sees it when epoll_wait returns. A second call, as
// the destructor makes, finds nothing left to join or close.
void CSourceDriver::Stop() {
    if (m_thread.joinable()) {
        m_bQuit.store(true, std::memory_order_release);
        const uint64_t one = 1;
        (void)!write(m_nWake, &one, sizeof one);
        m_thread.join();
    }
    for (Source& s : m_arrSources) {
        if (s.m_nFd >= 0) close(s.m_nFd);
        s.m_nFd = -1;
    }
    for (int* fd : {&m_nEpoll, &m_nTimer, &m_nWake}) {
        if (*fd >= 0) close(*fd);
        *fd = -1;
    }
}

// Example: a rate of 10 with 4 sources gives a 25 ms step. Tick 6 is then due 150 ms after the
// start and goes to source 6 % 4 = 2, so each source sends every 100 ms.
uint64_t CSourceDriver::Deadline(uint64_t tick) const {
    // Tick n belongs to source n % S; consecutive ticks are period / S apart.
    const double stepNs = 1e9 / m_options.m_dRate / static_cast<double>(m_arrSources.size());
    return m_nSendStartNs.load(std::memory_order_relaxed) +
           static_cast<uint64_t>(static_cast<double>(tick) * stepNs);
}

// Only the first reason is kept for FirstRefusal. A source reaches here at most once, since
// OnEvent ignores sources whose descriptor is already closed.
void CSourceDriver::Fail(Source& s, const std::string& why) {
    if (m_strFirstRefusal.empty()) m_strFirstRefusal = why;
    if (s.m_nFd >= 0) close(s.m_nFd);
    s.m_nFd = -1;
    s.m_eState = State::Failed;
    m_nFailed.fetch_add(1, std::memory_order_release);
}

// Any frame still pending is abandoned. SendFrame and the drain in Run skip this source from now
// on because it is no longer Streaming.
void CSourceDriver::Close(Source& s, bool byCaster) {
    if (s.m_nFd >= 0) close(s.m_nFd);
    s.m_nFd = -1;
    s.m_eState = State::Closed;
    s.m_nPending = 0;
    if (byCaster) ++m_nClosedByCaster;
}

// An unchanged interest or a closed socket makes no epoll_ctl call. EPOLLIN always stays armed, so
// a Streaming source still sees EOF.
void CSourceDriver::SetWantOut(uint32_t index, bool want) {
    Source& s = m_arrSources[index];
    if (s.m_bWantOut == want || s.m_nFd < 0) return;
    epoll_event ev{};
    ev.events = want ? (EPOLLIN | EPOLLOUT) : EPOLLIN;
    ev.data.u64 = index;
    epoll_ctl(m_nEpoll, EPOLL_CTL_MOD, s.m_nFd, &ev);
    s.m_bWantOut = want;
}

bool CSourceDriver::Flush(Source& s) {
    while (s.m_nPending > 0) {
        // Pending bytes are the tail of the frame: with a 100-byte frame and 30 bytes pending,
        // sending resumes at offset 70.
        const uint8_t* p = s.m_arrFrame.get() + m_layout.Size() - s.m_nPending;
        const ssize_t n = send(s.m_nFd, p, s.m_nPending, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            s.m_nPending -= static_cast<uint32_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return false;
        // Zero bytes sent, or any other error, ends the connection. True is returned here too, so
        // callers must recheck the state.
        Close(s, true);
        return true;
    }
    return true;
}

void CSourceDriver::SendFrame(uint32_t index) {
    Source& s = m_arrSources[index];
    if (s.m_eState != State::Streaming) return;
    if (s.m_nPending > 0 && !Flush(s)) {
        // The caster does not take the stream as fast as it comes: this tick's frame is not
        // made, so the stream stays whole and its sequence numbers stay consecutive.
        ++m_nFramesNotSent;
        return;
    }
    // Flush may just have closed the connection.
    if (s.m_eState != State::Streaming) return;
    const uint64_t seq = s.m_nSeq++;
    const uint64_t now = MonotonicNs();
    const uint32_t crc = m_layout.Build(s.m_arrFrame.get(), index, seq, now);
    // Logged before the first byte leaves, so a client can never see a frame the log lacks.
    m_log.Record(index, seq, now, crc);
    s.m_nPending = static_cast<uint32_t>(m_layout.Size());
    ++m_nFramesSent;
    // Whatever the socket did not take is finished from OnEvent once EPOLLOUT arrives.
    if (!Flush(s)) SetWantOut(index, true);
}

void CSourceDriver::OnEvent(uint32_t index, uint32_t events) {
    Source& s = m_arrSources[index];
    if (s.m_nFd < 0) return;
    switch (s.m_eState) {
    case State::Connecting: {
        int err = 0;
        socklen_t len = sizeof err;
        getsockopt(s.m_nFd, SOL_SOCKET, SO_ERROR, &err, &len);
        if (err != 0 || (events & (EPOLLERR | EPOLLHUP))) {
            Fail(s, std::string("source connect: ") + std::strerror(err != 0 ? err : ECONNRESET));
            return;
        }
        SetWantOut(index, false);
        if (m_options.m_eSourceMode == SourceMode::Raw) {
            s.m_eState = State::Streaming;
            m_nReady.fetch_add(1, std::memory_order_release);
            return;
        }
        const std::string req = SourceRequest(m_options, m_arrMounts[index]);
        // The whole request must go out in one send; a partial write counts as a failure.
        if (send(s.m_nFd, req.data(), req.size(), MSG_NOSIGNAL | MSG_DONTWAIT) !=
            static_cast<ssize_t>(req.size())) {
            Fail(s, std::string("source request: ") + std::strerror(errno));
            return;
        }
        s.m_eState = State::WaitReply;
        return;
    }
    case State::WaitReply: {
        // The reply builds up across events in m_szReply. A full buffer is passed to ParseReply as
        // its third argument.
        const ssize_t n =
            recv(s.m_nFd, s.m_szReply + s.m_nReplyLen, sizeof s.m_szReply - s.m_nReplyLen, MSG_DONTWAIT);
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
        if (n <= 0) {
            Fail(s, "source: " + (s.m_nReplyLen ? ReplyFirstLine(s.m_szReply, s.m_nReplyLen)
                                                : std::string("closed without a reply")));
            return;
        }
        s.m_nReplyLen += static_cast<uint32_t>(n);
        size_t body = 0;
        switch (ParseReply(s.m_szReply, s.m_nReplyLen, s.m_nReplyLen == sizeof s.m_szReply, &body)) {
        case ReplyState::Incomplete:
            return;
        case ReplyState::Refused:
            Fail(s, "source: " + ReplyFirstLine(s.m_szReply, s.m_nReplyLen));
            return;
        case ReplyState::Accepted:
            s.m_eState = State::Streaming;
            m_nReady.fetch_add(1, std::memory_order_release);
            return;
        }
        return;
    }
    case State::Streaming: {
        if (events & EPOLLIN) {
            // Casters send nothing after the reply; read and drop whatever comes, watch for EOF.
            char sink[512];
            const ssize_t n = recv(s.m_nFd, sink, sizeof sink, MSG_DONTWAIT);
            if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
                Close(s, true);
                return;
            }
        }
        // If Flush closed the socket, it still returns true, and SetWantOut then does nothing on
        // the closed descriptor.
        if ((events & EPOLLOUT) && Flush(s)) SetWantOut(index, false);
        return;
    }
    case State::Failed:
    case State::Closed:
        return;
    }
}

void CSourceDriver::Run() {
    epoll_event events[256];
    uint64_t tick = 0;
    bool timerArmed = false;
    while (!m_bQuit.load(std::memory_order_acquire)) {
        // The 100 ms timeout limits how long a set m_bQuit can go unseen.
        const int n = epoll_wait(m_nEpoll, events, 256, 100);
        for (int k = 0; k < n; ++k) {
            const uint64_t key = events[k].data.u64;
            if (key == kTimerKey || key == kWakeKey) {
                uint64_t sink = 0;
                (void)!read(key == kTimerKey ? m_nTimer : m_nWake, &sink, sizeof sink);
                if (key == kTimerKey) timerArmed = false;
                continue;
            }
            OnEvent(static_cast<uint32_t>(key), events[k].events);
        }

        const uint64_t stopNs = m_nStopNs.load(std::memory_order_acquire);
        if (stopNs != 0) {
            if (m_bSendingStopped.load(std::memory_order_relaxed)) continue;
            // Sending has ended: complete the frames already begun, then publish the counts.
            bool pending = false;
            for (uint32_t i = 0; i < m_arrSources.size(); ++i) {
                Source& s = m_arrSources[i];
                if (s.m_eState == State::Streaming && s.m_nPending > 0 && !Flush(s)) pending = true;
            }
            // Keeps trying on later passes until every begun frame is out or the deadline has
            // passed.
            if (pending && MonotonicNs() < stopNs) continue;
            for (uint32_t i = 0; i < m_arrSources.size(); ++i) {
                const Source& s = m_arrSources[i];
                // A frame still not out at the deadline is not part of the stream's whole frames.
                m_arrFinalCount[i].store(s.m_nSeq - (s.m_nPending > 0 ? 1 : 0), std::memory_order_release);
            }
            m_bSendingStopped.store(true, std::memory_order_release);
            continue;
        }
        if (m_nSendStartNs.load(std::memory_order_acquire) == 0) continue;

        const uint64_t now = MonotonicNs();
        // A late wake sends every overdue tick in order. Woken three steps late, the loop makes
        // three SendFrame calls before returning to epoll_wait.
        while (Deadline(tick) <= now) {
            SendFrame(static_cast<uint32_t>(tick % m_arrSources.size()));
            ++tick;
        }
        // The timer is re-armed only after it has fired, so wakes from other events leave the
        // pending expiry as it is.
        if (!timerArmed) {
            const uint64_t next = Deadline(tick);
            itimerspec its{};
            its.it_value.tv_sec = static_cast<time_t>(next / 1000000000ull);
            its.it_value.tv_nsec = static_cast<long>(next % 1000000000ull);
            timerfd_settime(m_nTimer, TFD_TIMER_ABSTIME, &its, nullptr);
            timerArmed = true;
        }
    }
}

} // namespace corvane::load
