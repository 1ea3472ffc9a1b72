// The console's HTTP transport: cpp-httplib's server with connections that a slow or idle peer
// cannot hold on to, in a number that stays small.
//
// Why not httplib's own loop: its time-outs apply to each read, so a peer that trickles a byte
// every few seconds keeps a worker for ever, and its pool queues accepted sockets without bound.
// Here:
//   - at most MAX_CONNECTIONS connections are open, each on a worker of its own (the pool has
//     exactly that many threads), so a connection never waits behind another one;
//   - a request (request line, headers and body) must arrive whole within REQUEST_MS of its
//     first byte, the first byte within IDLE_MS, and a response must be written within
//     RESPONSE_MS: deadlines for the whole, not for each byte;
//   - when all connections are taken, the next accepted one makes room by cutting the one that
//     has waited longest for (the rest of) a request; a connection whose handler runs is never
//     cut. A peer that keeps connections open therefore only ever displaces its own kind, and
//     the operator's requests, which arrive at once, get through;
//   - while the pool is full the accepting thread waits, so further peers stay in the kernel's
//     listen backlog and take none of the caster's descriptors.
// The console thus holds at most MAX_CONNECTIONS + 2 sockets (the listening one and one just
// accepted) and one file per running handler: well inside the descriptors the engine leaves
// unused below the process limit (at least 64), so the console can never take a descriptor an
// NTRIP connection needs, nor the other way round.
//
// Threads: the accepting thread (httplib's listen loop) runs the pool's enqueue; the workers run
// process_and_close_socket and the handlers; Shutdown runs on the thread that stops the console.
// m_lock guards the connection table and is taken alone; a socket is shut down by another thread
// only under m_lock, and its worker removes it from the table under m_lock before closing it, so
// a cut never reaches a descriptor number that has been reused.
#ifndef CORVANE_CASTER_CONSOLE_CONSOLEHTTPSERVER_H
#define CORVANE_CASTER_CONSOLE_CONSOLEHTTPSERVER_H

#include <httplib.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>

class CConsoleHttpServer : public httplib::Server {
public:
    static constexpr size_t MAX_CONNECTIONS = 8;
    static constexpr uint64_t IDLE_MS = 5000;
    static constexpr uint64_t REQUEST_MS = 10000;
    static constexpr uint64_t RESPONSE_MS = 30000;
    static constexpr size_t KEEP_ALIVE_REQUESTS = 100;

    // maxConnections: the bound above (other listeners that use this transport may take fewer).
    explicit CConsoleHttpServer(size_t maxConnections = MAX_CONNECTIONS);
    ~CConsoleHttpServer() override { EndServing(); }

    // A handler that marks its connection as served (never cut to make room) before it runs;
    // every route is registered through it.
    template <class Fn> static Handler Served(Fn fn) {
        return [fn = std::move(fn)](const httplib::Request& req, httplib::Response& res) {
            MarkServed();
            fn(req, res);
        };
    }
    static void MarkServed();

    // Binds address:port (0: any free port) and serves on a thread of its own. The bound port,
    // or 0 when the address cannot be bound.
    int Serve(const std::string& address, int port);
    // Ends serving (Shutdown, then httplib's stop) and joins the thread; nothing when not serving.
    void EndServing();
    int BoundPort() const { return m_nBoundPort.load(); }

    // Before httplib's stop(): no request is taken any more and every connection that waits for
    // one is cut; handlers under way finish.
    void Shutdown();
    bool Stopping() const { return m_bStopping.load(); }

    // Cuts the connection that has waited longest for a request; false when none waits (or one
    // cut is still going away). Accepting thread.
    bool MakeRoom();
    // Open connections (tests and the pool).
    size_t Connections();

private:
    std::thread m_hServeThread;
    std::atomic<int> m_nBoundPort{0};
    std::atomic<bool> m_bServeEnded{false}; // the serving thread's listen has returned

    enum class Phase { WAITING, SERVED };
    struct Slot {
        Phase m_phase = Phase::WAITING;
        uint64_t m_tSince = 0; // when its current wait began (ticks)
        bool m_bCut = false;
    };

    bool process_and_close_socket(socket_t sock) override;
    // Sets the phase of fd's connection; the phase it had.
    Phase _SetPhase(int fd, Phase phase);

    std::atomic<bool> m_bStopping{false};
    std::mutex m_lock;
    std::map<int, Slot> m_mapSlots; // m_lock: descriptor -> its connection's state
};

#endif
