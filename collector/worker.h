// The collector's worker: one listening socket, up to 4095 writer connections, one readiness
// loop. Each pass reads at most 256 records from every readable writer, files the lines into
// the daily files, accepts pending connections and flushes the files.
//
// Threads: run() is the worker thread (it owns every socket, the connection table and the
// file table; no locks). stop() may be called from any thread, once run() has been entered or
// before; it only writes the wake-up descriptor. The ready callback runs on the worker thread.
#ifndef CORVANE_COLLECTOR_WORKER_H
#define CORVANE_COLLECTOR_WORKER_H

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include <poll.h>

#include "collector/file_table.h"
#include "collector/record_reader.h"

namespace corvane::collector {

// Writers plus the listener.
constexpr size_t kMaxEntries = 4096;

class CollectorWorker {
public:
    explicit CollectorWorker(std::function<void()> on_ready = {});
    ~CollectorWorker();
    CollectorWorker(const CollectorWorker&) = delete;
    CollectorWorker& operator=(const CollectorWorker&) = delete;

    // Reads mlog.conf, writes the pid file, listens (port 0: one the kernel chooses), reports
    // the bound port (the file var/run/mlogd.port, "N" and LF, and the line "drel listening on
    // port N" on standard output) and serves writers until stop(), which removes the port file.
    // Returns 0 after stop(), -1 when the listener could not be set up (nothing is logged).
    int run();
    // Asks run() to flush and close everything and return.
    void stop();

private:
    bool open_listener();
    void serve_writer(size_t index);
    void accept_pending();
    void shut_down();
    void write_pid_file();
    void write_port_file(int port);

    // m_arrPoll[0] is the listener, [1, n) the writers in arrival order, and one more slot
    // past the table holds the wake-up descriptor. m_arrKeys runs parallel to the table.
    std::vector<pollfd> m_arrPoll;
    std::vector<uint32_t> m_arrKeys;
    int m_nWakeFd = -1;
    std::atomic<bool> m_bStop{false};
    int64_t m_tAcceptPausedUntil = 0; // monotonic ms; accepting pauses when descriptors run out
    std::function<void()> m_fnReady;
    std::unique_ptr<LineBatch> m_pBatch;
    FileTable m_files;
};

} // namespace corvane::collector

#endif
