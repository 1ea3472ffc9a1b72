// The query API: signatures, the time window, the JSON forms and the verification walk.
#include "caster/web/QueryApi.h"

#include <gtest/gtest.h>

#include "caster/settings/CasterSettings.h"
#include "caster/web/WebText.h"

namespace {

// Checks the query API against a fixed secret and a fixed "now", so no clock or settings file is
// involved. ApiSignature produces Base64 HMAC-SHA1. GetAllReply first checks the time stamp
// against the window and then the signature over the stamp text, and only after that lists the
// statistics records as a JSON array. VerifyReply matches a name against mount names or account
// users and answers OK or NG. ParseVerify, CheckGetAll and GetAllRefusal expose those same steps
// separately, so a request can be judged before any table is read.
constexpr std::string_view kSecret = "test-secret-of-this-suite";
constexpr int64_t kNow = 1741962600;
// These are the exact refusal bodies. The status line is "HTTP/1.0 200" with no reason phrase, so
// a refusal still arrives as a 200 reply.
const std::string kOutdated = "HTTP/1.0 200\r\nContent-Type: text/html\r\nConnection: close\r\n\r\n<!DOCTYPE "
                              "html>\r\n<html>API is outdate.\r\n</html>";
const std::string kNotAuthority = "HTTP/1.0 200\r\nContent-Type: text/html\r\nConnection: close\r\n\r\n"
                                  "<!DOCTYPE html>\r\n<html>API is not authority.\r\n</html>";

// Builds a statistics entry from the user key, the mount key and the values. Leaving the values
// out gives zeroed StatValues.
ApiStatEntry Entry(std::string userKey, std::string mount, StatValues v = {}) {
    return ApiStatEntry{std::move(userKey), std::move(mount), v};
}

// Signs the decimal text of the stamp and query-escapes the result, because Base64 can contain
// '+', '/' and '=', which have meaning in a query.
std::string GetAllPath(int64_t stamp) {
    const std::string t = std::to_string(stamp);
    return "GetAll.html?time=" + t + "&sign=" + QueryEscape(ApiSignature(kSecret, t));
}

TEST(QueryApiTest, SignatureIsBase64OfHmacSha1) {
    // RFC 2202 test case 2.
    EXPECT_EQ(ApiSignature("Jefe", "what do ya want for nothing?"), "7/zfauXrL6LSdBbV8YTfnCWafHk=");
    // A SHA-1 digest is 20 bytes, and Base64 of 20 bytes is ceil(20/3)*4 = 28 characters including
    // one '=' of padding.
    EXPECT_EQ(ApiSignature(kSecret, "x").size(), 28u);
}

struct WindowCase {
    int64_t offset;
    bool accepted;
};

TEST(QueryApiTest, GetAllTimeWindow) {
    // The window is inclusive. With a window of 10, offsets from -10 to +10 pass and offsets of 11
    // either way are refused. An accepted request with no records gives "[]".
    const WindowCase cases[] = {{0, true}, {-10, true}, {10, true}, {-11, false}, {11, false}};
    for (const auto& c : cases) {
        const std::string reply = GetAllReply(GetAllPath(kNow + c.offset), kSecret, 10, kNow, {});
        EXPECT_EQ(reply, c.accepted ? "[]" : kOutdated) << c.offset;
    }
    // Missing and non-numeric stamps read as 0; stamps at the ends of the range do not overflow.
    EXPECT_EQ(GetAllReply("GetAll.html", kSecret, 10, kNow, {}), kOutdated);
    // A wrong stamp with a bogus signature gives OUTDATED, not NOT_AUTHORITY, which shows the time
    // check runs before the signature check.
    EXPECT_EQ(GetAllReply("GetAll.html?time=abc&sign=x", kSecret, 10, kNow, {}), kOutdated);
    EXPECT_EQ(GetAllReply("GetAll.html?time=-9223372036854775808&sign=x", kSecret, 10, kNow, {}), kOutdated);
    // A window of 0 accepts only a stamp equal to now. A negative window refuses even that stamp.
    EXPECT_EQ(GetAllReply(GetAllPath(kNow), kSecret, 0, kNow, {}), "[]");
    EXPECT_EQ(GetAllReply(GetAllPath(kNow), kSecret, -1, kNow, {}), kOutdated);
}

TEST(QueryApiTest, GetAllRefusesMissingOrWrongSignatures) {
    const std::string t = std::to_string(kNow);
    // The stamp is current here, so each refusal below comes from the signature check alone. A
    // missing sign key and an empty sign value are both refused.
    EXPECT_EQ(GetAllReply("GetAll.html?time=" + t, kSecret, 10, kNow, {}), kNotAuthority);
    EXPECT_EQ(GetAllReply("GetAll.html?time=" + t + "&sign=", kSecret, 10, kNow, {}), kNotAuthority);
    EXPECT_EQ(
        GetAllReply("GetAll.html?time=" + t + "&sign=" + ApiSignature("other", t), kSecret, 10, kNow, {}),
        kNotAuthority);
    // The signature covers the stamp text as received: "+1741962600" is not "1741962600".
    EXPECT_EQ(
        GetAllReply("GetAll.html?time=+" + t + "&sign=" + ApiSignature(kSecret, t), kSecret, 10, kNow, {}),
        kNotAuthority);
    // An empty secret signs nothing.
    EXPECT_EQ(GetAllReply("GetAll.html?time=" + t + "&sign=" + ApiSignature("", t), "", 10, kNow, {}),
              kNotAuthority);
}

// The search tries each stamp from now-10 to now+10 until one yields a signature containing '+'.
// The ASSERT stops the test if no such stamp exists. A raw '+' in a query is often read as a
// space, so the check must accept '+', "%2B", "%2b" and "%20" as the same signature.
TEST(QueryApiTest, SignatureWithPlusSentPlainEncodedOrAsEncodedSpace) {
    // Find a stamp within the window whose signature holds a "+".
    std::string t, sign;
    for (int64_t s = kNow - 10; s <= kNow + 10 && sign.find('+') == std::string::npos; ++s) {
        t = std::to_string(s);
        sign = ApiSignature(kSecret, t);
    }
    ASSERT_NE(sign.find('+'), std::string::npos) << "no signature with '+' in the window";
    auto replace = [&](const std::string& with) {
        std::string out;
        for (char ch : sign)
            out += ch == '+' ? with : std::string(1, ch);
        return out;
    };
    for (const std::string& form :
         {std::string("+"), std::string("%2B"), std::string("%2b"), std::string("%20")})
        EXPECT_EQ(GetAllReply("GetAll.html?time=" + t + "&sign=" + replace(form), kSecret, 10, kNow, {}),
                  "[]")
            << form;
    // The parameter name is matched without regard to case, and the raw signature with its '/' and
    // '=' still verifies.
    EXPECT_EQ(GetAllReply("GetAll.html?time=" + t + "&SIGN=" + sign, kSecret, 10, kNow, {}), "[]");
}

TEST(QueryApiTest, GetAllArrayLeavesOutHiddenRecords) {
    // The online record has END 0, so its open period counts up to now. Its total of 1000 plus
    // now-BEGIN (600) gives the reported 1600, and its endtime is "0". Latitude and longitude are
    // printed with 7 decimals, height with 3, PRIOR as weight and PADDING as extra.
    StatValues online;
    online.ORIGINTIME = kNow - 7200;
    online.BEGIN = kNow - 600;
    online.TOTAL = 1000;
    online.PRIOR = 6;
    online.LAT = 39.9;
    online.LNG = 116.4;
    online.HEIGHT = 50.25;
    online.PADDING = -3;
    // The closed record keeps its total of 600 and reports END as endtime: kNow-300 = 1741962300.
    // A copy with DEL set must be left out of the array.
    StatValues closed;
    closed.BEGIN = kNow - 900;
    closed.END = kNow - 300;
    closed.TOTAL = 600;
    StatValues hidden = closed;
    hidden.DEL = 1;
    // Name and mount are shown as the text before '@'. A key with no '@', such as the relay's, is
    // shown whole.
    const std::vector<ApiStatEntry> stats = {Entry("alice@KEY00001", "M1@KEY00001", online),
                                             Entry("alice@KEY00001", "M2@KEY00001", hidden),
                                             Entry("VOLTHERN", "RELAY_R1", closed)};
    EXPECT_EQ(GetAllReply(GetAllPath(kNow), kSecret, 10, kNow, stats),
              "[{\"name\":\"alice\",\"mount\":\"M1\",\"endtime\":\"0\",\"total\":\"1600\",\"weight\":\"6\","
              "\"lat\":\"39.9000000\",\"lng\":\"116.4000000\",\"height\":\"50.250\",\"extra\":\"-3\"},"
              "{\"name\":\"VOLTHERN\",\"mount\":\"RELAY_R1\",\"endtime\":\"1741962300\",\"total\":\"600\","
              "\"weight\":\"0\",\"lat\":\"0.0000000\",\"lng\":\"0.0000000\",\"height\":\"0.000\",\"extra\":"
              "\"0\"}]");
    EXPECT_EQ(GetAllReply(GetAllPath(kNow), kSecret, 10, kNow, {Entry("alice@K", "M2@K", hidden)}), "[]");
}

TEST(QueryApiTest, GetAllEscapesNamesForJson) {
    const std::string reply =
        GetAllReply(GetAllPath(kNow), kSecret, 10, kNow, {Entry("a\"b@K", "m\\\"<script>\n@K")});
    EXPECT_TRUE(reply.starts_with(R"([{"name":"a\"b","mount":"m\\\"<script>\u000a","endtime")")) << reply;
}

// The map is ordered by key, so the accounts are visited in key order. A user with two accounts is
// matched through the first of them only.
std::map<std::string, AccountRecord> Accounts() {
    std::map<std::string, AccountRecord> accounts;
    auto add = [&](const std::string& key, const std::string& user) {
        AccountRecord a;
        a.m_strKey = key;
        a.m_strUser = user;
        accounts[key] = a;
    };
    add("AAAAAAAA", "pellory-one");
    add("BBBBBBBB", "pellory-two");
    add("CCCCCCCC", "pellory-two"); // a later account of the same user is never reached
    return accounts;
}

// Holds one verify request: the name sent, the text its signature covers (or no signature) and the
// expected OK or NG answer.
struct VerifyCase {
    std::string name;
    std::string signedText; // what the request's signature signs; "" = no signature
    bool ok;
};

// A name matches the mount part (before '@') of a statistics entry when the signature signs that
// entry's user key. It can also match an account user when the signature signs that account's key.
// Any entry that carries the name can supply the identity, and a missing signature never passes.
TEST(QueryApiTest, VerifyNamesAndSignatures) {
    const std::vector<ApiStatEntry> stats = {Entry("alice@KEY00001", "BASE@KEY00001"),
                                             Entry("bob@KEY00002", "OTHER@KEY00002"),
                                             Entry("carol@KEY00003", "BASE@KEY00003")};
    const VerifyCase cases[] = {
        {"BASE", "alice@KEY00001", true}, // a name shared by two records: either identity
        {"BASE", "carol@KEY00003", true},   {"BASE", "bob@KEY00002", false},
        {"base", "alice@KEY00001", false}, // names are compared exactly
        {"OTHER", "bob@KEY00002", true},    {"BASE", "", false},
        {"pellory-one", "AAAAAAAA", true},  {"pellory-two", "BBBBBBBB", true},
        {"pellory-two", "CCCCCCCC", false}, {"pellory-nobody", "AAAAAAAA", false},
    };
    const auto accounts = Accounts();
    for (const auto& c : cases) {
        std::string path = "verify.html?name=" + c.name;
        if (!c.signedText.empty()) path += "&sign=" + QueryEscape(ApiSignature(kSecret, c.signedText));
        EXPECT_EQ(VerifyReply(path, kSecret, accounts, stats),
                  c.ok ? R"({"response":"OK"})" : R"({"response":"NG"})")
            << c.name << " / " << c.signedText;
    }
    // An empty secret refuses even a signature made with that same empty secret.
    EXPECT_EQ(
        VerifyReply("verify.html?name=OTHER&sign=" + ApiSignature("", "bob@KEY00002"), "", accounts, stats),
        R"({"response":"NG"})");
    // Pins the OK body at exactly 17 bytes.
    EXPECT_EQ(std::string(R"({"response":"OK"})").size(), 17u);
}

// ParseVerify reads the name and decides from the signature alone whether a match is possible. A
// signature that is missing, or one character short or long, cannot match. Its escaped form still
// can, so the value is decoded before it is judged.
TEST(QueryApiTest, VerifyRequestsThatCannotMatchAreKnownBeforeAnyTableIsRead) {
    const std::string sign = ApiSignature(kSecret, "x");
    struct Case {
        std::string path, name;
        bool canMatch;
    };
    const Case cases[] = {
        {"verify.html?name=MP1&sign=" + sign, "MP1", true},
        {"verify.html?name=MP1&sign=" + QueryEscape(sign), "MP1", true},
        {"verify.html?name=MP1", "MP1", false},
        {"verify.html?name=MP1&sign=" + sign.substr(1), "MP1", false},
        {"verify.html?name=MP1&sign=" + sign + "A", "MP1", false},
    };
    for (const Case& c : cases) {
        const VerifyQuery q = ParseVerify(c.path);
        EXPECT_EQ(q.m_strName, c.name) << c.path;
        EXPECT_EQ(q.m_bCanMatch, c.canMatch) << c.path;
    }
    // For a fresh, correctly signed path CheckGetAll accepts, and GetAllRefusal maps each refusal
    // to the exact reply text GetAllReply sends.
    EXPECT_EQ(CheckGetAll(GetAllPath(kNow), kSecret, 10, kNow), GetAllCheck::ACCEPTED);
    EXPECT_EQ(GetAllRefusal(GetAllCheck::OUTDATED), kOutdated);
    EXPECT_EQ(GetAllRefusal(GetAllCheck::NOT_AUTHORITY), kNotAuthority);
}

// An empty secret counts as the default secret, just as DEFAULT_API_SECRET does.
TEST(QueryApiTest, DefaultSecretIsRecognised) {
    EXPECT_TRUE(IsDefaultApiSecret(DEFAULT_API_SECRET));
    EXPECT_TRUE(IsDefaultApiSecret(""));
    EXPECT_FALSE(IsDefaultApiSecret(kSecret));
}

} // namespace
