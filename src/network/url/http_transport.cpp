// One HTTP/1.1 exchange: the request head, a new TCP connection, TLS over it for https, the
// head and body sent, the response read, and the connection torn down again. Connections are
// never reused; every head says "Connection: close".
//
// The request head, byte for byte (names in the header list compared ASCII
// case-insensitively with the defaults they suppress):
//
//   METHOD SP target SP "HTTP/1.1"            CR LF
//   "Host: " authority                         CR LF
//   "User-Agent: " user agent                  CR LF   unless the list has User-Agent
//   "Accept: */*"                              CR LF   unless the list has Accept
//   "Accept-Encoding: identity"                CR LF   unless the list has Accept-Encoding
//   "Content-Type: " content type              CR LF   with a body, unless the list has one
//   each listed field: name ": " value         CR LF
//   "Content-Length: " body length             CR LF   whenever the method carries a body
//   "Connection: close"                        CR LF CR LF
//
// The whole head is at most 131072 bytes. It holds Authorization and Cookie values, so it is
// wiped before it is freed.
//
// TLS is a client of TLS 1.2 or newer that verifies the peer against CAFile or the default
// trust store, checks the host name (no partial wildcards) or the IP address, sends the name
// as SNI unless it is an IP literal, and offers ALPN "http/1.1" only.
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "net/net_connect.h"
#include "net/net_stream.h"
#include "net/net_tls.h"
#include "network/url/http_internal.h"
#include "network/url/url_internal.h"
#include "network/url/url_request_internal.h"
#include "runtime/platform/platform.h"

namespace {

// Process-wide resolver hooks, null until zur_set_resolver is called and read for each new
// connection. They are atomic because requests on other threads may load them while they are being
// set.
std::atomic<zur_resolver_fn> g_resolve{nullptr};
std::atomic<zur_resolver_free_fn> g_resolve_free{nullptr};

// ALPN lists carry a length byte before each name and no terminator: 8, then the eight characters
// of "http/1.1". The array size of 9 is therefore the exact length to hand over.
constexpr unsigned char kAlpn[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};

// Common report for failed TLS setup steps, ZUR3002. It reads the OpenSSL queue, so it has to run
// before anything clears it. It returns false so that callers can return its result directly.
bool tls_setup_error(zarno_url_error *error, const char *description, const char *host,
                     uint16_t port) {
    char detail[256];
    zur_openssl_detail(detail, sizeof detail);
    zur_error_set(error, ZARNO_URL_TLS_ERROR, zur_native_code(ERR_peek_last_error()), "ZUR3002",
                  "%s for HTTPS host '%s' on port %u: %s",
                  description != nullptr ? description : "TLS setup failed",
                  host != nullptr ? host : "", static_cast<unsigned>(port), detail);
    return false;
}

// The lookup signals a missing name with an index that is not below header_count, which is why the
// result is compared and not tested for zero: index 0 is a hit on the first header.
bool listed(const zarno_url_prepared_request *request, const char *name) {
    return zur_prepared_header_index(request, name) < request->header_count;
}

bool append_field(ov_text_buffer *head, const char *name, const char *value) {
    return zur_buffer_append(head, name) && zur_buffer_append(head, ": ") &&
           zur_buffer_append(head, value) && zur_buffer_append(head, "\r\n");
}

// Builds the head by carrying one `ok` flag through the steps. After a failed append the later
// ones are skipped and a single out-of-memory error is set at the end. The buffer stays with the
// caller in each case, who wipes and frees it.
bool build_head(const zarno_url_prepared_request *request, ov_text_buffer *head,
                zarno_url_error *error) {
    const zarno_url_parts &url = request->url;
    bool ok = zur_buffer_append(head, request->method) && zur_buffer_append_char(head, ' ') &&
              zur_buffer_append(head, url.target) && zur_buffer_append(head, " HTTP/1.1\r\n") &&
              append_field(head, "Host", url.authority);
    if (!listed(request, "User-Agent")) {
        ok = ok && append_field(head, "User-Agent", request->user_agent);
    }
    if (!listed(request, "Accept")) {
        ok = ok && append_field(head, "Accept", "*/*");
    }
    if (!listed(request, "Accept-Encoding")) {
        ok = ok && append_field(head, "Accept-Encoding", "identity");
    }
    // A null or empty content type adds no line at all, instead of a field without a value.
    if (request->has_body && request->content_type != nullptr && request->content_type[0] != '\0' &&
        !listed(request, "Content-Type")) {
        ok = ok && append_field(head, "Content-Type", request->content_type);
    }
    for (uint64_t i = 0; ok && i < request->header_count; ++i) {
        ok = append_field(head, request->headers[i].name, request->headers[i].value);
    }
    if (request->has_body) {
        // The largest 64-bit length has 20 digits, so 24 bytes hold it with its NUL. A body of
        // length 0 still sends "Content-Length: 0".
        char length[24];
        std::snprintf(length, sizeof length, "%" PRIu64, request->body_length);
        ok = ok && append_field(head, "Content-Length", length);
    }
    ok = ok && zur_buffer_append(head, "Connection: close\r\n\r\n");
    if (!ok) {
        return zur_fail(error, ZARNO_URL_OUT_OF_MEMORY, "ZUR1900",
                        "cannot allocate HTTP request headers");
    }
    // The limit is checked on the finished head, after the listed fields have gone in. A head of
    // exactly ZUR_MAX_REQUEST_HEAD bytes passes.
    if (head->length > ZUR_MAX_REQUEST_HEAD) {
        return zur_fail(error, ZARNO_URL_LIMIT_EXCEEDED, "ZUR1007",
                        "HTTP request line and headers exceed the configured limit");
    }
    return true;
}

// Prepares the socket runtime, resolves the host and connects to one of its addresses. The socket
// is left in `transport` whether or not the call succeeds, and teardown closes it.
// `connect_deadline` is an absolute time on the zur_now_ms clock.
bool open_connection(const zarno_url_prepared_request *request, uint64_t connect_deadline,
                     zur_transport *transport, zarno_url_error *error) {
    const zarno_url_parts &url = request->url;
    char message[256] = "";
    if (!ov_socket_runtime_initialize(message, sizeof message)) {
        zur_error_set(error, ZARNO_URL_CONNECT_ERROR, ov_socket_last_error(), "ZUR2002",
                      "socket runtime initialization failed: %s",
                      message[0] != '\0' ? message : "unknown error");
        return false;
    }
    ov_net_addresses addresses{};
    const int resolved =
        ov_net_resolve(url.host, url.port, g_resolve.load(std::memory_order_acquire),
                       g_resolve_free.load(std::memory_order_acquire), &addresses);
    // Each path after the resolve call has to run this once, including the one where resolving
    // failed.
    auto free_list = [&] { ov_net_addresses_free(&addresses); };
    if (resolved != 0) {
        char text[256];
        ov_socket_address_error_text(resolved, text, sizeof text);
        zur_error_set(error, ZARNO_URL_DNS_ERROR, resolved, "ZUR2001",
                      "cannot resolve URL host '%s': %s", url.host, text);
        free_list();
        return false;
    }
    // The resolver is given no deadline, so its time can only be charged afterwards. With a
    // connect timeout of 5000 ms and a lookup that took 6000, the request ends here without a
    // connection attempt.
    if (zur_now_ms() >= connect_deadline) {
        zur_error_set(error, ZARNO_URL_TIMEOUT, 0, "ZUR2005",
                      "connection phase for URL host '%s' timed out after %u ms", url.host,
                      request->connect_timeout_ms);
        free_list();
        return false;
    }
    ov_net_connect_options options{};
    // This deadline is in milliseconds, unlike the waits for TLS and for sending, which take
    // nanoseconds.
    options.deadline_ms = connect_deadline;
    ov_net_connect_result connected{};
    const ov_net_connect_status end = ov_net_connect_addresses(&addresses, &options, &connected);
    free_list();
    const int last_error = connected.error;
    // Stored before the status is examined, so the failure returns below need no cleanup of their
    // own.
    transport->stream.socket = connected.socket;
    if (end == OV_NET_TIMED_OUT) {
        zur_error_set(error, ZARNO_URL_TIMEOUT, last_error, "ZUR2005",
                      "connection to URL host '%s' timed out after %u ms", url.host,
                      request->connect_timeout_ms);
        return false;
    }
    if (end != OV_NET_CONNECTED) {
        char text[256];
        ov_socket_error_text(last_error, text, sizeof text);
        zur_error_set(error, ZARNO_URL_CONNECT_ERROR, last_error, "ZUR2002",
                      "cannot connect to URL host '%s' on port %u: %s", url.host,
                      static_cast<unsigned>(url.port), text);
        return false;
    }
    return true;
}

// A wait of a TLS operation that ran out (OV_NET_IO_TIMED_OUT) or failed, reported with the
// operation's codes: the handshake's ("ZUR3004", "ZUR3003") or the request write's ("ZUR2007",
// "ZUR3007").
bool tls_wait_failed(ov_net_io end, int wait_error, const char *timeout_code,
                     const char *failure_code, const char *description, zarno_url_error *error) {
    // A timeout has no system error behind it and reports native code 0, while a failed wait
    // passes its socket error on.
    if (end == OV_NET_IO_TIMED_OUT) {
        zur_error_set(error, ZARNO_URL_TIMEOUT, 0, timeout_code, "%s timed out", description);
        return false;
    }
    char text[256];
    ov_socket_error_text(wait_error, text, sizeof text);
    zur_error_set(error, ZARNO_URL_TLS_ERROR, wait_error, failure_code,
                  "%s failed while waiting for the socket: %s", description, text);
    return false;
}

// `result` is an X509 verification code, not an entry of the OpenSSL error queue, so its text
// comes from X509_verify_cert_error_string. start_tls calls this both for a failed handshake and
// for a completed one.
bool certificate_failure(zarno_url_error *error, const char *server_name, long result) {
    zur_error_set(error, ZARNO_URL_TLS_ERROR, zur_native_code(static_cast<unsigned long>(result)),
                  "ZUR3005", "HTTPS TLS certificate verification failed for '%s': %s", server_name,
                  X509_verify_cert_error_string(result));
    return false;
}

// Goes from context to session, handshake, certificate result and ALPN choice, and marks the
// transport as TLS only at the end. Context and session are stored in `transport` as soon as they
// exist, so a failing step just returns and teardown releases them.
bool start_tls(const zarno_url_prepared_request *request, uint64_t connect_deadline,
               zur_transport *transport, zarno_url_error *error) {
    const char *host = request->url.host;
    const uint16_t port = request->url.port;
    const bool verify = request->verify_tls != 0;
    ov_net_tls_options options{};
    options.verify_peer = verify;
    options.ca_file = request->ca_file;
    options.no_compression = true;
    options.strict_end_of_stream = true;
    options.partial_writes = true;
    switch (ov_net_tls_context(&options, &transport->tls_context)) {
    case OV_NET_TLS_OK:
        break;
    case OV_NET_TLS_CONTEXT:
        return tls_setup_error(error, "cannot create a TLS client context", host, port);
    case OV_NET_TLS_VERSION:
        return tls_setup_error(error, "cannot require TLS 1.2 or newer", host, port);
    // Other results are reported as a trust store that could not be loaded. A null or empty
    // `ca_file` means the default store and is shown as "system default".
    default: {
        const char *ca_file = request->ca_file != nullptr ? request->ca_file : "";
        char detail[256];
        zur_openssl_detail(detail, sizeof detail);
        zur_error_set(error, ZARNO_URL_TLS_ERROR, zur_native_code(ERR_peek_last_error()),
                      "ZUR3001", "cannot load HTTPS trust store '%s': %s",
                      ca_file[0] != '\0' ? ca_file : "system default", detail);
        return false;
    }
    }
    // A non-empty `tls_server_name` replaces the host for SNI and for the identity check, while
    // the connection itself was made to the URL host. A certificate error therefore names
    // `server_name`, and the setup errors name `host`.
    const char *server_name =
        request->tls_server_name != nullptr && request->tls_server_name[0] != '\0'
            ? request->tls_server_name
            : host;
    ov_net_tls_peer peer{};
    peer.server_name = server_name;
    peer.verify = verify;
    peer.no_partial_wildcards = true;
    peer.alpn = kAlpn;
    peer.alpn_length = sizeof kAlpn;
    switch (ov_net_tls_client_session(transport->tls_context, transport->stream.socket, &peer,
                                      &transport->stream.tls)) {
    case OV_NET_TLS_OK:
        break;
    case OV_NET_TLS_SESSION:
        return tls_setup_error(error, "cannot create a TLS connection", host, port);
    case OV_NET_TLS_ATTACH:
        return tls_setup_error(error, "cannot attach TLS to the connected socket", host, port);
    case OV_NET_TLS_SERVER_NAME:
        return tls_setup_error(error, "cannot configure TLS Server Name Indication", host, port);
    case OV_NET_TLS_PARAMETERS:
        return zur_fail(error, ZARNO_URL_TLS_ERROR, "ZUR3002",
                        "cannot access TLS certificate-verification parameters");
    case OV_NET_TLS_IDENTITY:
        return tls_setup_error(error, "cannot configure TLS server-identity verification", host,
                               port);
    default:
        return tls_setup_error(error, "cannot configure HTTP/1.1 TLS ALPN", host, port);
    }
    SSL *ssl = transport->stream.tls;
    int detail = 0;
    // The handshake shares the deadline of resolving and connecting, so time spent there is
    // missing here. If those steps used 3000 of 5000 ms, 2000 remain for TLS.
    const ov_net_wait wait{connect_deadline * 1000000u, 0, false, false};
    const ov_net_io shaken = ov_net_stream_handshake(&transport->stream, true, wait, &detail);
    switch (shaken) {
    case OV_NET_IO_DONE:
        break;
    case OV_NET_IO_TIMED_OUT:
    case OV_NET_IO_WAIT_FAILED:
        return tls_wait_failed(shaken, detail, "ZUR3004", "ZUR3003", "HTTPS TLS handshake",
                               error);
    default: {
        // Fetched before anything else in this branch, because later calls may overwrite the last
        // socket error.
        const int socket_error = ov_socket_last_error();
        transport->tls_failed = 1;
        // A rejected certificate also makes the handshake fail. Asking for the verification result
        // first gives the precise ZUR3005 in place of a general handshake error.
        if (verify && SSL_get_verify_result(ssl) != X509_V_OK) {
            return certificate_failure(error, server_name, SSL_get_verify_result(ssl));
        }
        // With SSL_ERROR_SYSCALL and an empty queue OpenSSL has nothing to say about the cause, so
        // the socket error is the only useful detail left.
        if (detail == SSL_ERROR_SYSCALL && ERR_peek_last_error() == 0 && socket_error != 0) {
            zur_error_set(error, ZARNO_URL_TLS_ERROR, socket_error, "ZUR3003",
                          "HTTPS TLS handshake failed for '%s': socket error %d", host,
                          socket_error);
            return false;
        }
        char text[256];
        zur_openssl_detail(text, sizeof text);
        zur_error_set(error, ZARNO_URL_TLS_ERROR, zur_native_code(ERR_peek_last_error()), "ZUR3003",
                      "HTTPS TLS handshake failed for '%s' on port %u: %s", host,
                      static_cast<unsigned>(port), text);
        return false;
    }
    }
    // A completed handshake is not enough while verification is on: the stored result must also be
    // X509_V_OK before request bytes may be sent.
    if (verify && SSL_get_verify_result(ssl) != X509_V_OK) {
        return certificate_failure(error, server_name, SSL_get_verify_result(ssl));
    }
    const unsigned char *selected = nullptr;
    unsigned int selected_length = 0;
    SSL_get0_alpn_selected(ssl, &selected, &selected_length);
    // Length 0 means that the peer chose no protocol, which is accepted and treated as HTTP/1.1. A
    // choice of "h2" has length 2 and is refused. The length is compared first because the name
    // has no terminator and memcmp would read past a shorter one.
    if (selected_length != 0 &&
        (selected_length != 8 || std::memcmp(selected, "http/1.1", 8) != 0)) {
        return zur_fail(error, ZARNO_URL_TLS_ERROR, "ZUR3003",
                        "HTTPS peer selected an unsupported TLS application protocol");
    }
    // Set only now, so a failure further up leaves it 0 and teardown does not treat the session as
    // established. Sending and reading also choose their TLS error codes by this flag.
    transport->tls_active = 1;
    return true;
}

// The flag given to the close is true only for a session that was fully set up and has not failed
// since. Clearing the OpenSSL queue, which belongs to the thread, keeps leftovers of this exchange
// out of the next one's error messages.
void teardown(zur_transport *transport) {
    ov_net_stream_close(&transport->stream, transport->tls_active && !transport->tls_failed);
    if (transport->tls_context != nullptr) {
        SSL_CTX_free(transport->tls_context);
        transport->tls_context = nullptr;
    }
    ERR_clear_error();
}

// Used both when the deadline had passed before an attempt and when it ran out during the wait on
// a plain socket, so the two give the same error.
bool send_timeout(zarno_url_error *error) {
    return zur_fail(error, ZARNO_URL_TIMEOUT, "ZUR2007",
                    "URL request total timeout expired while sending data");
}

}  // namespace

// The functions belong together: addresses obtained through `resolve` are given back through
// `release`. Passing null for both brings back the initial state.
void zur_set_resolver(zur_resolver_fn resolve, zur_resolver_free_fn release) {
    g_resolve_free.store(release, std::memory_order_release);
    g_resolve.store(resolve, std::memory_order_release);
}

// Returns true only when the stream reports the whole range as written. The transport is checked
// before the length, so an empty write on a closed connection still fails, while null `bytes` with
// length 0 is fine.
bool zur_http_send_all(zur_transport *transport, const char *bytes, size_t length,
                       uint64_t deadline, zarno_url_error *error) {
    if (transport == nullptr || !ov_socket_valid(transport->stream.socket) ||
        (bytes == nullptr && length > 0)) {
        return zur_fail(error, ZARNO_URL_INVALID_ARGUMENT, "ZUR1001",
                        "invalid HTTP transport write request");
    }
    if (length == 0) {
        return true;
    }
    // The deadline is looked at before every attempt; a plain socket is waited on before each
    // send, a TLS session only when it asks.
    const bool tls = transport->tls_active != 0;
    const ov_net_wait wait{deadline * 1000000u, 0, !tls, true};
    int detail = 0;
    const ov_net_io end = ov_net_stream_write(&transport->stream, bytes, length, wait, &detail);
    char text[256];
    switch (end) {
    case OV_NET_IO_DONE:
        return true;
    case OV_NET_IO_EXPIRED:
        return send_timeout(error);
    case OV_NET_IO_TIMED_OUT:
    case OV_NET_IO_WAIT_FAILED:
        // TLS waits have their own wording and failure code, but their timeout keeps ZUR2007, so a
        // caller recognises an expired total time in both modes.
        if (tls) {
            return tls_wait_failed(end, detail, "ZUR2007", "ZUR3007", "HTTPS request write",
                                   error);
        }
        if (end == OV_NET_IO_TIMED_OUT) {
            return send_timeout(error);
        }
        zur_error_set(error, ZARNO_URL_IO_ERROR, detail, "ZUR2003",
                      "cannot wait for the HTTP request socket: %s",
                      ov_socket_error_text(detail, text, sizeof text));
        return false;
    case OV_NET_IO_SOCKET_FAILED:
        if (tls) {
            // Marks the session as broken for teardown. A detail of 0 carries no socket error, so
            // the message says in words that the peer closed the connection.
            transport->tls_failed = 1;
            zur_error_set(error, ZARNO_URL_TLS_ERROR, detail, "ZUR3007",
                          "cannot send the HTTPS request: %s",
                          detail != 0 ? ov_socket_error_text(detail, text, sizeof text)
                                      : "peer closed the TLS connection");
            return false;
        }
        zur_error_set(error, ZARNO_URL_IO_ERROR, detail, "ZUR2003",
                      "cannot send the HTTP request: %s",
                      ov_socket_error_text(detail, text, sizeof text));
        return false;
    default:
        // What remains is reported from the OpenSSL queue. The text is copied before the native
        // code is read, and both describe the same entry since neither call removes it.
        transport->tls_failed = 1;
        zur_openssl_detail(text, sizeof text);
        zur_error_set(error, ZARNO_URL_TLS_ERROR, zur_native_code(ERR_peek_last_error()),
                      "ZUR3007", "cannot send the HTTPS request: %s", text);
        return false;
    }
}

// Runs the exchange from head to response and releases the connection and the head on success and
// failure alike. `total_deadline` is an absolute time that bounds sending and reading. The
// response stays with the caller, even when it was only partly filled.
bool zur_http_perform(const zarno_url_prepared_request *request, uint64_t total_deadline,
                      zur_http_response *response, zarno_url_error *error) {
    if (request == nullptr || request->method[0] == '\0') {
        return zur_fail(error, ZARNO_URL_INVALID_ARGUMENT, "ZUR1001",
                        "invalid HTTP request builder arguments");
    }
    ov_text_buffer head{};
    // A socket of -1 stands for no connection yet. teardown runs on this value too when the head
    // could not be built or no connection was made.
    zur_transport transport{{-1, nullptr}, nullptr, 0, 0};
    bool ok = build_head(request, &head, error);
    if (ok) {
        const uint64_t now = zur_now_ms();
        const uint64_t by_connect = now + request->connect_timeout_ms;
        // The earlier of the two limits wins. At time 1000 with a connect timeout of 5000 and a
        // total deadline of 4000, connecting must be done by 4000, not 6000.
        const uint64_t connect_deadline = by_connect < total_deadline ? by_connect : total_deadline;
        // The order matters: for https the head, which may hold credentials, is sent only after
        // start_tls has accepted the peer. A plain URL skips that step, and the first failure
        // stops the chain.
        ok = open_connection(request, connect_deadline, &transport, error) &&
             (!request->url.secure || start_tls(request, connect_deadline, &transport, error)) &&
             zur_http_send_all(&transport, head.data, head.length, total_deadline, error);
        // The body goes out from the request's own memory in a second write and is not copied into
        // the head buffer. An empty body needs no write.
        if (ok && request->has_body && request->body_length > 0) {
            ok =
                zur_http_send_all(&transport, request->body,
                                  static_cast<size_t>(request->body_length), total_deadline, error);
        }
    }
    if (ok) {
        zur_reader reader{};
        reader.transport = &transport;
        reader.total_deadline = total_deadline;
        reader.idle_limit_ms = request->read_timeout_ms;
        // The idle period begins after the request has been sent, so a slow upload does not eat
        // into the time allowed for the first response bytes.
        reader.idle_deadline = zur_now_ms() + request->read_timeout_ms;
        ok = zur_http_read_response(&reader, response, request->max_response_bytes,
                                    std::strcmp(request->method, "HEAD") == 0, error);
    }
    teardown(&transport);
    if (head.data != nullptr) {
        // A plain memset right before a free may be removed by the compiler, and OPENSSL_cleanse
        // is not. It covers the capacity rather than the length, so bytes behind the recorded end
        // are wiped as well.
        OPENSSL_cleanse(head.data, head.capacity);
    }
    ov_text_buffer_free(&head);
    return ok;
}
