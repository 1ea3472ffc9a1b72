// Plays the clients: C NTRIP 1.0 clients per mountpoint (over TLS with --tls) that log in (a few
// hundred at a time, or all at once in a storm), then read and check their streams until stopped.
//
// Threads: the constructor, Start, SetWindow, SetFinalCounts, Stop and the accessors run on the
// main thread; everything else on the client thread started by Start. While that thread runs
// the main thread reads only the atomic counters; m_arrClients, m_env and the storm times are
// read by it only after Stop has joined the thread. The source driver's final counts are read
// through its atomics.
#ifndef CORVANE_BENCH_NTRIP_LOAD_CLIENTDRIVER_H
#define CORVANE_BENCH_NTRIP_LOAD_CLIENTDRIVER_H

#include "LoadFrame.h"
#include "LoadOptions.h"
#include "SourceDriver.h"
#include "StreamChecker.h"

#include <atomic>
#include <sys/types.h>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

struct ssl_st;
struct ssl_ctx_st;

namespace corvane::load {

class CClientDriver {
public:
    enum class State : uint8_t { Idle, Connecting, Handshake, WaitReply, Streaming, Failed, Dropped };
    struct Client {
        int m_nFd = -1;
        ssl_st* m_pSsl = nullptr; // with --tls
        uint32_t m_nMount = 0;
        State m_eState = State::Idle;
        bool m_bComplete = false; // has the last whole frame of its mountpoint, in order
        uint16_t m_nReplyLen = 0;
        uint64_t m_nReplyNs = 0; // when the success reply was complete
        CStreamChecker m_checker;
    };

    CClientDriver(const LoadOptions& options, const FrameLayout& layout, const CSendLog& log,
                  const std::vector<std::string>& mounts, const CSourceDriver& sources);
    ~CClientDriver();
    CClientDriver(const CClientDriver&) = delete;
    CClientDriver& operator=(const CClientDriver&) = delete;

    // Main thread.
    bool Start(std::string* error);
    uint32_t LoginsOk() const { return m_nLoginOk.load(std::memory_order_acquire); }
    uint32_t LoginsFailed() const { return m_nLoginFailed.load(std::memory_order_acquire); }
    uint32_t Dropped() const { return m_nDropped.load(std::memory_order_acquire); }
    uint32_t Complete() const { return m_nComplete.load(std::memory_order_acquire); }
    uint32_t Total() const { return static_cast<uint32_t>(m_arrClients.size()); }
    // Frames sent in [startNs, endNs) count for latency and delivered bytes.
    void SetWindow(uint64_t startNs, uint64_t endNs);
    // The sources have stopped: from now on clients holding their mountpoint's last frame are
    // counted as complete.
    void SetFinalCounts();
    void Stop();

    // After Stop.
    const std::vector<Client>& Clients() const { return m_arrClients; }
    const CheckEnv& Env() const { return m_env; }
    uint64_t FirstConnectNs() const { return m_nFirstConnectNs; }
    uint64_t LastReplyNs() const { return m_nLastReplyNs; }
    const std::string& FirstRefusal() const { return m_strFirstRefusal; }
    const std::string& FirstDrop() const { return m_strFirstDrop; }

private:
    void Run();
    void Connect(uint32_t index);
    void OnEvent(uint32_t index, uint32_t events, uint64_t now);
    void Fail(Client& c, const std::string& why);
    void Close(Client& c);
    // recv, or SSL_read with --tls: bytes, 0 at the end, -1 with errno (EAGAIN: nothing yet).
    ssize_t Receive(Client& c, void* buffer, size_t length);
    // Drives the TLS handshake; sends the request once it is done.
    void Handshake(uint32_t index);
    void SendRequest(uint32_t index);
    void Watch(uint32_t index, uint32_t events);
    void ReadStream(Client& c, uint64_t now);
    void Drop(Client& c, const std::string& why);
    void CheckComplete(Client& c);
    uint8_t* Buffer(uint32_t index) {
        return m_arrBuffers.data() + static_cast<size_t>(index) * m_nBufferBytes;
    }

    const LoadOptions& m_options;
    const std::vector<std::string>& m_arrMounts;
    const CSourceDriver& m_sources;
    std::vector<std::string> m_arrRequests; // per mountpoint
    size_t m_nBufferBytes;
    std::vector<uint8_t> m_arrBuffers; // reply and reassembly buffer of every client
    std::vector<Client> m_arrClients;
    std::vector<uint64_t> m_arrFinal;  // client thread's copy of the final counts
    std::vector<uint8_t> m_arrScratch; // receive buffer
    CheckEnv m_env;

    int m_nEpoll = -1;
    ssl_ctx_st* m_pTls = nullptr; // with --tls
    std::thread m_thread;
    uint32_t m_nNextLogin = 0;
    uint32_t m_nInFlight = 0;
    bool m_bFinalKnown = false;
    uint64_t m_nFirstConnectNs = 0;
    uint64_t m_nLastReplyNs = 0;
    std::string m_strFirstRefusal;
    std::string m_strFirstDrop;

    std::atomic<uint32_t> m_nLoginOk{0};
    std::atomic<uint32_t> m_nLoginFailed{0};
    std::atomic<uint32_t> m_nDropped{0};
    std::atomic<uint32_t> m_nComplete{0};
    std::atomic<uint64_t> m_nWindowStartNs{~0ull};
    std::atomic<uint64_t> m_nWindowEndNs{~0ull};
    std::atomic<bool> m_bFinalSet{false};
    std::atomic<bool> m_bQuit{false};
};

} // namespace corvane::load

#endif
