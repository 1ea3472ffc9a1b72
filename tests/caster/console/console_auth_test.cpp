// The console's login pieces: the operator password file, the per-address slow-down of failed
// logins and the session table.
#include "caster/console/ConsoleAuth.h"
#include "caster/console/OperatorPassword.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace {

namespace fs = std::filesystem;

// Fixture that gives each test an empty temporary home and deletes it afterwards with everything
// in it.
class HomeDir : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/corvane-console-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        m_home = tmpl;
    }
    void TearDown() override { fs::remove_all(m_home); }
    std::string m_home;
};

using OperatorPasswordTest = HomeDir;

TEST_F(OperatorPasswordTest, SetKeepsASaltedHashReadableByTheOwnerOnly) {
    EXPECT_FALSE(operator_password::IsSet(m_home));
    EXPECT_FALSE(operator_password::Verify(m_home, "")) << "no password set: nothing logs in";
    std::string error;
    ASSERT_TRUE(operator_password::Set(m_home, "correct horse", &error)) << error;
    EXPECT_TRUE(operator_password::IsSet(m_home));
    EXPECT_TRUE(operator_password::Verify(m_home, "correct horse"));
    EXPECT_FALSE(operator_password::Verify(m_home, "correct hors"));
    EXPECT_FALSE(operator_password::Verify(m_home, "correct horse "));

    const std::string path = operator_password::PathIn(m_home);
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    // Only the owner's read and write bits may be set. The checks below also show that the plain
    // password does not appear in the file and that the text starts with the pbkdf2-sha256 scheme.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    std::stringstream text;
    text << std::ifstream(path).rdbuf();
    EXPECT_EQ(text.str().find("horse"), std::string::npos);
    EXPECT_EQ(text.str().rfind("pbkdf2-sha256$", 0), 0u);

    // The same password again gets a new salt.
    ASSERT_TRUE(operator_password::Set(m_home, "correct horse", &error));
    std::stringstream again;
    again << std::ifstream(path).rdbuf();
    // A fresh salt changes the stored text even for the same password, so the two saves must
    // differ.
    EXPECT_NE(again.str(), text.str());
}

TEST_F(OperatorPasswordTest, ShortPasswordsAndDamagedFilesLetNobodyIn) {
    std::string error;
    EXPECT_FALSE(operator_password::Set(m_home, "short", &error));
    EXPECT_FALSE(error.empty());
    EXPECT_FALSE(operator_password::IsSet(m_home));

    // Each damaged line must read as no password at all, so neither a real password nor the empty
    // one logs in. The lines are an empty file, an empty salt and hash, a count of 1 with a short
    // hash, a huge count, another digest, a salt that is not hex, and a short hash.
    const char* damaged[] = {
        "",
        "pbkdf2-sha256$100000$00$",
        "pbkdf2-sha256$1$0011$" "00000000000000000000000000000000000000000000000000000000000000",
        "pbkdf2-sha256$999999999999$0011$0000000000000000000000000000000000000000000000000000000000000000",
        "pbkdf2-sha1$100000$0011$0000000000000000000000000000000000000000000000000000000000000000",
        "pbkdf2-sha256$100000$zz11$0000000000000000000000000000000000000000000000000000000000000000",
        "pbkdf2-sha256$100000$0011$00",
    };
    for (const char* text : damaged) {
        std::ofstream(operator_password::PathIn(m_home)) << text << "\n";
        EXPECT_FALSE(operator_password::IsSet(m_home)) << text;
        EXPECT_FALSE(operator_password::Verify(m_home, "anything")) << text;
        EXPECT_FALSE(operator_password::Verify(m_home, "")) << text;
    }
}

TEST(LoginThrottleTest, FailuresDoubleTheWaitPerAddressUpToTheCap) {
    CLoginThrottle t;
    uint64_t now = 1000000;
    EXPECT_EQ(t.WaitMs("10.0.0.1", now), 0u);
    // Each failure doubles the wait from 1000 ms. The seventh would be 1000·2^6 = 64000, above the
    // cap, so it is held at 60000, and the eighth stays there.
    const uint64_t expected[] = {1000, 2000, 4000, 8000, 16000, 32000, 60000, 60000};
    for (uint64_t wait : expected) {
        t.Failed("10.0.0.1", now);
        EXPECT_EQ(t.WaitMs("10.0.0.1", now), wait);
        EXPECT_EQ(t.WaitMs("10.0.0.2", now), 0u) << "other addresses are not slowed down";
        // Moving the clock on by exactly the wait ends it, so the wait counts from the time of the
        // failure.
        now += wait;
        EXPECT_EQ(t.WaitMs("10.0.0.1", now), 0u);
    }
    t.Succeeded("10.0.0.1");
    t.Failed("10.0.0.1", now);
    EXPECT_EQ(t.WaitMs("10.0.0.1", now), 1000u) << "a success starts over";
    // A failure more than FORGET_MS after the last one starts again at 1000 ms, just as it does
    // after a success.
    now += CLoginThrottle::FORGET_MS + 1;
    t.Failed("10.0.0.1", now);
    EXPECT_EQ(t.WaitMs("10.0.0.1", now), 1000u) << "old failures are forgotten";
}

TEST(LoginThrottleTest, AFloodOfAddressesCannotFlushAWaitingOne) {
    CLoginThrottle t;
    const uint64_t now = 5000000;
    t.Failed("victim", now);
    // More addresses fail than the table's MAX_ADDRESSES can hold, and all of them are still
    // waiting at now. The victim must keep its wait instead of being pushed out, and a newcomer is
    // refused with a wait of its own.
    for (size_t i = 0; i < CLoginThrottle::MAX_ADDRESSES + 10; ++i)
        t.Failed("flood" + std::to_string(i), now);
    EXPECT_GT(t.WaitMs("victim", now), 0u);
    EXPECT_GT(t.WaitMs("newcomer", now), 0u) << "a full table of waiting addresses refuses new ones";
    EXPECT_EQ(t.WaitMs("newcomer", now + 2000), 0u) << "once waits have ended there is room again";
}

TEST(SessionTableTest, TokensAreRandomExpireWhenIdleAndAreBounded) {
    CSessionTable s;
    uint64_t now = 1000;
    std::string a = s.Create(now);
    std::string b = s.Create(now);
    // Tokens are 64 characters and must match whole: a 63-character prefix and the empty string
    // are refused.
    ASSERT_EQ(a.size(), 64u);
    EXPECT_NE(a, b);
    EXPECT_TRUE(s.Touch(a, now + 10));
    EXPECT_FALSE(s.Touch("", now));
    EXPECT_FALSE(s.Touch(a.substr(0, 63), now));
    s.Remove(a);
    EXPECT_FALSE(s.Touch(a, now));
    // A touch at exactly now+IDLE_MS still counts and renews the session, so the next limit runs
    // from that touch; 2·IDLE_MS+1 lies one past it.
    EXPECT_TRUE(s.Touch(b, now + CSessionTable::IDLE_MS)) << "use keeps a session alive";
    EXPECT_FALSE(s.Touch(b, now + 2 * CSessionTable::IDLE_MS + 1));

    std::string first = s.Create(now);
    // MAX_SESSIONS more sessions, each created later than first, push the table past its bound.
    // The entry dropped is first, the one left idle longest, and the size stays at the bound.
    for (size_t i = 0; i < CSessionTable::MAX_SESSIONS; ++i)
        s.Create(now + 1 + i);
    EXPECT_EQ(s.Size(), CSessionTable::MAX_SESSIONS);
    EXPECT_FALSE(s.Touch(first, now + 100)) << "the session idle longest made room";
}

} // namespace
