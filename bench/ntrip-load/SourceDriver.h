// Plays the sources: one TCP connection per mountpoint that logs in (NTRIP 1.0 "SOURCE", or a
// raw TCP stream) and then sends one frame per tick, the ticks of all sources spread evenly over
// the frame period.
//
// Threads: the constructor, Start, BeginSending, StopSending, Stop and the report accessors run
// on the main thread; everything else runs on the source thread started by Start. The main
// thread reads only the atomics (m_nReady, m_nFailed, m_bSendingStopped, m_arrFinalCount)
// while the source thread runs, and the plain fields only after Stop has joined it.
#ifndef CORVANE_BENCH_NTRIP_LOAD_SOURCEDRIVER_H
#define CORVANE_BENCH_NTRIP_LOAD_SOURCEDRIVER_H

#include "LoadFrame.h"
#include "LoadOptions.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace corvane::load {

class CSourceDriver {
public:
    CSourceDriver(const LoadOptions& options, const FrameLayout& layout, CSendLog& log,
                  const std::vector<std::string>& mounts);
    ~CSourceDriver();
    CSourceDriver(const CSourceDriver&) = delete;
    CSourceDriver& operator=(const CSourceDriver&) = delete;

    // Main thread. Starts the thread, which connects and logs in every source at once.
    bool Start(std::string* error);
    uint32_t Ready() const { return m_nReady.load(std::memory_order_acquire); }
    uint32_t Failed() const { return m_nFailed.load(std::memory_order_acquire); }
    // Frames start at startNs (CLOCK_MONOTONIC).
    void BeginSending(uint64_t startNs);
    // No new frames; frames already begun are completed. SendingStopped() turns true once all
    // are out (or after drainNs); FinalCount(mount) then tells how many whole frames each
    // mountpoint's stream holds.
    void StopSending(uint64_t drainNs);
    bool SendingStopped() const { return m_bSendingStopped.load(std::memory_order_acquire); }
    uint64_t FinalCount(uint32_t mount) const {
        return m_arrFinalCount[mount].load(std::memory_order_acquire);
    }
    // Joins the thread and closes the connections.
    void Stop();

    // After Stop.
    uint64_t FramesSent() const { return m_nFramesSent; }
    uint64_t FramesNotSent() const { return m_nFramesNotSent; }
    uint32_t ClosedByCaster() const { return m_nClosedByCaster; }
    const std::string& FirstRefusal() const { return m_strFirstRefusal; }

private:
    enum class State : uint8_t { Connecting, WaitReply, Streaming, Failed, Closed };
    struct Source {
        int m_nFd = -1;
        State m_eState = State::Connecting;
        uint32_t m_nReplyLen = 0;
        char m_szReply[512];
        uint64_t m_nSeq = 0;     // frames begun
        uint32_t m_nPending = 0; // bytes of m_arrFrame still to send, from its end
        bool m_bWantOut = false; // EPOLLOUT armed
        std::unique_ptr<uint8_t[]> m_arrFrame;
    };

    void Run();
    void OnEvent(uint32_t index, uint32_t events);
    void Fail(Source& s, const std::string& why);
    void Close(Source& s, bool byCaster);
    bool Flush(Source& s); // true when nothing is pending any more
    void SendFrame(uint32_t index);
    void SetWantOut(uint32_t index, bool want);
    uint64_t Deadline(uint64_t tick) const;

    const LoadOptions& m_options;
    const FrameLayout& m_layout;
    CSendLog& m_log;
    const std::vector<std::string>& m_arrMounts;
    std::vector<Source> m_arrSources; // source thread only

    int m_nEpoll = -1;
    int m_nTimer = -1;
    int m_nWake = -1; // eventfd: the main thread's flags changed
    std::thread m_thread;

    std::atomic<uint32_t> m_nReady{0};
    std::atomic<uint32_t> m_nFailed{0};
    std::atomic<uint64_t> m_nSendStartNs{0}; // 0 = not yet
    std::atomic<uint64_t> m_nStopNs{0};      // 0 = keep sending; else give up flushing at this time
    std::atomic<bool> m_bQuit{false};
    std::atomic<bool> m_bSendingStopped{false};
    std::unique_ptr<std::atomic<uint64_t>[]> m_arrFinalCount;

    // Source thread until Stop, then main thread.
    uint64_t m_nFramesSent = 0;
    uint64_t m_nFramesNotSent = 0;
    uint32_t m_nClosedByCaster = 0;
    std::string m_strFirstRefusal;
};

uint64_t MonotonicNs();

} // namespace corvane::load

#endif
