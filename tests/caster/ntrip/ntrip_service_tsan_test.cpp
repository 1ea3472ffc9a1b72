// The NTRIP service under concurrency: sources racing for one mountpoint, and a stream that
// keeps flowing byte for byte to its client while other clients attach and leave, source
// tables are built and other sources come and go on the other workers.
#include "NtripHarness.h"

using namespace ntriptest;

TEST_F(NtripFixture, SourcesRacingForOneMountpointAdmitExactlyOne) {
    constexpr int kRacers = 6;
    std::vector<std::unique_ptr<CPeer>> peers;
    for (int i = 0; i < kRacers; ++i)
        peers.push_back(std::make_unique<CPeer>(m_nPort));
    std::vector<std::string> replies(kRacers);
    std::vector<std::thread> threads;
    for (int i = 0; i < kRacers; ++i)
        threads.emplace_back([&, i] {
            peers[i]->Send(i % 2 ? SourceV1("alice", "ALICEKEY", "R") : SourceV2("alice", "ALICEKEY", "R"));
            replies[i] = MaskDate(peers[i]->ReadUntil("\r\n"));
        });
    for (std::thread& t : threads)
        t.join();
    int admitted = 0;
    for (int i = 0; i < kRacers; ++i) {
        if (replies[i] == kIcyOk || replies[i].rfind("HTTP/1.1 200 OK\r\n", 0) == 0)
            ++admitted;
        else
            EXPECT_TRUE(replies[i] == "ERROR - EXIST MOUNTPOINT\r\n" ||
                        replies[i] == "HTTP/1.1 409 Conflict\r\n")
                << replies[i];
    }
    EXPECT_EQ(admitted, 1);
    EXPECT_EQ(MountedSources(kAlice.key), 1);
}

TEST_F(NtripFixture, StreamStaysExactWhileOthersComeAndGo) {
    auto source = Source(kAlice, "S");
    auto steady = Client(kAlice, "S", "S@ALICEKEY");
    const std::string data = ReadData("uscl00chl0_all_types_1epoch.rtcm3");

    std::atomic<bool> stop{false};
    std::atomic<int> rounds[3] = {0, 0, 0}; // finished rounds of each churning thread
    std::vector<std::thread> churn;
    // Clients of the same mountpoint that attach, read a little and leave.
    churn.emplace_back([&] {
        while (!stop.load()) {
            CPeer p(m_nPort);
            p.Send(ClientGet("alice", "ALICEKEY", "S", 2));
            p.ReadUntil("\r\n\r\n", 2000);
            p.Read(1, 50);
            ++rounds[0];
        }
    });
    // Source tables, authorised and open, while the table changes.
    churn.emplace_back([&] {
        for (int i = 0; !stop.load(); ++i) {
            m_window.m_bOpen.store(i % 2 == 0);
            CPeer p(m_nPort);
            p.Send(i % 3 ? ClientGet("alice", "ALICEKEY", "") : ClientGet("alice", "ALICEKEY", "NONE"));
            p.ReadAll(2000);
            ++rounds[1];
        }
    });
    // Other sources with clients, removed by closing either side.
    churn.emplace_back([&] {
        for (int i = 0; !stop.load(); ++i) {
            CPeer s(m_nPort);
            s.Send(SourceV1("erin", "ERINKEY1", "E"));
            ++rounds[2];
            if (s.ReadUntil("\r\n", 2000) != kIcyOk) continue;
            CPeer c(m_nPort);
            c.Send(ClientGet("erin", "ERINKEY1", "E"));
            c.ReadUntil("\r\n", 2000);
            s.Send(data.substr(0, 500));
            c.Read(500, 500);
            if (i % 2) c.Close();
        }
    });

    std::string sent, got;
    // At least 40 blocks, and on until every churning thread has done a few rounds.
    auto busy = [&] { return rounds[0].load() < 5 || rounds[1].load() < 5 || rounds[2].load() < 5; };
    for (int round = 0; round < 40 || (busy() && round < 20000); ++round) {
        std::string block = data.substr(size_t(round * 97) % (data.size() - 1000), 1000);
        ASSERT_TRUE(WaitUntil([&] {
            for (_PER_SOCKET_CONTEXT* c : Clients("S@ALICEKEY"))
                if (c->m_nPeerPort == steady->LocalPort()) {
                    std::lock_guard<std::mutex> g(c->m_pSendIo.load()->m_sendLock);
                    return c->m_pSendIo.load()->m_nCompleted.load() >= c->m_pSendIo.load()->m_nQueued.load();
                }
            return false;
        }));
        ASSERT_TRUE(source->Send(block));
        sent += block;
        got += steady->Read(block.size());
        ASSERT_EQ(got.size(), sent.size());
    }
    stop.store(true);
    for (std::thread& t : churn)
        t.join();
    EXPECT_TRUE(got == sent);
    EXPECT_TRUE(WaitUntil([&] { return OnlineClients(kAlice.key) == 1 && ClientCount("S@ALICEKEY") == 1; }));
    EXPECT_TRUE(WaitUntil([&] { return MountedSources(kErin.key) == 0 && OnlineClients(kErin.key) == 0; }));
}
