/*
 * Checks the log-text helpers. DotControlBytes turns each control byte into a dot and keeps UTF-8
 * text as it is. The two printable-name checks agree with it. MountLogName and UserLogName show an
 * account by its user part only, cutting at the last "@" so the key never appears.
 */
#include "caster/base/LogText.h"

#include <gtest/gtest.h>

#include <string>

TEST(LogText, ControlBytesBecomeDotsAndTextStays) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {"plain text", "plain text"},
        {"\x1b]0;owned\x07\x1b[2J", ".]0;owned..[2J"},
        {"tab\there\r\n", "tab.here.."},
        {std::string("nul\0x", 5), "nul.x"},
        {"del\x7f", "del."},
        {"\xe7\xbb\x91\xe5\xae\x9a ok", "\xe7\xbb\x91\xe5\xae\x9a ok"}, // UTF-8 text is kept
    };
    for (const Case& c : cases) {
        EXPECT_EQ(DotControlBytes(c.in), c.out);
        // A name counts as printable exactly when dotting leaves it unchanged, so both predicates
        // are checked against that result: the ESC, tab, CR, LF, NUL and DEL cases must fail them.
        bool printable = c.in == c.out;
        EXPECT_EQ(IsPrintableName(c.in), printable) << c.out;
        EXPECT_EQ(IsPrintableUserName(c.in), printable) << c.out;
    }
    EXPECT_TRUE(IsPrintableUserName(""));
}

TEST(LogText, AccountsAreNamedByUserNeverByKey) {
    struct Case {
        const char* mount;
        const char* identity;
        const char* name;
    } cases[] = {
        {"MNT@KEY12345", "alice@KEY12345", "MNT(alice)"},
        {"a@b@KEY12345", "alice@KEY12345", "a@b(alice)"}, // a mountpoint name with "@"
        {"MNT@KEY12345", "al@ce@KEY12345", "MNT(al@ce)"}, // a user name with "@"
        {"MNT@KEY12345", "@KEY12345", "MNT()"},           // an account without a user name
        {"RELAY_X", "VOLTHERN", "RELAY_X"},               // relay keys carry no account key
        {"", "", ""},                                     // not yet classified
    };
    for (const Case& c : cases)
        EXPECT_EQ(MountLogName(c.mount, c.identity), c.name) << c.mount << " " << c.identity;
    EXPECT_EQ(UserLogName("alice@KEY12345"), "alice");
    EXPECT_EQ(UserLogName("VOLTHERN"), "VOLTHERN");
}
