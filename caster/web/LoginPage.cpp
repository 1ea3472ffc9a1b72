// The login page (the answer to every browser path that names no other page) and the logo it
// shows. The page's script keeps user and password in cookies and opens the status page.
#include "WebPages.h"

namespace {

// Response head of the login page: HTML with "Connection: close" and no Content-Length, so the
// body ends when the connection closes. It leaves a script element open for kLoginScript.
constexpr std::string_view kLoginHead =
    "HTTP/1.0 400 Bad Request\r\n"
    "Content-Type: text/html\r\n"
    "Connection: close\r\n"
    "\r\n<!DOCTYPE html>\r\n<html><head><meta charset='UTF-8'/><title>Ntrip Status</title>"
    "<script type='text/javascript'>\r\n";

// getCookie returns the unescaped value of a named cookie, or undefined when there is none.
// modifycookie refuses empty fields, stores both values as cookies, and moves the browser to
// Ntrip.html on the same host and port with usr and pwd as query fields 1 and 2, the positions
// ParseStatusQuery reads. onInit puts the stored cookies back into the fields when the page loads.
constexpr std::string_view kLoginScript =
    "function getCookie(c_name){if (document.cookie.length > 0){c_start=document.cookie.indexOf(c_name+'=');"
    "if (c_start != -1){c_start = c_start + c_name.length+1;c_end = document.cookie.indexOf(';', c_start);"
    "if (c_end == -1)c_end = document.cookie.length;return unescape(document.cookie.substring(c_start, "
    "c_end))}}"
    "return ;}\r\n"
    "\r\nfunction modifycookie(){var vUser = document.getElementById('user').value;"
    "var vPass = document.getElementById('pass').value;var date=new Date();"
    "date.setTime(date.getTime+24*365*3600*1000);if (vUser == '' ||  vPass == ''){alert('Please input the "
    "value.');"
    "return;}"
    "document.cookie = 'user ='+escape(vUser) +'; expire ='+date.toGMTString();"
    "document.cookie = 'pass ='+escape(vPass) +'; expire ='+date.toGMTString();"
    "indexHref = window.location.href.lastIndexOf(':');if (indexHref>0){window.location.href = "
    "window.location.href.substring(0, indexHref) + ':' + window.location.port + "
    "'/Ntrip.html?usr='+vUser+'&pwd='+vPass;}}"
    "\r\n"
    "\r\nfunction onInit(){username = getCookie('user');if (username != null && username != '')"
    "document.getElementById('user').value = username;password = getCookie('pass');"
    "if (password != null && password != '')document.getElementById('pass').value = password;}\r\n";

// The password field is of type 'password', so the account key is not shown on the screen.
constexpr std::string_view kLoginBodyStart =
    "\r\n</script></head>\r\n<BODY onload='onInit()'><div><img alt='Corvane' src='/";
// kLoginBodyStart ends inside the img src attribute, just after "/". LoginPage inserts kLogoPath
// there, and the "'" at the start of this text closes the attribute, so the image asks for the
// path that RouteBrowserPath routes to LOGO.
constexpr std::string_view kLoginBody =
    "'/></div>"
    "<div><form onsubmit='modifycookie();'><div background:#fff; line-height:25px><input id='user' "
    "name='user' "
    "required='required' type='text' placeholder='USER'/></div>"
    "<div background:#fff; line-height:25px><input id='pass' name='pass' required='required' type='password' "
    "placeholder='PASSWORD'/></div></form><button onclick='modifycookie()' "
    "type='buttom'>Query</button></div>";

// Shown only when the source table is open; the table text, if any, goes into the pre element it
// opens.
constexpr std::string_view kOpenTableIntro =
    "\r\n<H3>You can disable the display of current mountpoint list(below) in Caster.</H3><pre>";

// Served by LogoReply; its byte size becomes the Content-Length of that reply.
constexpr std::string_view kLogoSvg =
    "<svg xmlns='http://www.w3.org/2000/svg' width='180' height='44' viewBox='0 0 180 44'>"
    "<rect width='180' height='44' rx='8' fill='#335599'/>"
    "<circle cx='22' cy='22' r='11' fill='none' stroke='#fff' stroke-width='3'/>"
    "<circle cx='22' cy='22' r='3' fill='#fff'/>"
    "<path d='M22 4v6M22 34v6M4 22h6M34 22h6' stroke='#fff' stroke-width='2'/>"
    "<text x='46' y='29' font-family='sans-serif' font-size='20' font-weight='bold' "
    "fill='#fff'>Corvane</text>"
    "</svg>";

} // namespace

// Builds the page by concatenation in a fixed order. path only decides whether the source table
// text is added: that happens only for an empty path with bNtripVersion1 and an open table.
std::string LoginPage(std::string_view path, bool bNtripVersion1, bool bOpenSourceTable,
                      std::string_view sourceTableReply) {
    std::string page(kLoginHead);
    page += kLoginScript;
    page += kLoginBodyStart;
    page += kLogoPath;
    page += kLoginBody;
    // With the table closed, the page ends right after the form, without the intro.
    if (!bOpenSourceTable) {
        page += "</BODY></HTML>";
        return page;
    }
    page += kOpenTableIntro;
    // Example: path "" with version 1 puts sourceTableReply, HTML-escaped so its text is not read
    // as markup, inside the pre element. Any non-empty path still gets the intro but an empty pre.
    if (path.empty() && bNtripVersion1) page += HtmlEscape(sourceTableReply);
    page += "</pre></BODY></HTML>";
    return page;
}

// A complete response. Content-Length is taken from kLogoSvg.size(), and browsers may cache the
// logo for 86400 seconds (one day).
std::string LogoReply() {
    std::string reply = "HTTP/1.0 200 OK\r\n"
                        "Content-Type: image/svg+xml\r\n"
                        "Content-Length: " +
                        std::to_string(kLogoSvg.size()) +
                        "\r\n"
                        "Cache-Control: max-age=86400\r\n"
                        "X-Content-Type-Options: nosniff\r\n"
                        "Connection: close\r\n\r\n";
    reply += kLogoSvg;
    return reply;
}
