#include "caster/ntrip/RequestParser.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <memory>

namespace {

struct ClassCase {
    const char* name;
    std::string text;
    int nKind;
    int nVersion;
    bool bOpenTable;
    RequestClass expected;
    std::string path;
    int versionAfter;
};

const std::string kNtripAgent = "\r\nUser-Agent: NTRIP Rover/1.0\r\n";

const ClassCase kClassCases[] = {
    {"RootV1OpenTableOn", "GET / HTTP/1.0" + kNtripAgent + "\r\n", 0, 0, true, RequestClass::OpenSourceTable,
     "", 1},
    {"RootV1OpenTableOff", "GET / HTTP/1.0" + kNtripAgent + "\r\n", 0, 0, false, RequestClass::ClientRequest,
     "", 1},
    {"RootV2NeverOpen", "GET / HTTP/1.1" + kNtripAgent + "Ntrip-Version: Ntrip/2.0\r\n\r\n", 0, 0, true,
     RequestClass::ClientRequest, "", 2},
    {"LowerCaseMethod", "get /MOUNT HTTP/1.0" + kNtripAgent, 0, 0, false, RequestClass::ClientRequest,
     "MOUNT", 1},
    {"QueryStaysInPath", "GET /M?a=1 HTTP/1.0" + kNtripAgent, 0, 0, false, RequestClass::ClientRequest,
     "M?a=1", 1},
    {"LowerCaseHeaderNameIsABrowser", "GET /MOUNT HTTP/1.0\r\nuser-agent: NTRIP x\r\n", 0, 0, false,
     RequestClass::LoginPage, "MOUNT", 1},
    {"HeaderNotAtLineStart", "GET /MOUNT HTTP/1.0\r\nX-User-Agent: NTRIP x\r\n", 0, 0, false,
     RequestClass::LoginPage, "MOUNT", 1},
    {"StatusPageMixedCase", "GET /nTRIP.HtMl?user=a HTTP/1.1\r\n\r\n", 0, 0, false, RequestClass::StatusPage,
     "nTRIP.HtMl?user=a", 1},
    {"VerifyPage", "GET /VERIFY.html?u=x HTTP/1.1\r\n", 0, 0, false, RequestClass::Verify, "VERIFY.html?u=x",
     1},
    {"GetAllPage", "GET /getall.HTML HTTP/1.1\r\nNtrip-Version: x\r\n", 0, 0, false, RequestClass::GetAll,
     "getall.HTML", 2},
    {"ShorterThanThePageName", "GET /Ntrip.htm HTTP/1.1\r\n", 0, 0, false, RequestClass::LoginPage,
     "Ntrip.htm", 1},
    {"BrowserRoot", "GET / HTTP/1.1\r\nHost: x\r\n", 0, 0, true, RequestClass::LoginPage, "", 1},
    {"PathToTheEnd", "GET /abc", 0, 0, false, RequestClass::LoginPage, "abc", 1},
    {"ZeroByteEndsTheText", std::string("GET /mnt\0 x\r\nUser-Agent: NTRIP", 29), 0, 0, false,
     RequestClass::LoginPage, "mnt", 1},
    {"Source", "SOURCE pass /mnt\r\nSource-Agent: NTRIP x\r\n", 0, 0, false, RequestClass::Upload, "", 0},
    {"SourceLowerCase", "source pass mnt\r\n", 0, 0, false, RequestClass::Upload, "", 0},
    {"SecondSourceOnASourceIsData", "SOURCE pass mnt\r\n", 1, 1, false, RequestClass::ConnectionData, "", 1},
    {"PostOnAnUnclassifiedConnection", "post /mnt HTTP/1.1\r\n", 0, 0, false, RequestClass::Upload, "", 0},
    {"PostWhateverTheVersion", "POST /mnt HTTP/1.1\r\n", 1, 2, false, RequestClass::Upload, "", 2},
    {"GetAfterARequestIsData", "GET /mnt HTTP/1.0" + kNtripAgent, 2, 1, false, RequestClass::ConnectionData,
     "", 1},
    {"GetWithoutSlash", "GET mnt HTTP/1.0" + kNtripAgent, 0, 0, false, RequestClass::ConnectionData, "", 0},
    {"SourceWithoutSpace", "SOURCE", 0, 0, false, RequestClass::ConnectionData, "", 0},
    {"Rtcm", "\xd3\x00\x13\x3e\xd0", 1, 1, false, RequestClass::ConnectionData, "", 1},
    {"Empty", "", 0, 0, false, RequestClass::ConnectionData, "", 0},
};

class Classify : public ::testing::TestWithParam<ClassCase> {};

TEST_P(Classify, Request) {
    const auto& c = GetParam();
    // An exactly sized heap copy: the classifier must not read past the received bytes.
    auto buf = std::make_unique<char[]>(c.text.size() + 1);
    memcpy(buf.get(), c.text.data(), c.text.size());
    ReceiveState state;
    state.nKind = c.nKind;
    state.nNtripVersion = c.nVersion;
    state.bOpenTable = c.bOpenTable;
    const Classification r = ClassifyReceive(buf.get(), c.text.size(), state);
    EXPECT_STREQ(RequestClassName(r.cls), RequestClassName(c.expected));
    EXPECT_EQ(r.path, c.path);
    EXPECT_EQ(r.nNtripVersion, c.versionAfter);
    EXPECT_FALSE(r.dump.has_value());
    EXPECT_FALSE(r.lastGga.has_value());
    EXPECT_FALSE(r.bRefreshDetail);
}

INSTANTIATE_TEST_SUITE_P(Table, Classify, ::testing::ValuesIn(kClassCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ClassifyReceive, FullBufferWithoutTerminatorEndsAtTheReceivedBytes) {
    constexpr size_t kFull = 8192;
    auto buf = std::make_unique<char[]>(kFull); // no room for a terminating zero
    memset(buf.get(), 'a', kFull);
    memcpy(buf.get(), "GET /", 5);
    const Classification r = ClassifyReceive(buf.get(), kFull, ReceiveState{});
    EXPECT_EQ(r.cls, RequestClass::LoginPage);
    EXPECT_EQ(r.path.size(), kFull - 5);
    EXPECT_EQ(ReceivedText(buf.get(), kFull).size(), kFull);
}

TEST(ClassifyReceive, SelectedConnectionKeepsItsGgaAndRefreshes) {
    ReceiveState state;
    state.nKind = 2;
    state.nNtripVersion = 1;
    state.bSelected = true;
    const std::string gga = "$gpgga,123519,4807.038,N,01131.000,E,1,08,0.9,545.4,M,46.9,M,,*47\r\n";
    Classification r = ClassifyReceive(gga.data(), gga.size(), state);
    EXPECT_EQ(r.cls, RequestClass::ConnectionData);
    EXPECT_EQ(r.lastGga, gga);
    EXPECT_TRUE(r.bRefreshDetail);

    const std::string other = "#GPGGA\0$G";
    r = ClassifyReceive(other.data(), other.size(), state);
    EXPECT_FALSE(r.lastGga.has_value());
    EXPECT_TRUE(r.bRefreshDetail);

    const std::string cut("$GNGGA,1\0garbage", 16);
    r = ClassifyReceive(cut.data(), cut.size(), state);
    EXPECT_EQ(r.lastGga, "$GNGGA,1") << "the stored text ends at the first zero byte";

    state.bSelected = false;
    r = ClassifyReceive(gga.data(), gga.size(), state);
    EXPECT_FALSE(r.lastGga.has_value());
    EXPECT_FALSE(r.bRefreshDetail);
}

TEST(ClassifyReceive, DetailSwitchDumpsTheReceivedBytes) {
    ReceiveState state;
    state.bDetail = true;
    state.nKind = 1;
    state.nNtripVersion = 1;
    const std::string data("\x25\x5c\x01\0Ab", 6);
    const Classification r = ClassifyReceive(data.data(), data.size(), state);
    EXPECT_EQ(r.dump, "\\25\\5C\\01\\00Ab") << "bytes after a zero are still dumped";
    EXPECT_EQ(RecvMessage("127.0.0.1", 4711, *r.dump, 6, state.nKind),
              "Recv 127.0.0.1:4711 Info:\\25\\5C\\01\\00Ab Len:6 type:Server");
}

// The debug dump never shows a password: the SOURCE token, Basic credentials and the status
// page's pwd= value are hidden before the bytes are dumped.
TEST(ClassifyReceive, DetailDumpHidesCredentials) {
    struct Case {
        std::string bytes, hidden;
    } cases[] = {
        {"SOURCE alice@KEY12345 /M\r\n", "SOURCE *** /M\r\n"},
        {"source KEY12345\r\n", "source ***\r\n"},
        {"GET /M HTTP/1.0\r\nauthorization: Basic YWxpY2U6S0VZ\r\nX: y\r\n",
         "GET /M HTTP/1.0\r\nauthorization:***\r\nX: y\r\n"},
        {"GET /Ntrip.html?usr=a&PWD=KEY12345&x=1 HTTP/1.1\r\n",
         "GET /Ntrip.html?usr=a&PWD=***&x=1 HTTP/1.1\r\n"},
        {"GET /a?pwd=K1 HTTP/1.1\r\nAuthorization: Basic QQ==",
         "GET /a?pwd=*** HTTP/1.1\r\nAuthorization:***"},
        {"data without secrets", "data without secrets"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(HideCredentials(c.bytes), c.hidden);
    ReceiveState state;
    state.bDetail = true;
    const std::string request = "SOURCE KEY12345 /M\r\n";
    const Classification r = ClassifyReceive(request.data(), request.size(), state);
    EXPECT_EQ(r.dump, "SOURCE *** /M\\0d\\0a");
}

struct DumpCase {
    const char* name;
    std::string bytes;
    std::string dump;
};

const DumpCase kDumpCases[] = {
    {"Escapes", "\x25\x5c\x01", "\\25\\5C\\01"},
    {"Printable", "GET /a b~", "GET /a b~"},
    {"ControlsAndHighBytes", std::string("\0\r\n\x7f\xff", 5), "\\00\\0d\\0a\\7f\\ff"},
    {"Utf8Printable", "caf\xc3\xa9 \xe4\xb8\xad", "caf\xc3\xa9 \xe4\xb8\xad"},
    {"Utf8Overlong", "\xc0\x80", "\\c0\\80"},
    {"Utf8Truncated", "\xe4\xb8", "\\e4\\b8"},
    {"Utf8C1Control", "\xc2\x85", "\\c2\\85"},
    {"Utf8DirectionOverride", "\xe2\x80\xae", "\\e2\\80\\ae"},
    {"FirstNinetyFiveBytes", std::string(94, 'x') + "%%", std::string(94, 'x') + "\\25"},
    {"CharacterCutAtTheLimit", std::string(94, 'x') + "\xc3\xa9", std::string(94, 'x') + "\\c3"},
};

class Dump : public ::testing::TestWithParam<DumpCase> {};

TEST_P(Dump, Bytes) {
    EXPECT_EQ(DumpReceived(GetParam().bytes), GetParam().dump);
}

INSTANTIATE_TEST_SUITE_P(Table, Dump, ::testing::ValuesIn(kDumpCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(KindName, NamesAndOutOfRange) {
    EXPECT_STREQ(KindName(0), "Unknown");
    EXPECT_STREQ(KindName(1), "Server");
    EXPECT_STREQ(KindName(2), "Client");
    EXPECT_STREQ(KindName(3), "Unknown");
    EXPECT_STREQ(KindName(-1), "Unknown");
}

struct QueryCase {
    std::string in;
    std::string out;
};

const QueryCase kQueryCases[] = {
    {"%41%2B%20x", "A++x"},
    {"a+b", "a+b"},
    {"%4a%4A", "JJ"},
    {"%zz%4", "%zz%4"},
    {"%%41", "%A"},
    {"%00", std::string(1, '\0')},
    {std::string(40, 'a'), std::string(32, 'a')},
    // Decoded before the cut at 32 bytes.
    {std::string(30, 'a') + "%41", std::string(30, 'a') + "A"},
    {std::string(29, 'a') + "%41zzz", std::string(29, 'a') + "Azz"},
    {"", ""},
};

class QueryValue : public ::testing::TestWithParam<QueryCase> {};

TEST_P(QueryValue, Decodes) {
    EXPECT_EQ(DecodeQueryValue(GetParam().in), GetParam().out);
}

INSTANTIATE_TEST_SUITE_P(Table, QueryValue, ::testing::ValuesIn(kQueryCases));

struct BasicCase {
    const char* name;
    std::string text;
    bool present;
    std::string user;
    std::string password;
};

const BasicCase kBasicCases[] = {
    {"UserAndPassword", "GET /m HTTP/1.0\r\nAuthorization: Basic dXNlcjpwYXNz\r\n\r\n", true, "user", "pass"},
    {"ValueAtTheEnd", "GET /m\r\nAuthorization: Basic dXNlcjpwYXNz", true, "user", "pass"},
    {"TrailingBlanks", "GET /m\r\nAuthorization: Basic dXNlcjpwYXNz \t\r\n", true, "user", "pass"},
    {"NoColon", "GET /m\r\nAuthorization: Basic cGFzc3dvcmQ=\r\n", true, "", "password"},
    {"SecondColonStaysInThePassword", "GET /m\r\nAuthorization: Basic dTpwOnE=\r\n", true, "u", "p:q"},
    {"EmptyValue", "GET /m\r\nAuthorization: Basic \r\n", true, "", ""},
    {"ZeroByteEndsTheText", "GET /m\r\nAuthorization: Basic dTpwAHg=\r\n", true, "u", "p"},
    {"NoHeader", "GET /m HTTP/1.0\r\n\r\n", false, "", ""},
    {"HeaderNameCaseMatters", "GET /m\r\nauthorization: basic dXNlcjpwYXNz\r\n", false, "", ""},
    {"NotAtLineStart", "GET /m Authorization: Basic dXNlcjpwYXNz\r\n", false, "", ""},
    {"NotBase64", "GET /m\r\nAuthorization: Basic dXNl cjpw\r\n", false, "", ""},
    {"OtherScheme", "GET /m\r\nAuthorization: Bearer dXNlcjpwYXNz\r\n", false, "", ""},
};

class Basic : public ::testing::TestWithParam<BasicCase> {};

TEST_P(Basic, Parses) {
    const auto& c = GetParam();
    const auto creds = ParseBasic(c.text);
    ASSERT_EQ(creds.has_value(), c.present);
    if (!creds) return;
    EXPECT_EQ(creds->user, c.user);
    EXPECT_EQ(creds->password, c.password);
}

INSTANTIATE_TEST_SUITE_P(Table, Basic, ::testing::ValuesIn(kBasicCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Uploads: the request line's tokens, where the credentials come from, and the header values
// the admission uses. "QWxpY2U6S0VZMTIzNDU2Nzg5" is Base64 of "Alice:KEY123456789".
struct UploadCase {
    const char* name;
    std::string text;
    UploadForm form;
    int version;
    std::string user, password, mount;
};

const UploadCase kUploadCases[] = {
    {"v1UserAndKey", "SOURCE Alice@KEY12345 /M1\r\n\r\n", UploadForm::Ok, 1, "Alice", "KEY12345", "M1"},
    {"v1KeyAlone", "source KEY12345 M1\r\n\r\n", UploadForm::Ok, 1, "", "KEY12345", "M1"},
    {"v1EmptyUserBeforeAt", "SOURCE @KEY12345 M1\r\n\r\n", UploadForm::Ok, 1, "", "", "M1"},
    {"v1BlankEndsTheKeyToken", "SOURCE u@ KEY1234567 M1\r\n", UploadForm::Ok, 1, "u", "", "KEY1234567"},
    {"v1LongKeyCut", "SOURCE u@KEY123456789 M1\r\n", UploadForm::Ok, 1, "u", "KEY12345", "M1"},
    {"v1MountEndsAtSecondBlank", "SOURCE u@K M1 extra\r\n", UploadForm::Ok, 1, "u", "K", "M1"},
    {"v1MountEndsAtData", "SOURCE u@K M1", UploadForm::Ok, 1, "u", "K", "M1"},
    {"v1NoBlank", "SOURCE u@K\r\n\r\n", UploadForm::BadRequestLine, 1, "", "", ""},
    {"v2Basic", "POST /M2 HTTP/1.1\r\nNtrip-Version: Ntrip/2.0\r\nAuthorization: Basic QWxpY2U6S0VZMTIzNDU2Nzg5\r\n\r\n",
     UploadForm::Ok, 2, "Alice", "KEY12345", "M2"},
    {"v2KeyTrimmed", "POST / M2  HTTP/1.1\r\nNtrip-Version: Ntrip/2.0\r\nAuthorization: Basic dTogS0VZMTIg\r\n\r\n",
     UploadForm::Ok, 2, "u", "KEY12", ""},
    {"v2WithoutCredentials", "POST /M2 HTTP/1.1\r\nNtrip-Version: Ntrip/2.0\r\n\r\n", UploadForm::Ok, 2, "", "", "M2"},
    {"v2WithoutVersion", "POST /M2 HTTP/1.1\r\n\r\n", UploadForm::NoVersionHeader, 0, "", "", ""},
};

class Upload : public ::testing::TestWithParam<UploadCase> {};

TEST_P(Upload, RequestLineAndCredentials) {
    const UploadCase& c = GetParam();
    UploadRequest r = ParseUpload(c.text);
    EXPECT_EQ(r.form, c.form);
    EXPECT_EQ(r.nVersion, c.version);
    EXPECT_EQ(r.user, c.user);
    EXPECT_EQ(r.password, c.password);
    EXPECT_EQ(r.mount, c.mount);
}

INSTANTIATE_TEST_SUITE_P(Table, Upload, ::testing::ValuesIn(kUploadCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Upload, HeaderValues) {
    UploadRequest v1 = ParseUpload("SOURCE u@K M\r\nSource-Agent: NTRIP Hi-Target-VNet 2.1\r\n"
                                   "STR: M;a\x01\xc2\x85" "b\nSTR;FAKE\r\nNtrip-STR: other\r\n\r\n");
    EXPECT_EQ(v1.str, "M;ab"); // controls removed, ends at the bare LF, STR: before Ntrip-STR:
    ASSERT_TRUE(v1.agent);
    EXPECT_EQ(*v1.agent, "NTRIP Hi-Target-VNet 2.1\r");
    EXPECT_TRUE(v1.bHiTargetAgent);
    EXPECT_FALSE(v1.bChunked);

    // NTRIP 2.0 reads User-Agent, cut to 63 bytes; Ntrip-STR: when there is no STR:.
    UploadRequest v2 = ParseUpload("POST /M HTTP/1.1\r\nNtrip-Version: Ntrip/2.0\r\nUser-Agent: " +
                                   std::string(80, 'a') + "\r\nNtrip-STR: M;x\r\nTransfer-Encoding: chunked\r\n\r\n");
    EXPECT_EQ(v2.str, "M;x");
    ASSERT_TRUE(v2.agent);
    EXPECT_EQ(*v2.agent, std::string(63, 'a'));
    EXPECT_FALSE(v2.bHiTargetAgent);
    EXPECT_TRUE(v2.bChunked);

    // Source-Agent is not read from a 2.0 upload.
    EXPECT_FALSE(ParseUpload("POST /M HTTP/1.1\r\nNtrip-Version: Ntrip/2.0\r\nSource-Agent: x\r\n\r\n").agent);
}

TEST(ClientLogin, NeedsBothPartsAndCutsThePassword) {
    auto basic = [](const std::string& value) { return "GET /M HTTP/1.0\r\nAuthorization: Basic " + value + "\r\n\r\n"; };
    auto ok = ParseClientLogin(basic("QWxpY2U6S0VZMTIzNDU2Nzg5")); // Alice:KEY123456789
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->user, "Alice");
    EXPECT_EQ(ok->password, "KEY12345");
    EXPECT_FALSE(ParseClientLogin(basic("QWxpY2U6"))); // "Alice:"
    EXPECT_FALSE(ParseClientLogin(basic("OktFWQ=="))); // ":KEY"
    EXPECT_FALSE(ParseClientLogin("GET /M HTTP/1.0\r\n\r\n"));
}

TEST(Headers, FindHeaderAndVersion) {
    const std::string text = "GET / HTTP/1.1\r\nNtrip-Version: Ntrip/2.0\r\n";
    EXPECT_EQ(FindHeader(text, "\nNtrip-Version: "), 15u);
    EXPECT_EQ(FindHeader(text, "\nntrip-version:"), std::string_view::npos);
    EXPECT_EQ(GetVersion(text), 2);
    EXPECT_EQ(GetVersion("GET / HTTP/1.1\r\nNtrip-Version:Ntrip/2.0"), 2);
    EXPECT_EQ(GetVersion("Ntrip-Version: Ntrip/2.0\r\n"), 1) << "only at the start of a line";
    EXPECT_EQ(GetPath("GET /"), "");
    EXPECT_EQ(GetPath("GET"), "");
}

TEST(DateLine, LocalTimeWithTheZoneName) {
    setenv("TZ", "UTC", 1);
    tzset();
    const std::string line = DateLine();
    EXPECT_EQ(line.rfind("Date:", 0), 0u);
    ASSERT_GE(line.size(), 12u);
    EXPECT_EQ(line.substr(line.size() - 7), "(UTC)\r\n");
    EXPECT_GT(line.size(), 20u) << "the date and time come between";
}

} // namespace
