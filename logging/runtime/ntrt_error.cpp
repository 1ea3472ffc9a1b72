// Error texts: the C library's in the library, the system's or a fixed table in the cleaner.
#include "ntrt.h"
#include "ntrt_build.h"

#include <cstring>

namespace {

// One row of the fallback table: an error number and the text that nt_strerror copies for it.
struct ErrorText {
    int number;
    const char* text;
};

// Texts for the socket and secure-socket error numbers of the runtime's own numbering, which
// strerror does not describe; used by the cleaner's build.
constexpr ErrorText kTable[] = {
    {10004, "interrupted system call(winsock)"},
    {10009, "Bad file number(winsock)"},
    {10013, "Permission denied(winsock)"},
    {10014, "Bad address(winsock)"},
    {10022, "Invalid argument(winsock)"},
    {10024, "Too many open files(winsock)"},
    {10035, "No more processes(winsock)"},
    {10036, "operation now in progress(winsock)"},
    {10037, "operation already in progress(winsock)"},
    {10038, "Socket operation on non-socket(winsock)"},
    {10039, "Destination address required(winsock)"},
    {10040, "Message too long(winsock)"},
    {10041, "Protocol vioration(winsock)"},
    {10042, "Protocol not available(winsock)"},
    {10043, "Protocol not supported(winsock)"},
    {10044, "Socket type not supported(winsock)"},
    {10045, "Operation not supported on socket(winsock)"},
    {10046, "Protocol family not supported(winsock)"},
    {10047, "Address family not supported by protocol family(winsock)"},
    {10048, "Address already in use(winsock)"},
    {10049, "Can't assign requested address(winsock)"},
    {10050, "Network is down(winsock)"},
    {10051, "Network is unreachable(winsock)"},
    {10052, "Network dropped connection because of reset(winsock)"},
    {10053, "Software caused connection abort(winsock)"},
    {10054, "Connection reset by peer(winsock)"},
    {10055, "No buffer space available(winsock)"},
    {10056, "Socket is already connected(winsock)"},
    {10057, "Socket is not connected(winsock)"},
    {10058, "Can't send after socket shutdown(winsock)"},
    {10059, "Too many references: can't splice(winsock)"},
    {10060, "Connection timed out(winsock)"},
    {10061, "Connection refused(winsock)"},
    {10062, "Symbolic link loop(winsock)"},
    {10063, "path name is too long(winsock)"},
    {10064, "Host is down(winsock)"},
    {10065, "No route to host(winsock)"},
    {10091, "SYSNOTREADY(winsock)"},
    {10092, "VERNOTSUPPORTED(winsock)"},
    {10093, "NOTINITIALISED(winsock)"},
    {10101, "EDISCON(winsock)"},
    {11001, "Authoritative Answer Host not found(winsock)"},
    {11002, "Non-Authoritive Host not found, or SERVERFAIL(winsock)"},
    {11003, "Non recoverable errors, FORMERR, REFUSED, NOTIMP(winsock)"},
    {11004, "Valid name, no data record of requested type(winsock)"},
    {0x11000001, "ssl construct err (ssl)"},
    {0x11000002, "setfd err (ssl)"},
    {0x11000003, "cipher err (ssl)"},
    {0x11000004, "accept err (ssl)"},
    {0x11000005, "accept_init err (ssl)"},
    {0x11000006, "read err (ssl)"},
    {0x11000007, "write err (ssl)"},
    {0x11000008, "ctx construct err (ssl)"},
};

// Copies at most NT_STRERROR_SIZE - 1 bytes and always terminates, so buffer must hold
// NT_STRERROR_SIZE bytes; a longer text is cut short, not rejected.
void copy_text(char* buffer, const char* text) {
    size_t n = strnlen(text, NT_STRERROR_SIZE - 1);
    memcpy(buffer, text, n);
    buffer[n] = '\0';
}

} // namespace

// Fills buffer with the text for number and returns 0; only a null buffer gives -1, so a caller
// cannot detect an unknown number from the return value.
int nt_strerror(int number, char* buffer) {
    if (buffer == nullptr) return -1;
    // if constexpr discards the other branch at compile time, so each build compiles only one of
    // the two lookups and names only the functions that lookup needs.
    if constexpr (ntrt::build::kSystemErrorTexts) {
        // strerrordesc_np gives the untranslated text, or null for a number the system lacks.
        if (const char* text = strerrordesc_np(number)) {
            copy_text(buffer, text);
            return 0;
        }
        // Reached only for numbers the system has no description for; a linear scan in which the
        // first matching row wins.
        for (const ErrorText& row : kTable) {
            if (row.number == number) {
                copy_text(buffer, row.text);
                return 0;
            }
        }
        // A number found in neither source still counts as success and gets this fixed text.
        copy_text(buffer, "Unknown Error");
    } else {
        // Only used when strerror_r chooses to write its text here instead of returning a static
        // one.
        char scratch[NT_STRERROR_SIZE];
        // The GNU strerror_r returns a pointer that may be a static string rather than scratch, so
        // its result, not scratch, is what gets copied.
        copy_text(buffer, strerror_r(number, scratch, sizeof scratch));
    }
    return 0;
}
