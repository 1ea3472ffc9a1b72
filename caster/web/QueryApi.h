// The query API for programs: "verify.html" answers whether a name and a signature belong
// together, "GetAll.html" lists the online statistics of every account as JSON for requests
// signed with the API secret and time-stamped within the allowed clock difference.
// Signatures are Base64 (standard alphabet, padded) HMAC-SHA1 digests keyed with the secretkey
// setting; a request's signature is percent-decoded first (DecodeQueryValue) and compared in
// constant time.
//
// Threads: pure functions of their inputs, safe on any thread. The caller checks a request's time
// stamp and signature first (CheckGetAll, ParseVerify), then fills the inputs while it holds the
// main lock shared (the account table is read in place; statistics are copied) and sends the
// result whole, closing the connection after the send.
#ifndef CORVANE_CASTER_WEB_QUERYAPI_H
#define CORVANE_CASTER_WEB_QUERYAPI_H

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "caster/accounts/AccountStore.h"
#include "caster/stats/Statistics.h"

// Names that begin with this are account user names; all others are mountpoint names.
inline constexpr std::string_view kPartnerPrefix = "pellory";

// One statistics record, in table order: identities in key order, each identity's records in
// list order.
struct ApiStatEntry {
    std::string m_strUserKey; // the statistics table key: "user@accountkey" (user lower case) or "VOLTHERN"
    std::string m_strMount;   // the record's mountpoint key
    StatValues m_values;      // StatRecord::Snapshot()
};

// The two answers of verify.html.
inline constexpr std::string_view kVerifyOk = R"({"response":"OK"})";
inline constexpr std::string_view kVerifyNg = R"({"response":"NG"})";

// The mountpoint name of a statistics key: the part before the first "@", when that "@" is not
// the first byte; otherwise the whole key.
std::string_view ApiMountName(std::string_view key);

// Base64 of HMAC-SHA1(key = secret, message); 28 characters.
std::string ApiSignature(std::string_view secret, std::string_view message);

// True when secret is the built-in default of the secretkey setting (or empty): anyone who
// knows the program can then sign requests, so the caster warns at start.
bool IsDefaultApiSecret(std::string_view secret);

// path: the request path after "GET /", beginning "verify.html" (any case). Answers exactly
// {"response":"OK"} or {"response":"NG"}, without status line or headers. accounts: the
// account table in key order; stats: the statistics table in order. An empty secret answers NG.
std::string VerifyReply(std::string_view path, std::string_view secret,
                        const std::map<std::string, AccountRecord>& accounts,
                        const std::vector<ApiStatEntry>& stats);

// The name of a verify.html request (the value of field 1, as received) and whether its
// signature can match at all (it has the length of a signature): one that cannot is answered NG
// without reading any table, and a caller may read only the records of that name.
struct VerifyQuery {
    std::string m_strName;
    bool m_bCanMatch = false;
};
VerifyQuery ParseVerify(std::string_view path);

// The checks of a GetAll.html request, made before any table is read (see GetAllReply).
enum class GetAllCheck { ACCEPTED, OUTDATED, NOT_AUTHORITY };
GetAllCheck CheckGetAll(std::string_view path, std::string_view secret, int32_t timeoutSeconds, int64_t now);
// The page of a refused check (OUTDATED or NOT_AUTHORITY).
std::string GetAllRefusal(GetAllCheck check);
// The JSON array of GetAllReply for an accepted request.
std::string GetAllArray(int64_t now, const std::vector<ApiStatEntry>& stats);

// path beginning "GetAll.html" (any case). now: the wall clock in seconds; timeoutSeconds: the
// API/timeout setting. Answers the "API is outdate." page when the time stamp is more than
// timeoutSeconds away from now, the "API is not authority." page when the signature is missing
// or wrong (or the secret is empty), otherwise the JSON array of the records whose DEL flag is
// not set, without status line or headers.
std::string GetAllReply(std::string_view path, std::string_view secret, int32_t timeoutSeconds, int64_t now,
                        const std::vector<ApiStatEntry>& stats);

#endif
