#include "caster/relay/RelayTable.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace {

RelayDefinition MakeDef(const std::string& relayMount) {
    RelayDefinition def;
    def.m_strCasterHost = "caster.example";
    def.m_nCasterPort = 2101;
    def.m_strMountPoint = "REMOTE";
    def.m_strRelayMountPoint = relayMount;
    def.m_nAuth = 1;
    def.m_strWhiteList = ",ann@K1,";
    return def;
}

// Lookups, reconnect requests, admissions and status changes racing with Modify moving one
// definition back and forth between two keys, and with saves. Every reader must see either key
// with a whole definition, never a torn re-filing.
TEST(RelayTableConcurrency, LookupsAndReconnectRequestsRaceWithModify) {
    char szTemplate[] = "/tmp/relay_tsan_test.XXXXXX";
    ASSERT_NE(::mkdtemp(szTemplate), nullptr);
    RelayTable table(szTemplate);
    ASSERT_EQ(table.Load(), RELAY_OK);
    ASSERT_EQ(table.Add(MakeDef("MOVE_A")), RELAY_OK);
    ASSERT_EQ(table.Add(MakeDef("STAY")), RELAY_OK);

    constexpr int kRounds = 2000;
    std::atomic<bool> bDone{false};
    std::atomic<int> nTorn{0};
    std::atomic<int> nSeen{0};

    std::thread modifier([&] {
        for (int i = 0; i < kRounds; ++i) {
            const bool bToB = i % 2 == 0;
            if (table.Modify(bToB ? "RELAY_MOVE_A" : "RELAY_MOVE_B", MakeDef(bToB ? "MOVE_B" : "MOVE_A")) !=
                RELAY_OK)
                ++nTorn;
            if (i % 200 == 0 && table.Save() != RELAY_OK) ++nTorn;
        }
        bDone = true;
    });
    auto reader = [&](int nSeed) {
        // At least some passes even when the modifier happens to finish first.
        for (int i = nSeed, nPass = 0; nPass < 200 || !bDone; ++nPass) {
            const char* key = (++i % 2) ? "RELAY_MOVE_A" : "RELAY_MOVE_B";
            RelayDefinition def;
            if (table.Find(key, &def)) {
                ++nSeen;
                if (RelayKeyOf(def) != key || def.m_strWhiteList != ",ann@K1,") ++nTorn;
            }
            if (table.AdmitsClient(key, "bob", "K2")) ++nTorn;
            table.RequestReconnect(std::string("ann@") + key);
            table.Update(key, [](RelayDefinition& d) { d.m_strStatus = "Start"; });
            if (table.Snapshot().size() != 2) ++nTorn;
        }
    };
    std::thread reader1(reader, 0);
    std::thread reader2(reader, 1);
    modifier.join();
    reader1.join();
    reader2.join();

    EXPECT_EQ(nTorn.load(), 0);
    EXPECT_GT(nSeen.load(), 0);
    EXPECT_EQ(table.Size(), 2u);
    RelayDefinition def;
    EXPECT_TRUE(table.Find("RELAY_MOVE_A", &def)); // an even number of moves
    std::filesystem::remove_all(szTemplate);
}

} // namespace
