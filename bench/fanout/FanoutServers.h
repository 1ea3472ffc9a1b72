// The two servers of the fan-out bench, each run in a process of its own (bench_fanout --serve).
// Both speak the engine test handler's protocol: a first block "SRC <key>\n" makes the
// connection the source (reply "OK\r\n"), "CLI <key>\n" attaches a receiver (reply "OK\r\n"),
// and every later block of the source is written to every receiver. Both listen on 127.0.0.1 on
// an ephemeral port, print it as one line on stdout, and run until SIGTERM or SIGINT.
#ifndef CORVANE_BENCH_FANOUT_FANOUTSERVERS_H
#define CORVANE_BENCH_FANOUT_FANOUTSERVERS_H

// The mountpoint key the driver uses; its account allows any number of receivers.
inline constexpr const char* kBenchMount = "FANOUT@BENCHKEY";
// What the sender and the receivers send first (NTRIP 1.0), and the reply both get.
inline constexpr const char* kBenchSourceRequest = "SOURCE bench@BENCHKEY /FANOUT\r\nSource-Agent: NTRIP bench\r\n\r\n";
inline constexpr const char* kBenchClientRequest =
    "GET /FANOUT HTTP/1.0\r\nUser-Agent: NTRIP bench\r\nAuthorization: Basic YmVuY2g6QkVOQ0hLRVk=\r\n\r\n";
inline constexpr const char* kBenchOk = "ICY 200 OK\r\n";

// CCasterServer with the engine tests' fan-out handler (QueuedSend into each receiver's buffer);
// workers 0 keeps the engine's own count (twice the processors).
int RunEngineServer(int workers);
// The physical baseline: one thread, one epoll set, one send per receiver per block; a receiver
// that cannot take a block at once keeps the rest in an 8192-byte buffer (flushed on EPOLLOUT)
// and blocks that do not fit are dropped whole, as the engine does.
int RunBaselineServer();

#endif
