// OpenSSL contexts for the caster's TLS: the listener's (its certificate chain and key from PEM
// files) and a client's (the server's certificate verified against the system's trust store or
// a CA file, and its host name checked). Both speak TLS 1.2 and later only, without
// renegotiation, and take a peer's close without a close notice as an ordinary end of stream.
//
// Threads: a context is built once and then shared read-only by every connection made from it
// (OpenSSL's contexts may be used by many threads at once); the functions may run on any thread.
#ifndef CORVANE_CASTER_BASE_TLSCONTEXT_H
#define CORVANE_CASTER_BASE_TLSCONTEXT_H

#include <memory>
#include <string>

struct ssl_ctx_st; // SSL_CTX
struct ssl_st;     // SSL

struct TlsContextFree {
    void operator()(ssl_ctx_st* ctx) const;
};
using TlsContextPtr = std::unique_ptr<ssl_ctx_st, TlsContextFree>;

// A server context with the certificate chain of certFile and the private key of keyFile. Null
// when either cannot be used; *error then says which file and why, for the log.
TlsContextPtr NewTlsServerContext(const std::string& certFile, const std::string& keyFile, std::string* error);

// A client context that trusts the certificates of caFile, or the system's store when caFile is
// empty. Null with *error set when they cannot be loaded.
TlsContextPtr NewTlsClientContext(const std::string& caFile, std::string* error);

// A connection of ctx to host in the client state: the host name goes out as the server name
// (unless it is an address literal) and the certificate must name it. Null on failure.
ssl_st* NewTlsClient(ssl_ctx_st* ctx, const std::string& host);

// The calling thread's earliest OpenSSL error as text ("" when none); clears its error queue.
std::string TakeTlsError();

#endif
