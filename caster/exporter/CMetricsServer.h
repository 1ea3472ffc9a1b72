// The metrics endpoint: GET /metrics on a listener of its own, apart from the operator console and
// its password. It answers from the engine, the NTRIP service and the process's counters read at
// each scrape, so a scrape costs the caster one walk of its mountpoints and nothing in between.
// The transport is the console's (CConsoleHttpServer): few connections, deadlines for whole
// requests and responses, since this listener may face the network as well.
//
// Threads: Start and Stop on the operator thread; the handler on the transport's workers. The
// engine and the service must outlive Stop.
#ifndef CORVANE_CASTER_EXPORTER_CMETRICSSERVER_H
#define CORVANE_CASTER_EXPORTER_CMETRICSSERVER_H

#include "MetricsText.h"

#include <atomic>
#include <cstddef>
#include <memory>
#include <string>
#include <thread>

class CCasterServer;
class CNtripService;
class CConsoleHttpServer;

// caster.ini [METRICS]: ADDRESS= (default 127.0.0.1), PORT= (default 2181, 0 off) and TOKEN= (when
// set, a scrape must carry "Authorization: Bearer <token>").
struct MetricsConfig {
    static constexpr int DEFAULT_PORT = 2181;
    std::string m_strAddress = "127.0.0.1";
    int m_nPort = DEFAULT_PORT; // 0: off; ANY_PORT: a free port the kernel chooses
    std::string m_strToken;
    static constexpr int ANY_PORT = -1;
};
MetricsConfig ReadMetricsConfig(const std::string& homeDir);

// The values of one scrape. Takes the engine's locks (ForEachSource), then the service's.
CasterSample CollectMetrics(CCasterServer& server, CNtripService& service);

// True when the header value is "Bearer <token>"; the token is compared in constant time.
bool BearerMatches(const std::string& header, const std::string& token);

class CMetricsServer {
public:
    // Scrapers are few (a Prometheus pair; an operator's curl makes room by cutting an idle
    // keep-alive): each connection holds a thread, and each thread that allocates may cost the
    // allocator an arena of its own (megabytes on huge pages).
    static constexpr size_t MAX_CONNECTIONS = 2;

    CMetricsServer(CCasterServer& server, CNtripService& service);
    ~CMetricsServer();
    CMetricsServer(const CMetricsServer&) = delete;
    CMetricsServer& operator=(const CMetricsServer&) = delete;

    // Listens on config's address and port (ANY_PORT: any free one). False with *error when it
    // cannot; config.m_nPort 0 is not to be passed (the endpoint is off).
    bool Start(const MetricsConfig& config, std::string* error);
    void Stop();
    int BoundPort() const;

private:
    CCasterServer& m_server;
    CNtripService& m_service;
    std::string m_strToken; // set before the listener runs
    std::unique_ptr<CConsoleHttpServer> m_pHttp;
};

#endif
