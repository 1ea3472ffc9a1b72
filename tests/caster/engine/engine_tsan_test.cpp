// The engine over real loopback sockets, serving the NTRIP service (and echoing other connections).
#include "EngineHarness.h"

#include <cstring>

namespace {

TEST_F(EngineFixture, AcceptsReceivesAndEchoesThenRemovesOnPeerClose) {
    CPeer peer(m_nPort);
    ASSERT_TRUE(peer.Ok());
    ASSERT_TRUE(peer.Send("hello"));
    EXPECT_EQ(peer.Read(5), "hello");
    std::string port = std::to_string(peer.LocalPort());
    EXPECT_TRUE(m_window.HasLogLine("127.0.0.1:" + port + " connected."));
    _PER_SOCKET_CONTEXT* ctx = Connection(peer);
    ASSERT_NE(ctx, nullptr);
    EXPECT_EQ(ctx->m_pFirstRecvIo->m_nTotalBytes.load(), 5);

    peer.Close();
    EXPECT_TRUE(WaitUntil([&] { return m_window.HasLogLine("127.0.0.1:" + port + " disconnected."); }));
    EXPECT_TRUE(WaitUntil([&] { return m_pServer->GarbageSize() == 1; }));
    EXPECT_EQ(Connection(peer), nullptr);
}

// Regression: a removed connection kept its receive and send buffers (16 KiB) for the whole
// garbage delay, so churn grew the caster by gigabytes. They go back at removal, once the
// cancelled operations have completed; the context itself still waits in the garbage list.
TEST_F(EngineFixture, RemovedConnectionGivesItsBuffersBackBeforeRelease) {
    CPeer peer(m_nPort);
    ASSERT_TRUE(peer.Send("hello"));
    ASSERT_EQ(peer.Read(5), "hello");
    _PER_SOCKET_CONTEXT* ctx = Connection(peer);
    ASSERT_NE(ctx, nullptr);
    ASSERT_NE(ctx->m_pSendIo.load(), nullptr);
    EXPECT_FALSE(ctx->m_bBuffersReleased.load());

    // Removed by the engine while its receive is pending: the receive completes as cancelled.
    CEngineTestAccess::MoveToGarbage(*m_pServer, ctx);
    ASSERT_TRUE(WaitUntil([&] { return ctx->m_bBuffersReleased.load(std::memory_order_acquire); }));
    EXPECT_EQ(ctx->m_pFirstRecvIo->m_szBuffer, nullptr);
    EXPECT_EQ(ctx->m_pSendIo.load()->m_szBuffer, nullptr);
    EXPECT_TRUE(CEngineTestAccess::InGarbage(*m_pServer, ctx));
    // Nothing can be sent into the released buffer.
    EXPECT_FALSE(m_pServer->QueuedSend(ctx, ctx->m_pSendIo, "late", 4));
    EXPECT_TRUE(peer.WaitClosed());
}

TEST_F(EngineFixture, FullBufferSkipsBlockAndDrainedBufferRestartsThenGoesBack) {
    CPeer peer(m_nPort);
    ASSERT_TRUE(peer.Send("x"));
    ASSERT_EQ(peer.Read(1), "x");
    _PER_SOCKET_CONTEXT* ctx = Connection(peer);
    ASSERT_NE(ctx, nullptr);
    _PER_IO_CONTEXT* io = ctx->m_pSendIo;
    ASSERT_NE(io, nullptr);
    ASSERT_TRUE(WaitUntil([&] { return io->m_nCompleted.load() == io->m_nQueued.load(); }));
    {
        // 8000 bytes queued that have not completed.
        std::lock_guard<std::mutex> g(io->m_sendLock);
        io->m_nQueued = 8000;
        io->m_nCompleted = 0;
    }
    std::string block(200, 'A');
    EXPECT_TRUE(m_pServer->QueuedSend(ctx, io, block.data(), int(block.size())));
    EXPECT_EQ(io->m_nCounter.load(), 1);
    EXPECT_EQ(io->m_nQueued.load(), 8000);
    int64_t before = 0;
    {
        std::lock_guard<std::mutex> g(io->m_sendLock);
        io->m_nCompleted = 8000; // all queued bytes completed
        before = io->m_nTotalBytes.load();
    }
    std::string next(200, 'B');
    EXPECT_TRUE(m_pServer->QueuedSend(ctx, io, next.data(), int(next.size())));
    EXPECT_EQ(peer.Read(200), next);
    EXPECT_EQ(io->m_nCounter.load(), 1);
    // Drained: the counters restart and the buffer goes back to the pool. Whoever looks at a
    // connection's buffer pins it, as the engine's own users do.
    EXPECT_TRUE(WaitUntil([&] {
        if (!ctx->PinBuffers()) return false;
        bool back = false;
        {
            std::lock_guard<std::mutex> g(io->m_sendLock);
            back = io->m_szBuffer == nullptr && io->m_nQueued.load() == 0 && io->m_nTotalBytes.load() == before + 200;
        }
        ctx->UnpinBuffers();
        return back;
    }));
}

// The engine with short time limits, set before Start: a client is stalled after 3000 ms
// without send progress, a removed context may be released 300 ms after its removal, and the
// supervision thread recycles no garbage during the test.
class ShortTimingsFixture : public EngineFixture {
protected:
    void Customise(CCasterServer& server) override {
        server.m_timings.m_nStallMs = 3000;
        server.m_timings.m_nGarbageMs = 300;
        server.m_supervision.m_nRecycleMs = 3600000;
    }
};

// A full buffer skips blocks; only once no send has completed for longer than the stall limit
// does the skipped block post the probe, whose 0-byte completion drops the client.
TEST_F(ShortTimingsFixture, StalledClientWithFullBufferIsDroppedByTheProbe) {
    auto source = Source();
    auto client = Client();
    _PER_SOCKET_CONTEXT* ctx = m_pServer->FindClient(kMount, client->Label());
    ASSERT_NE(ctx, nullptr);
    _PER_IO_CONTEXT* io = ctx->m_pSendIo;
    ASSERT_TRUE(WaitUntil([&] { return io->m_nCompleted.load() == io->m_nQueued.load(); }));
    const struct {
        uint64_t m_nSinceLastSend;
        bool m_bDropped;
    } cases[] = {{0, false}, {60000, true}};
    int skipped = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.m_nSinceLastSend);
        {
            // The buffer is full and the latest send completed m_nSinceLastSend ms ago.
            std::lock_guard<std::mutex> g(io->m_sendLock);
            io->m_nQueued = 8100;
            io->m_nCompleted = 0;
            io->m_tLastSend = CCasterServer::TickNow() - c.m_nSinceLastSend;
        }
        ASSERT_TRUE(source->Send(std::string(200, 'D')));
        ++skipped;
        EXPECT_TRUE(WaitUntil([&] { return io->m_nCounter.load() == skipped; }));
        EXPECT_EQ(client->WaitClosed(c.m_bDropped ? 10000 : 300), c.m_bDropped);
    }
    EXPECT_TRUE(WaitUntil([&] { return m_pServer->FindClient(kMount, client->Label()) == nullptr; }));
    EXPECT_TRUE(WaitUntil([&] { return OnlineClients() == 0; }));
    EXPECT_NE(m_pServer->FindSource(kMount), nullptr);
}

TEST_F(EngineFixture, ContextRemovedTwiceIsClosedAndCountedOnce) {
    auto source = Source();
    auto client = Client();
    ASSERT_EQ(OnlineClients(), 1);
    _PER_SOCKET_CONTEXT* ctx = m_pServer->FindClient(kMount, client->Label());
    ASSERT_NE(ctx, nullptr);
    m_pServer->_RemoveContext(ctx);
    m_pServer->_RemoveContext(ctx);
    EXPECT_EQ(OnlineClients(), 0);
    EXPECT_EQ(CEngineTestAccess::MoveToGarbage(*m_pServer, ctx), -1);
    EXPECT_EQ(m_pServer->GarbageSize(), 1u);
    EXPECT_TRUE(client->WaitClosed());
    int removed = 0;
    for (const Note& n : m_window.Notes())
        removed += n.m_nMessage == WM_CONNECTION_LIST && n.m_nParam == LIST_CLIENT_REMOVED;
    EXPECT_EQ(removed, 1);
}

TEST_F(EngineFixture, RemovingSourceWithThreeClientsSettlesEverything) {
    auto source = Source();
    std::vector<std::unique_ptr<CPeer>> clients;
    for (int i = 0; i < 3; ++i)
        clients.push_back(Client());
    ASSERT_EQ(OnlineClients(), 3);
    ASSERT_EQ(MountedSources(), 1);
    ASSERT_TRUE(source->Send("RTCM-BLOCK"));
    for (auto& c : clients)
        EXPECT_EQ(c->Read(10), "RTCM-BLOCK");

    source->Close();
    for (auto& c : clients)
        EXPECT_TRUE(c->WaitClosed());
    EXPECT_TRUE(WaitUntil([&] { return m_pServer->GarbageSize() == 4; }));
    EXPECT_TRUE(WaitUntil([&] { return MountedSources() == 0; }));
    EXPECT_EQ(OnlineClients(), 0);
    EXPECT_EQ(m_pServer->FindSource(kMount), nullptr);
    EXPECT_TRUE(WaitUntil([&] { return m_window.HasNote(WM_ACCOUNT_MOUNTS, 0, std::string(kUserKey)); }));
    EXPECT_TRUE(m_window.HasNote(WM_CONNECTION_LIST, LIST_SOURCE_REMOVED, std::string(kMount)));
    EXPECT_TRUE(m_window.HasNote(WM_ACCOUNT_CLIENTS, 0, std::string(kUserKey)));
    {
        auto g = m_service.ReadLock();
        StatRecord* rec = m_service.Statistics().Find(kUserKey, kMount);
        ASSERT_NE(rec, nullptr);
        EXPECT_EQ(rec->SHUTDOWN, 1u);
        EXPECT_NE(rec->END, 0);
    }
}

// A late failure of an old source's connection must not tear down the source that has taken
// its mountpoint since.
TEST_F(EngineFixture, StaleRemovalOfOldSourceLeavesNewSourceAndClientsAlone) {
    auto first = Source();
    _PER_SOCKET_CONTEXT* old = m_pServer->FindSource(kMount);
    ASSERT_NE(old, nullptr);
    m_pServer->_RemoveContext(old);
    ASSERT_TRUE(first->WaitClosed());
    auto second = Source();
    auto client = Client();
    _PER_SOCKET_CONTEXT* current = m_pServer->FindSource(kMount);
    ASSERT_NE(current, old);

    m_pServer->_RemoveContext(old);
    EXPECT_EQ(m_pServer->FindSource(kMount), current);
    EXPECT_NE(m_pServer->FindClient(kMount, client->Label()), nullptr);
    EXPECT_EQ(OnlineClients(), 1);
    EXPECT_EQ(MountedSources(), 1);
    ASSERT_TRUE(second->Send("still-here"));
    EXPECT_EQ(client->Read(10), "still-here");
}

TEST_F(ShortTimingsFixture, RecycleReleasesOnlyContextsRemovedLongEnoughAgo) {
    auto source = Source();
    _PER_SOCKET_CONTEXT* ctx = m_pServer->FindSource(kMount);
    m_window.m_pSelected.store(ctx);
    m_pServer->_RemoveContext(ctx);
    ASSERT_TRUE(source->WaitClosed());
    uint64_t removed = ctx->m_tLastActivity.load();
    CEngineTestAccess::Recycle(*m_pServer, removed + 100);
    EXPECT_EQ(m_pServer->GarbageSize(), 1u);
    // A removal time later than now (refreshed by a late completion) is not old.
    CEngineTestAccess::Recycle(*m_pServer, removed - 1);
    EXPECT_EQ(m_pServer->GarbageSize(), 1u);
    EXPECT_EQ(m_window.DeletedCount(), 0u);
    std::this_thread::sleep_for(std::chrono::milliseconds(350));
    CEngineTestAccess::Recycle(*m_pServer, CCasterServer::TickNow());
    EXPECT_EQ(m_pServer->GarbageSize(), 0u);
    EXPECT_EQ(m_window.DeletedCount(), 1u);
    EXPECT_EQ(m_window.m_pSelected.load(), nullptr);
}

TEST_F(EngineFixture, StopReleasesEveryContextAtOnceAndStartServesAgain) {
    auto source = Source();
    auto c1 = Client();
    auto c2 = Client();
    CPeer idle(m_nPort); // unclassified connection
    ASSERT_TRUE(idle.Send("?"));
    ASSERT_EQ(idle.Read(1), "?");
    auto oldPeer = std::make_unique<CPeer>(m_nPort);
    ASSERT_TRUE(oldPeer->Send("x"));
    ASSERT_EQ(oldPeer->Read(1), "x");
    oldPeer->Close(); // one context already in the garbage list
    ASSERT_TRUE(WaitUntil([&] { return m_pServer->GarbageSize() == 1; }));

    m_pServer->Stop();
    EXPECT_FALSE(m_pServer->IsRunning());
    EXPECT_EQ(m_pServer->LiveContexts(), 0);
    EXPECT_EQ(m_pServer->GarbageSize(), 0u);
    EXPECT_TRUE(m_window.HasNote(WM_CONNECTION_LIST, LIST_SOURCE_REMOVED, std::nullopt));
    EXPECT_TRUE(m_window.HasNote(WM_ACCOUNT_CLIENTS, 0, std::nullopt));
    EXPECT_TRUE(m_window.HasLogLine("Stop Listen\n"));
    EXPECT_TRUE(source->WaitClosed());
    EXPECT_TRUE(c1->WaitClosed());
    EXPECT_TRUE(idle.WaitClosed());

    // Start reloads the accounts (counters from zero) and serves on the same port.
    m_pServer->m_nPort = m_nPort;
    ASSERT_TRUE(m_pServer->Start());
    EXPECT_EQ(m_pServer->BoundPort(), m_nPort);
    EXPECT_EQ(OnlineClients(), 0);
    EXPECT_EQ(MountedSources(), 0);
    auto again = Source();
    auto client = Client();
    ASSERT_TRUE(again->Send("after-restart"));
    EXPECT_EQ(client->Read(13), "after-restart");
}

TEST(EngineStart, PortInUseFailsAndLeavesNothingOpen) {
    CRecordingWindow window;
    char tmpl[] = "/tmp/corvane-engine-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    CCasterServer a(&window), b(&window);
    for (CCasterServer* s : {&a, &b}) {
        s->m_strBindAddress = "127.0.0.1";
        s->m_nWorkerCount = 2;
    }
    a.m_nPort = 0;
    ASSERT_TRUE(a.Start());
    b.m_nPort = a.BoundPort();
    EXPECT_FALSE(b.Start());
    EXPECT_TRUE(window.HasLogLine("Failed to bind().\n"));
    EXPECT_TRUE(window.HasLogLine("Failed to Init Listen Socket!\n"));
    EXPECT_FALSE(b.IsRunning());
    EXPECT_EQ(b.LiveContexts(), 0);
    b.Stop(); // nothing to stop
    a.Stop();
    std::filesystem::remove_all(tmpl);
}

// The backend asked for runs and one line says which and why; a TLS listener keeps epoll, which
// drives TLS (its certificate need not load for the choice to be made).
TEST(EngineStart, RunsOnTheBackendAskedForAndSaysWhich) {
    std::string why;
    const bool uring = std::string(CIoPort::Create(IoBackend::Uring, &why)->Name()) == "iouring";
    const std::string uringLine = uring ? "Engine backend: iouring (asked for)."
                                        : "Engine backend: epoll (io_uring asked for: " + why.substr(why.find("io_uring refused")) + ").";
    struct Case {
        IoBackend backend;
        int tlsPort;
        std::string line;
    } cases[] = {
        {IoBackend::Epoll, 0, "Engine backend: epoll (asked for)."},
        {IoBackend::Uring, 0, uringLine},
        {IoBackend::Uring, 1, "Engine backend: epoll (io_uring not used: the TLS listener ([TLS] PORT) needs the epoll backend)."},
    };
    for (const Case& c : cases) {
        CRecordingWindow window;
        CCasterServer server(&window);
        server.m_strBindAddress = "127.0.0.1";
        server.m_nWorkerCount = 2;
        server.m_nPort = 0;
        server.m_forcedBackend = c.backend;
        server.m_nTlsPort = c.tlsPort;
        ASSERT_TRUE(server.Start());
        EXPECT_TRUE(window.HasLogLine(c.line)) << c.line;
        CPeer peer(server.BoundPort());
        ASSERT_TRUE(peer.Ok());
        server.Stop();
    }
}

// Many connections opening, sending and closing at once, while a source fans out to clients
// that come and go: echo connections that wait for their echo, ones that close (or reset)
// right after sending, with their receive or the echo's send still in flight. Every echo that is
// read must be intact; at the end nothing is left but garbage, and Stop releases it all.
TEST_F(EngineFixture, StressManyConnectionsOpenSendAndCloseAtOnce) {
    auto source = Source();
    std::atomic<bool> done{false};
    std::thread feeder([&] {
        while (!done.load()) {
            source->Send("0123456789");
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    std::atomic<int> failures{0}; // clients refused or echoes not intact
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 60; ++i) {
                CPeer p(m_nPort);
                std::string msg = "t" + std::to_string(t) + "-" + std::to_string(i);
                switch ((i + t) % 4) {
                case 0: // a client that takes a few blocks and leaves
                    if (!p.Send(kClientRequest) || p.Read(kIcyOk.size()) != kIcyOk) {
                        failures++;
                        ADD_FAILURE() << "client " << msg << " refused";
                    }
                    p.Read(10, 100);
                    break;
                case 1: // echo, read back in full
                    if (!p.Send(msg) || p.Read(msg.size()) != msg) {
                        failures++;
                        ADD_FAILURE() << "echo " << msg << " not intact";
                    }
                    break;
                case 2: // gone before the echo
                    p.Send(msg);
                    break;
                case 3: { // reset right after sending
                    p.Send(msg);
                    linger lg{1, 0};
                    setsockopt(p.Fd(), SOL_SOCKET, SO_LINGER, &lg, sizeof(lg));
                    break;
                }
                }
            }
        });
    }
    for (auto& th : threads)
        th.join();
    done.store(true);
    feeder.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_TRUE(WaitUntil([&] { return m_pServer->ConnectionCount() == 0; }));
    EXPECT_TRUE(WaitUntil([&] { return OnlineClients() == 0; }));
    EXPECT_EQ(m_pServer->LiveContexts(),
              int64_t(m_pServer->GarbageSize()) + 2); // the source and the listener
    m_pServer->Stop();
    EXPECT_EQ(m_pServer->LiveContexts(), 0);
}

} // namespace
