// TLS contexts and sessions, shared by the OstraDB client, the URL exchange, the WebSocket
// client and the backend service. One options record says what a context needs (trust, client
// certificate, versions and the owner's switches), one record what a client session sends and
// checks (SNI, the peer's name or address, ALPN). Each step that fails is named, so that every
// owner keeps its own messages, codes and the order it reports them in; the OpenSSL error queue
// still holds the library's reason for the owner to read.
//
// Every OpenSSL function called here is one the command line loads on first use
// (cli/lazy_openssl.def): a program that never starts TLS never loads OpenSSL.
#pragma once

#include <cstdint>

#include "runtime/platform/socket.h"

struct ssl_ctx_st;
struct ssl_st;

// The TLS settings of a client connection as its owner's configuration spells them:
// zarno_database_spec, zarno_ostradb_client_config and zarno_websocket_spec all hold this
// record as `tls_client`. Texts are borrowed; a NULL or empty text is unset.
struct ov_net_tls_client_settings {
    uint8_t verify_tls;              // 1: check the server's certificate chain and name
    const char *ca_file;             // trusted certificates; unset: the system's
    const char *tls_server_name;     // SNI and the name checked; unset: the connection's host
    const char *client_certificate;  // PEM chain offered to the server, with client_key
    const char *client_key;          // the chain's PEM key
};

enum ov_net_tls_step {
    OV_NET_TLS_OK,
    OV_NET_TLS_CONTEXT,      // the context could not be created
    OV_NET_TLS_VERSION,      // the oldest version could not be set
    OV_NET_TLS_TRUST,        // the trust store (ca_file or the system's) could not be loaded
    OV_NET_TLS_CERTIFICATE,  // the certificate chain or its key could not be loaded or matched
    OV_NET_TLS_SESSION,      // the session could not be created
    OV_NET_TLS_ATTACH,       // the session could not take the socket
    OV_NET_TLS_SERVER_NAME,  // SNI could not be set
    OV_NET_TLS_PARAMETERS,   // the verification parameters could not be reached
    OV_NET_TLS_IDENTITY,     // the name or address to check could not be set
    OV_NET_TLS_ALPN,         // the offered application protocols could not be set
};

struct ov_net_tls_options {
    bool server;               // a server's context (the backend); otherwise a client's
    bool verify_peer;          // a client checks the peer's chain against the trust store
    const char *ca_file;       // the trust store: NULL or "" for the system's default
    const char *certificate;   // PEM chain offered to the peer, with its unencrypted key;
    const char *key;           //   NULL or "" offers none
    bool refuse_key_password;  // a key that asks for a password fails instead of prompting
    bool no_compression;
    bool no_renegotiation;
    bool strict_end_of_stream;  // a peer that closes without close_notify is an error
    bool partial_writes;        // SSL_write may send part, and retry with a moved buffer
};

// A context for TLS 1.2 or newer as options say; OV_NET_TLS_OK with *out, or the failed step
// with *out NULL and nothing left to free.
[[nodiscard]] ov_net_tls_step ov_net_tls_context(const ov_net_tls_options *options,
                                                 ssl_ctx_st **out);

// Loads a PEM certificate chain and its unencrypted PEM key into the context and checks that
// they match; false with OpenSSL's reason queued. ov_net_tls_context does this for
// options->certificate; an owner that checks more first calls it itself.
[[nodiscard]] bool ov_net_tls_use_certificate(ssl_ctx_st *context, const char *certificate,
                                              const char *key);

struct ov_net_tls_peer {
    const char *server_name;     // sent as SNI and checked against the certificate
    bool sni_for_ip_literal;     // an IP address is sent as SNI too (else only names are)
    bool verify;                 // check the certificate's name or IP address
    bool no_partial_wildcards;   // "w*.example.com" does not match
    const unsigned char *alpn;   // wire-format protocol list; NULL offers none
    unsigned alpn_length;
};

// A client session on the connected socket, ready for SSL_connect; OV_NET_TLS_OK with *out, or
// the failed step with *out holding what was created (the caller frees it with SSL_free). The
// handshake runs over the stream (net/net_stream.h).
[[nodiscard]] ov_net_tls_step ov_net_tls_client_session(ssl_ctx_st *context, ov_socket socket,
                                                        const ov_net_tls_peer *peer,
                                                        ssl_st **out);

// The server name is an IPv4 or IPv6 literal.
bool ov_net_is_ip_literal(const char *name);
