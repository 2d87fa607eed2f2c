// TLS contexts and client sessions as net_tls.h describes them.
#include "net/net_tls.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

namespace {

// Reports a password of length zero, so OpenSSL goes on without one. Without this callback its
// default one would prompt on the terminal and block the process until somebody typed.
int refuse_password(char *, int, int, void *) {
    return 0;
}

bool given(const char *text) {
    return text != nullptr && text[0] != '\0';
}

// Applies the options in an order that matters at one point: the password callback must be in
// place before the private key is loaded at the end, because that load is what calls it. The first
// failing step is returned at once, and the context stays the caller's to free.
ov_net_tls_step configure(SSL_CTX *context, const ov_net_tls_options *options) {
    if (SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION) != 1) {
        return OV_NET_TLS_VERSION;
    }
    if (options->refuse_key_password) {
        SSL_CTX_set_default_passwd_cb(context, refuse_password);
    }
    uint64_t switches = 0;
    if (options->no_compression) {
        switches |= SSL_OP_NO_COMPRESSION;
    }
    if (options->no_renegotiation) {
        switches |= SSL_OP_NO_RENEGOTIATION;
    }
    if (switches != 0) {
        SSL_CTX_set_options(context, switches);
    }
    if (options->strict_end_of_stream) {
        // With this option set, OpenSSL 3 reports a connection cut without close_notify as an
        // ordinary end of stream, so truncated data would look complete. Clearing it makes the cut
        // an error.
        SSL_CTX_clear_options(context, SSL_OP_IGNORE_UNEXPECTED_EOF);
    }
    if (options->partial_writes) {
        // The moving-buffer mode lets a retried SSL_write pass the same bytes at another address;
        // without it OpenSSL rejects the retry as a bad write retry.
        SSL_CTX_set_mode(context,
                         SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    }
    if (!options->server) {
        if (options->verify_peer) {
            // This covers the certificate chain only. The name or address is set per session in
            // ov_net_tls_client_session, since one context can serve several hosts.
            SSL_CTX_set_verify(context, SSL_VERIFY_PEER, nullptr);
            ERR_clear_error();
            const int loaded = given(options->ca_file)
                                   ? SSL_CTX_load_verify_locations(context, options->ca_file,
                                                                   nullptr)
                                   : SSL_CTX_set_default_verify_paths(context);
            if (loaded != 1) {
                return OV_NET_TLS_TRUST;
            }
        } else {
            SSL_CTX_set_verify(context, SSL_VERIFY_NONE, nullptr);
        }
    }
    if (given(options->certificate) &&
        !ov_net_tls_use_certificate(context, options->certificate, options->key)) {
        return OV_NET_TLS_CERTIFICATE;
    }
    return OV_NET_TLS_OK;
}

}  // namespace

// The chain file holds the leaf certificate first, then its intermediates. Evaluation stops at the
// first failure, so no later step adds its own errors to the queue.
bool ov_net_tls_use_certificate(ssl_ctx_st *context, const char *certificate, const char *key) {
    return SSL_CTX_use_certificate_chain_file(context, certificate) == 1 &&
           SSL_CTX_use_PrivateKey_file(context, key, SSL_FILETYPE_PEM) == 1 &&
           SSL_CTX_check_private_key(context) == 1;
}

ov_net_tls_step ov_net_tls_context(const ov_net_tls_options *options, ssl_ctx_st **out) {
    ERR_clear_error();
    SSL_CTX *context = SSL_CTX_new(options->server ? TLS_server_method() : TLS_client_method());
    *out = nullptr;
    if (context == nullptr) {
        return OV_NET_TLS_CONTEXT;
    }
    const ov_net_tls_step step = configure(context, options);
    if (step != OV_NET_TLS_OK) {
        // The error queue keeps OpenSSL's reason for the owner's message.
        SSL_CTX_free(context);
        return step;
    }
    *out = context;
    return OV_NET_TLS_OK;
}

bool ov_net_is_ip_literal(const char *name) {
    unsigned char address[sizeof(in6_addr)];
    return inet_pton(AF_INET, name, address) == 1 || inet_pton(AF_INET6, name, address) == 1;
}

ov_net_tls_step ov_net_tls_client_session(ssl_ctx_st *context, ov_socket socket,
                                          const ov_net_tls_peer *peer, ssl_st **out) {
    ERR_clear_error();
    SSL *session = SSL_new(context);
    *out = session;
    if (session == nullptr) {
        return OV_NET_TLS_SESSION;
    }
    // SSL_set_fd does not hand over the descriptor: SSL_free leaves the socket open for its owner
    // to close.
    if (SSL_set_fd(session, socket) != 1) {
        return OV_NET_TLS_ATTACH;
    }
    const bool ip_literal = ov_net_is_ip_literal(peer->server_name);
    if ((!ip_literal || peer->sni_for_ip_literal) &&
        SSL_set_tlsext_host_name(session, peer->server_name) != 1) {
        return OV_NET_TLS_SERVER_NAME;
    }
    // Only the expected identity is set here. Whether a mismatch stops the handshake depends on
    // the verify mode the session inherited from its context.
    if (peer->verify) {
        X509_VERIFY_PARAM *param = SSL_get0_param(session);
        if (param == nullptr) {
            return OV_NET_TLS_PARAMETERS;
        }
        if (peer->no_partial_wildcards) {
            X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
        }
        // An address is matched against the certificate's IP entries and a name against its DNS
        // names, so each needs its own call. Length 0 makes OpenSSL measure the name itself.
        const int set = ip_literal ? X509_VERIFY_PARAM_set1_ip_asc(param, peer->server_name)
                                   : X509_VERIFY_PARAM_set1_host(param, peer->server_name, 0);
        if (set != 1) {
            return OV_NET_TLS_IDENTITY;
        }
    }
    // Unlike the other setters here, SSL_set_alpn_protos returns 0 for success.
    if (peer->alpn != nullptr && SSL_set_alpn_protos(session, peer->alpn, peer->alpn_length) != 0) {
        return OV_NET_TLS_ALPN;
    }
    return OV_NET_TLS_OK;
}
