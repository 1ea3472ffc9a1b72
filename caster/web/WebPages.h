// The replies to browser requests (requests without the NTRIP user agent): the status page, the
// login page (also the answer for every unknown path), and the logo. Each function returns the
// complete reply bytes (status line, headers, body) of any size; the caller sends them whole
// and closes the connection after the send.
//
// Threads: pure functions of their inputs, safe on any thread; see PageModel.h for the locks
// the caller holds while StatusPage runs.
#ifndef CORVANE_CASTER_WEB_WEBPAGES_H
#define CORVANE_CASTER_WEB_WEBPAGES_H

#include <cstddef>
#include <string>
#include <string_view>

#include "PageModel.h"

// A status page that reaches this size is replaced by the page of per-mountpoint links.
inline constexpr std::size_t kPageLinkThreshold = 8192;

// Path of the embedded logo (without the leading "/").
inline constexpr std::string_view kLogoPath = "corvane-logo.svg";

enum class WebRoute {
    STATUS, // "Ntrip.html..."  -> StatusPage
    VERIFY, // "verify.html..." -> VerifyReply (QueryApi.h)
    GETALL, // "GetAll.html..." -> GetAllReply (QueryApi.h)
    LOGO,   // kLogoPath, with or without a query -> LogoReply
    LOGIN,  // anything else, the empty path too -> LoginPage
};

// path: the request path after "GET /" (a query included). The page names are compared on
// their first bytes ignoring ASCII case.
WebRoute RouteBrowserPath(std::string_view path);

// The login a status page request makes, for the login back-off. m_bAsked: the request names a
// password and a filter (otherwise it gets the query hint page and checks nothing). m_strUser:
// the decoded user ("" without one). m_bValid: the password, or its first 8 bytes, is the key of
// an account that is neither disabled nor expired and whose user name equals the user ignoring
// case; without a user, the key is the whole password or the account's encoded key field is.
// Reads m_pAccounts, m_tNow and m_fnLocalTime of the model only.
struct StatusLogin {
    bool m_bAsked = false;
    bool m_bValid = false;
    std::string m_strUser;
};
StatusLogin CheckStatusLogin(std::string_view path, const PageModel& model);

// The status page for path ("Ntrip.html?usr=...&pwd=...&mnt=...", usr and mnt percent-decoded
// with DecodeQueryText, pwd with DecodeQueryValue), or the query hint page when
// the filter or the password is missing, or the link page when the page reaches
// kPageLinkThreshold bytes.
std::string StatusPage(std::string_view path, const PageModel& model);

// The login page. bNtripVersion1: the request has no "\nNtrip-Version:" header.
// bOpenSourceTable: the main window's open source-table switch. sourceTableReply: the complete
// open source-table reply ("SOURCETABLE 200 OK\r\n" ... "ENDSOURCETABLE\r\n"); it is shown
// inside <pre> (escaped) when the path is empty, the request is NTRIP 1.0 and the switch is on,
// and is not read otherwise.
std::string LoginPage(std::string_view path, bool bNtripVersion1, bool bOpenSourceTable,
                      std::string_view sourceTableReply);

// The logo reply (an SVG image embedded in the program).
std::string LogoReply();

#endif
