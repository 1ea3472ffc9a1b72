#include "TlsContext.h"

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

void TlsContextFree::operator()(ssl_ctx_st* ctx) const {
    SSL_CTX_free(ctx);
}

std::string TakeTlsError() {
    unsigned long code = ERR_get_error();
    std::string text;
    if (code != 0) {
        char buffer[256];
        ERR_error_string_n(code, buffer, sizeof(buffer));
        text = buffer;
    }
    ERR_clear_error();
    return text;
}

namespace {

TlsContextPtr NewContext(const SSL_METHOD* method) {
    TlsContextPtr ctx(SSL_CTX_new(method));
    if (!ctx) return ctx;
    SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
    // A peer that closes without a close notice ends its stream like a plain one: NTRIP streams
    // carry no length a truncation could cut, and many clients never send the notice.
    SSL_CTX_set_options(ctx.get(), SSL_OP_NO_RENEGOTIATION | SSL_OP_IGNORE_UNEXPECTED_EOF);
    // Idle connections (most rovers, between blocks) give their record buffers back.
    SSL_CTX_set_mode(ctx.get(), SSL_MODE_RELEASE_BUFFERS | SSL_MODE_ENABLE_PARTIAL_WRITE |
                                    SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    return ctx;
}

} // namespace

TlsContextPtr NewTlsServerContext(const std::string& certFile, const std::string& keyFile, std::string* error) {
    ERR_clear_error();
    TlsContextPtr ctx = NewContext(TLS_server_method());
    if (!ctx) {
        *error = "cannot create a TLS context: " + TakeTlsError();
        return nullptr;
    }
    if (SSL_CTX_use_certificate_chain_file(ctx.get(), certFile.c_str()) != 1) {
        *error = "certificate \"" + certFile + "\": " + TakeTlsError();
        return nullptr;
    }
    if (SSL_CTX_use_PrivateKey_file(ctx.get(), keyFile.c_str(), SSL_FILETYPE_PEM) != 1) {
        *error = "key \"" + keyFile + "\": " + TakeTlsError();
        return nullptr;
    }
    if (SSL_CTX_check_private_key(ctx.get()) != 1) {
        *error = "key \"" + keyFile + "\" does not match certificate \"" + certFile + "\": " + TakeTlsError();
        return nullptr;
    }
    // No session cache: rovers reconnect rarely, and a cache is shared state every handshake locks.
    SSL_CTX_set_session_cache_mode(ctx.get(), SSL_SESS_CACHE_OFF);
    SSL_CTX_set_num_tickets(ctx.get(), 0);
    return ctx;
}

TlsContextPtr NewTlsClientContext(const std::string& caFile, std::string* error) {
    ERR_clear_error();
    TlsContextPtr ctx = NewContext(TLS_client_method());
    if (!ctx) {
        *error = "cannot create a TLS context: " + TakeTlsError();
        return nullptr;
    }
    int ok = caFile.empty() ? SSL_CTX_set_default_verify_paths(ctx.get())
                            : SSL_CTX_load_verify_locations(ctx.get(), caFile.c_str(), nullptr);
    if (ok != 1) {
        *error = (caFile.empty() ? std::string("system trust store") : "CA file \"" + caFile + "\"") + ": " +
                 TakeTlsError();
        return nullptr;
    }
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
    return ctx;
}

ssl_st* NewTlsClient(ssl_ctx_st* ctx, const std::string& host) {
    SSL* ssl = SSL_new(ctx);
    if (!ssl) return nullptr;
    in6_addr literal{};
    const bool isAddress = inet_pton(AF_INET, host.c_str(), &literal) == 1 ||
                           inet_pton(AF_INET6, host.c_str(), &literal) == 1;
    bool ok = true;
    if (isAddress) {
        // An address is checked against the certificate's IP entries; it is no server name.
        X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
        ok = X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str()) == 1;
    } else {
        ok = SSL_set_tlsext_host_name(ssl, host.c_str()) == 1 && SSL_set1_host(ssl, host.c_str()) == 1;
    }
    if (!ok) {
        SSL_free(ssl);
        return nullptr;
    }
    SSL_set_connect_state(ssl);
    return ssl;
}
