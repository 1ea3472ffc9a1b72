/*
 * Runs the account store from several threads so that a race detector can watch its locking. The
 * fixture loads one account, lastone, with limits of three clients and two sources, from a fresh
 * directory for each test. One test fills the account to one free place of each kind and lets two
 * threads compete for it under the exclusive lock. The other runs logins on three threads while
 * the main thread reloads the table and appends to the disable list.
 */
#include "caster/accounts/AccountStore.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

class AccountStoreRace : public ::testing::Test {
protected:
    void SetUp() override {
        m_dir = fs::temp_directory_path() / ("accounts_race_" + std::to_string(getpid()) + "_" +
                                             ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(m_dir);
        fs::create_directories(m_dir);
        std::ofstream(m_dir / "lic.dat") << "00001 rover lastone 1 0 3 2\r\n";
        m_store.SetWorkDir(m_dir.string());
        m_store.LoadAccounts();
    }
    void TearDown() override { fs::remove_all(m_dir); }

    fs::path m_dir;
    uint64_t m_nNextId = 1; // m_lock
    std::shared_mutex m_lock;
    CAccountStore m_store{m_lock};
};

// Many rounds of two threads released together for the last free place: the check and the
// count share one exclusive hold, so exactly one of them gets it.
TEST_F(AccountStoreRace, TwoThreadsRacingForTheLastPlaceExactlyOneWins) {
    for (int round = 0; round < 200; ++round) {
        {
            // Each round first releases every earlier connection, then fills 2 of the 3 client
            // places and 1 of the 2 source places, leaving one of each.
            std::unique_lock lock(m_lock);
            int n = 0;
            m_store.ReleaseClientsOf("M@lastone");
            for (uint64_t id = 1; id < m_nNextId; ++id)
                m_store.ReleaseSource(id);
            ASSERT_EQ(m_store.AdmitClient("lastone", m_nNextId++, "M@lastone", &n), 0);
            ASSERT_EQ(m_store.AdmitClient("lastone", m_nNextId++, "M@lastone", &n), 0);
            ASSERT_EQ(m_store.ReserveSource("lastone", m_nNextId++, &n), 0);
        }
        std::atomic<int> ready{0};
        std::atomic<int> clientWins{0}, sourceWins{0};
        auto racer = [&] {
            ready.fetch_add(1);
            // The spin holds both threads until both have started, so they reach the lock at about
            // the same time.
            while (ready.load() < 2) {
            }
            std::unique_lock lock(m_lock);
            int n = 0;
            if (m_store.AdmitClient("lastone", m_nNextId++, "M@lastone", &n) == 0) {
                // The winner's count includes itself: 3 clients and 2 sources.
                EXPECT_EQ(n, 3);
                clientWins.fetch_add(1);
            }
            if (m_store.ReserveSource("lastone", m_nNextId++, &n) == 0) {
                EXPECT_EQ(n, 2);
                sourceWins.fetch_add(1);
            }
        };
        std::thread a(racer), b(racer);
        a.join();
        b.join();
        // There must be exactly one winner of each kind in every round.
        ASSERT_EQ(clientWins.load(), 1);
        ASSERT_EQ(sourceWins.load(), 1);
    }
}

// Logins keep running while the table is reloaded: each sees the old or the new table whole.
TEST_F(AccountStoreRace, LoginsDuringReloadSeeACompleteTable) {
    std::atomic<bool> stop{false};
    std::atomic<int> refused{0};
    std::vector<std::thread> logins;
    // Both checked accounts are in every table version, so any refusal would show a table seen
    // part-built.
    for (int t = 0; t < 3; ++t)
        logins.emplace_back([&] {
            while (!stop.load()) {
                if (m_store.CheckAccount("ROVER", "lastone") != 0) refused.fetch_add(1);
                if (m_store.CheckAccount("VOLTHERN", "VOLTHERN") != 0) refused.fetch_add(1);
            }
        });
    for (int i = 0; i < 100; ++i) {
        m_store.LoadAccounts();
        // Every tenth pass also appends a key that matches no account, so no login should be
        // refused.
        if (i % 10 == 0) m_store.DisableAccount("nobody");
    }
    stop.store(true);
    for (auto& t : logins)
        t.join();
    EXPECT_EQ(refused.load(), 0);
}

} // namespace
