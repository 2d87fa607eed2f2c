// The OstraDB client: connecting, TLS, login, database selection and the exchange of frames.
// Invariants: the stream's TLS session is non-NULL only while its socket is valid; a transport
// failure closes everything, so the next exchanging call starts from a fresh connection; the
// password copy, the login request and every frame buffer are wiped before they are freed.
#include "database/ostradb/ostradb_client.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "net/net_connect.h"
#include "net/net_stream.h"
#include "net/net_tls.h"
#include "runtime/json.h"
#include "runtime/platform/platform.h"
#include "runtime/platform/socket.h"
#include "runtime/platform/text_copy.h"

// Allocated with calloc and freed with free, so members must not need a constructor or destructor.
// Once zarno_ostradb_client_create succeeds, the strings are owned copies and not NULL; an empty
// one means that the setting was left out.
struct zarno_ostradb_client {
    char *host;
    char *endpoint;  // the caller's spelling
    char *database;  // the current database
    char *username;
    char *password;
    char *ca_file;
    char *tls_server_name;
    char *client_certificate;
    char *client_key;
    uint16_t port;
    uint8_t tls_enabled;
    uint8_t verify_tls;
    // Bounds one connection attempt, whereas query_timeout_ms bounds a single wait for the socket
    // afterwards.
    uint32_t connect_timeout_ms;
    uint32_t query_timeout_ms;
    // Applies in both directions: to the request before it is sent and to the length the server
    // announces for its reply.
    uint32_t max_message_bytes;
    ov_net_stream stream;  // non-blocking socket, -1 when closed; TLS over it when configured
    SSL_CTX *context;
    // Counts the exchanges that brought back a JSON object, including refusals by the server as
    // well as the client's own login and USE requests.
    uint64_t request_count;
    double last_elapsed_ms;
};

namespace {

// Inclusive bounds for a configured max_message_bytes. The default of 8388608 lies between them.
constexpr uint32_t kMinMessage = 1024;
constexpr uint32_t kMaxMessage = 268435456;

void set(zarno_database_error *error, uint32_t status, int32_t native, const char *code,
         const char *format, ...) __attribute__((format(printf, 5, 6)));

// Formats into a local buffer first, so a message longer than 1023 bytes is cut off. The result is
// passed on through "%s", so a percent sign in a server's or system's text is not taken for a
// conversion.
void set(zarno_database_error *error, uint32_t status, int32_t native, const char *code,
         const char *format, ...) {
    char message[1024];
    va_list args;
    va_start(args, format);
    std::vsnprintf(message, sizeof(message), format, args);
    va_end(args);
    zarno_database_error_set_internal(error, status, native, code, "%s", message);
}

const char *text_or_empty(const char *text) {
    return text != nullptr ? text : "";
}

// OPENSSL_cleanse is used because a compiler may drop a plain memset on memory that is about to be
// freed.
void wipe(void *bytes, size_t length) {
    if (bytes != nullptr) {
        OPENSSL_cleanse(bytes, length);
    }
}

// The length is taken from the terminator, so this suits NUL-terminated text and nothing that
// could hold a NUL in the middle.
void free_wiped(char *text) {
    if (text != nullptr) {
        wipe(text, std::strlen(text));
        std::free(text);
    }
}

// A setting left out or empty takes its default.
const char *setting_or(const char *text, const char *fallback) {
    return text != nullptr && text[0] != '\0' ? text : fallback;
}

// Records the newest OpenSSL error without removing it: "<message>: <OpenSSL text>".
void openssl_error(zarno_database_error *error, const char *code, const char *format, ...)
    __attribute__((format(printf, 3, 4)));

void openssl_error(zarno_database_error *error, const char *code, const char *format, ...) {
    char message[512] = "TLS error";
    if (format != nullptr) {
        va_list args;
        va_start(args, format);
        std::vsnprintf(message, sizeof(message), format, args);
        va_end(args);
    }
    // With an empty queue the native code is 0 and the detail stays "OpenSSL error". Otherwise the
    // mask drops the top bit so that the code fits a non-negative int32_t.
    const unsigned long queued = ERR_peek_last_error();
    char detail[256] = "OpenSSL error";
    if (queued != 0) {
        ERR_error_string_n(queued, detail, sizeof(detail));
    }
    // The status is PROVIDER_ERROR here; send_all and receive_all change it to IO_ERROR
    // afterwards, since for them the failure is one of transport.
    zarno_database_error_set_internal(error, ZARNO_DATABASE_PROVIDER_ERROR,
                                      static_cast<int32_t>(queued & INT32_MAX), code, "%s: %s",
                                      message, detail);
}

// Can be called in any state, also twice or after a half-finished start_tls: the context pointer
// is cleared once it has been freed. The settings stay, so zarno_ostradb_client_open can connect
// again.
void close_connection(zarno_ostradb_client *client) {
    ov_net_stream_close(&client->stream, true);
    if (client->context != nullptr) {
        SSL_CTX_free(client->context);
        client->context = nullptr;
    }
}

// ---------------------------------------------------------------------------
// JSON strings of the requests the client writes itself. Each request is sized up front from
// ov_json_quoted_bound, so that a secret is never left behind in a block that a growing buffer
// abandoned, and wiped before it is freed.

size_t escaped_bound(const char *text) {
    return ov_json_quoted_bound(std::strlen(text));
}

// Returns the position just after the closing quote, so pieces can be chained. The caller must
// have reserved escaped_bound bytes for the text.
char *append_json_string(char *out, const char *text) {
    return ov_json_quote_into(out, text, std::strlen(text));
}

// ---------------------------------------------------------------------------
// Transport.

// Every wait, of the socket or of the TLS layer, takes at most query_timeout_ms: the time-out
// the socket itself once had for each call.
ov_net_wait each_wait(const zarno_ostradb_client *client) {
    // The limit holds for one wait, not for a whole exchange. With 30000 ms, a reply arriving in
    // three parts 20 seconds apart is still received, although it takes longer than 30 seconds in
    // all.
    return ov_net_wait{OV_NET_NO_DEADLINE, client->query_timeout_ms, false, false};
}

// A plain socket's failure, as a blocking socket with time-outs reports it: a wait that ran
// out is the EAGAIN of its time-out.
void socket_failure(zarno_database_error *error, ov_net_io end, int detail, const char *format) {
    // The format must contain exactly one %s, which receives the system's text for the error.
    const int e = end == OV_NET_IO_TIMED_OUT ? EAGAIN : detail;
    char why[256];
    set(error, ZARNO_DATABASE_IO_ERROR, e, "ZDB4204", format,
        ov_socket_error_text(e, why, sizeof(why)));
}

// A TLS wait that ran out or failed ("TLS read" or "TLS write"); false for other outcomes.
bool tls_wait_failure(zarno_database_error *error, ov_net_io end, int detail, const char *what) {
    // A false result tells send_all and receive_all that the cause lies in the TLS layer, so they
    // take the message from OpenSSL's queue instead.
    if (end == OV_NET_IO_TIMED_OUT) {
        set(error, ZARNO_DATABASE_IO_ERROR, 0, "ZDB4204", "OstraDB %s timed out", what);
        return true;
    }
    if (end == OV_NET_IO_WAIT_FAILED) {
        char why[256];
        set(error, ZARNO_DATABASE_IO_ERROR, detail, "ZDB4204", "OstraDB %s failed: %s", what,
            ov_socket_error_text(detail, why, sizeof(why)));
        return true;
    }
    return false;
}

bool send_all(zarno_ostradb_client *client, const unsigned char *bytes, size_t length,
              zarno_database_error *error) {
    int detail = 0;
    const ov_net_io end = ov_net_stream_write(&client->stream, bytes, length, each_wait(client),
                                              &detail);
    // Anything but OV_NET_IO_DONE is final: part of the frame may already have been sent, so
    // raw_request closes the connection instead of trying again.
    if (end == OV_NET_IO_DONE) {
        return true;
    }
    if (client->stream.tls == nullptr) {
        socket_failure(error, end, detail, "OstraDB socket send failed: %s");
    } else if (!tls_wait_failure(error, end, detail, "TLS write")) {
        openssl_error(error, "ZDB4204", "OstraDB TLS send failed");
        error->status = ZARNO_DATABASE_IO_ERROR;
    }
    return false;
}

bool receive_all(zarno_ostradb_client *client, unsigned char *bytes, size_t length,
                 zarno_database_error *error) {
    // A read may deliver fewer bytes than asked for, so the position moves on until the exact
    // length has arrived. For 10 bytes, a read of 4 leaves 6 for the next round.
    while (length > 0) {
        size_t got = 0;
        int detail = 0;
        const ov_net_io end =
            ov_net_stream_read(&client->stream, bytes, length, each_wait(client), &got, &detail);
        if (end == OV_NET_IO_DONE) {
            bytes += got;
            length -= got;
            continue;
        }
        if (client->stream.tls == nullptr) {
            // The peer closing before the full length has arrived is an error even between two
            // reads, because the caller needs the whole header or body.
            if (end == OV_NET_IO_END) {
                set(error, ZARNO_DATABASE_IO_ERROR, 0, "ZDB4204",
                    "OstraDB socket receive failed: %s", "connection closed");
            } else {
                socket_failure(error, end, detail, "OstraDB socket receive failed: %s");
            }
        } else if (end == OV_NET_IO_END) {
            set(error, ZARNO_DATABASE_IO_ERROR, ECONNRESET, "ZDB4204",
                "OstraDB TLS connection closed while receiving a response");
        } else if (!tls_wait_failure(error, end, detail, "TLS read")) {
            openssl_error(error, "ZDB4204", "OstraDB TLS receive failed");
            error->status = ZARNO_DATABASE_IO_ERROR;
        }
        return false;
    }
    return true;
}

// The key value is temporary, but the result is borrowed from the map and ends with it. NULL means
// that the key is absent.
const ov_value *member(const ov_value *map, const char *key) {
    ov_value name = ov_value_string(key);
    const ov_value *found = ov_map_item(map, &name);
    ov_value_release(&name);
    return found;
}

int32_t clamp32(int64_t value) {
    return value > INT32_MAX   ? INT32_MAX
           : value < INT32_MIN ? INT32_MIN
                               : static_cast<int32_t>(value);
}

// The server's verdict on a decoded response object.
bool response_ok(const ov_value *response, zarno_database_error *error) {
    // Only an explicit false or integer 0 counts as a refusal. A response without "ok", or with
    // one of another kind, is taken as success.
    const ov_value *ok = member(response, "ok");
    const bool failed =
        ok != nullptr && ((ok->kind == OV_VALUE_LOGICAL && (ok->as.logical & 0xff) == 0) ||
                          (ok->kind == OV_VALUE_INTEGER && ok->as.integer == 0));
    if (!failed) {
        return true;
    }
    // A code from the server replaces the default only if it is a STRING beginning with "ZDB", and
    // it is cut to 15 characters to fit the array.
    char code[16] = "ZDB4206";
    const ov_value *code_value = member(response, "code");
    if (code_value != nullptr && code_value->kind == OV_VALUE_STRING &&
        std::strncmp(ov_value_string_data(code_value), "ZDB", 3) == 0) {
        std::snprintf(code, sizeof(code), "%s", ov_value_string_data(code_value));
    }
    int32_t native = 0;
    // Keys are tried in order and one with the wrong kind is passed over. If "native_code" is a
    // string and "errno" is 5, the native code becomes 5.
    for (const char *key : {"native_code", "error_code", "errno"}) {
        const ov_value *v = member(response, key);
        if (v != nullptr && v->kind == OV_VALUE_INTEGER) {
            native = clamp32(v->as.integer);
            break;
        }
    }
    const char *text = "OstraDB request failed";
    for (const char *key : {"error", "message"}) {
        const ov_value *v = member(response, key);
        if (v != nullptr && v->kind == OV_VALUE_STRING) {
            // Points into the response, so the error must be set before the caller releases that
            // value.
            text = ov_value_string_data(v);
            break;
        }
    }
    zarno_database_error_set_internal(error, ZARNO_DATABASE_SQL_ERROR, native, code,
                                      "OstraDB error: %s", text);
    return false;
}

// One request and its response; the request text is not touched.
bool raw_request(zarno_ostradb_client *client, const char *text, size_t length, ov_value *result,
                 zarno_database_error *error) {
    *result = ov_value_null();
    // Tested before anything is sent, so a refused request leaves an open connection usable.
    if (length < 1 || length > client->max_message_bytes) {
        set(error, ZARNO_DATABASE_CONFIGURATION_ERROR, 0, "ZDB4205",
            "OstraDB request size %zu exceeds configured maximum %u", length,
            client->max_message_bytes);
        return false;
    }
    const uint64_t start = ov_platform_monotonic_time_ns();
    // The frame starts with the length in four bytes, highest first: a request of 300 bytes is
    // announced as 0, 0, 1, 44.
    const unsigned char header[4] = {
        static_cast<unsigned char>(length >> 24), static_cast<unsigned char>(length >> 16),
        static_cast<unsigned char>(length >> 8), static_cast<unsigned char>(length)};
    unsigned char reply[4];
    if (!send_all(client, header, sizeof(header), error) ||
        !send_all(client, reinterpret_cast<const unsigned char *>(text), length, error) ||
        !receive_all(client, reply, sizeof(reply), error)) {
        // After a partial frame the two sides no longer agree on where the next one begins, so the
        // connection is given up.
        close_connection(client);
        return false;
    }
    const uint32_t body_length = (uint32_t(reply[0]) << 24) | (uint32_t(reply[1]) << 16) |
                                 (uint32_t(reply[2]) << 8) | uint32_t(reply[3]);
    // The announced length is checked before it is used for an allocation. The body would remain
    // unread on the stream, so the connection cannot be used for another request and is closed.
    if (body_length == 0 || body_length > client->max_message_bytes) {
        set(error, ZARNO_DATABASE_PROVIDER_ERROR, 0, "ZDB4205",
            "OstraDB returned invalid response length %u", body_length);
        close_connection(client);
        return false;
    }
    // One byte more than the body, for the terminator the JSON decoder needs.
    auto *body = static_cast<char *>(std::malloc(size_t(body_length) + 1));
    if (body == nullptr) {
        set(error, ZARNO_DATABASE_OUT_OF_MEMORY, 0, "ZDB4009",
            "cannot allocate OstraDB response buffer");
        close_connection(client);
        return false;
    }
    if (!receive_all(client, reinterpret_cast<unsigned char *>(body), body_length, error)) {
        wipe(body, body_length);
        std::free(body);
        close_connection(client);
        return false;
    }
    body[body_length] = '\0';
    bool answered = false;
    // A failure from here on does not close the connection: the whole frame has been read, so the
    // next request starts at a frame boundary even if the server refused this one or sent invalid
    // JSON.
    const bool ok = zarno_ostradb_judge_response(body, body_length, result, &answered, error);
    wipe(body, body_length);
    std::free(body);
    // Only a decoded object updates the figures. The time runs from before the header is sent
    // until the reply has been judged, in nanoseconds divided by 1000000: 2500000 ns gives 2.5 ms.
    if (answered) {
        const uint64_t now = ov_platform_monotonic_time_ns();
        client->request_count += 1;
        client->last_elapsed_ms = now >= start ? double(now - start) / 1000000.0 : 0.0;
    }
    return ok;
}

// The frame of an already-encoded request, then the text wiped.
bool exchange_and_wipe(zarno_ostradb_client *client, char *request, size_t length, ov_value *result,
                       zarno_database_error *error) {
    // Takes over `request`: it is wiped and freed on success and failure alike, so the caller must
    // not touch it afterwards.
    const bool ok = raw_request(client, request, length, result, error);
    wipe(request, length);
    std::free(request);
    return ok;
}

// Goes straight to the exchange without opening the connection, since it runs inside
// zarno_ostradb_client_open once the socket exists. The server's response is dropped; its verdict
// is the return value.
bool login(zarno_ostradb_client *client, zarno_database_error *error) {
    static const char kHead[] = "{\"action\":\"login\",\"username\":";
    static const char kMiddle[] = ",\"password\":";
    // Each sizeof counts a terminator that is not copied, and 2 more bytes are added, so the
    // closing brace has room even if both quoted strings reach their bounds.
    const size_t capacity = sizeof(kHead) + sizeof(kMiddle) + escaped_bound(client->username) +
                            escaped_bound(client->password) + 2;
    auto *request = static_cast<char *>(std::malloc(capacity));
    if (request == nullptr) {
        set(error, ZARNO_DATABASE_OUT_OF_MEMORY, 0, "ZDB4009",
            "cannot allocate OstraDB login request");
        return false;
    }
    char *p = request;
    std::memcpy(p, kHead, sizeof(kHead) - 1);
    p = append_json_string(p + sizeof(kHead) - 1, client->username);
    std::memcpy(p, kMiddle, sizeof(kMiddle) - 1);
    p = append_json_string(p + sizeof(kMiddle) - 1, client->password);
    *p++ = '}';
    ov_value response = ov_value_null();
    // The length comes from the write position; the request is not NUL-terminated and must not be
    // handled as a C string.
    const bool ok =
        exchange_and_wipe(client, request, static_cast<size_t>(p - request), &response, error);
    ov_value_release(&response);
    return ok;
}

// Accepts ASCII letters, digits and underscores, with no digit in front. The empty string fails on
// its first character, the NUL. The name goes unquoted into a USE statement, so this check is what
// keeps a space, quote or semicolon out of it: "my-db" is refused.
bool is_identifier(const char *name) {
    if (name == nullptr ||
        !(ov_ascii_is_alpha(static_cast<unsigned char>(name[0])) || name[0] == '_')) {
        return false;
    }
    for (const char *p = name; *p != '\0'; ++p) {
        if (!ov_ascii_is_alnum(static_cast<unsigned char>(*p)) && *p != '_') {
            return false;
        }
    }
    return true;
}

bool connect_socket(zarno_ostradb_client *client, zarno_database_error *error) {
    char why[256];
    // The socket layer must be initialised before the first connection on Windows.
    if (!ov_socket_runtime_initialize(why, sizeof(why))) {
        set(error, ZARNO_DATABASE_IO_ERROR, 0, "ZDB4204", "cannot initialize Windows sockets: %s",
            why);
        return false;
    }
    // The socket stays non-blocking: the stream bounds every wait by query_timeout_ms.
    ov_net_connect_options options{};
    options.attempt_timeout_ms = client->connect_timeout_ms;
    ov_net_connect_result connected{};
    const ov_net_connect_status status = ov_net_connect(client->host, client->port, &options,
                                                        &connected);
    // Resolving and connecting report different kinds of numbers, so each needs its own function
    // to turn the number into text.
    if (status == OV_NET_RESOLVE_FAILED) {
        set(error, ZARNO_DATABASE_IO_ERROR, connected.error, "ZDB4204",
            "cannot resolve OstraDB host '%s': %s", client->host,
            ov_socket_address_error_text(connected.error, why, sizeof(why)));
        return false;
    }
    if (status != OV_NET_CONNECTED) {
        set(error, ZARNO_DATABASE_IO_ERROR, connected.error, "ZDB4204",
            "cannot connect to OstraDB at %s:%u: %s", client->host, unsigned(client->port),
            ov_socket_error_text(connected.error, why, sizeof(why)));
        return false;
    }
    // Set only once the connection stands. From here on zarno_ostradb_client_is_open answers true,
    // so a later step that fails must close the stream again.
    client->stream.socket = connected.socket;
    return true;
}

// Runs on a connected socket and leaves the context and session in the client. On failure they may
// be half built; zarno_ostradb_client_open then calls close_connection, so the returns here
// release nothing.
bool start_tls(zarno_ostradb_client *client, zarno_database_error *error) {
    ov_net_tls_options options{};
    options.verify_peer = client->verify_tls;
    options.ca_file = client->ca_file;
    const ov_net_tls_step made = ov_net_tls_context(&options, &client->context);
    if (made == OV_NET_TLS_CONTEXT || made == OV_NET_TLS_VERSION) {
        openssl_error(error, "ZDB4208", "cannot create OstraDB TLS context");
        return false;
    }
    if (made != OV_NET_TLS_OK) {
        openssl_error(error, "ZDB4208", "cannot load OstraDB trust store '%s'",
                      client->ca_file[0] != '\0' ? client->ca_file : "system default");
        return false;
    }
    const bool has_certificate = client->client_certificate[0] != '\0';
    // True if exactly one of the two files is configured, since the certificate and its key can be
    // used only as a pair. With neither, the client presents no certificate.
    if (has_certificate != (client->client_key[0] != '\0')) {
        zarno_database_error_set_internal(
            error, ZARNO_DATABASE_CONFIGURATION_ERROR, 0, "ZDB4208",
            "OstraDB client_certificate and client_key must be supplied together");
        return false;
    }
    if (has_certificate && !ov_net_tls_use_certificate(client->context, client->client_certificate,
                                                       client->client_key)) {
        openssl_error(error, "ZDB4208", "cannot load OstraDB client certificate/key");
        return false;
    }
    ov_net_tls_peer peer{};
    // The configured name replaces the host for the server name and the identity check, which
    // matters when connecting by an address that the certificate does not list.
    peer.server_name = client->tls_server_name[0] != '\0' ? client->tls_server_name : client->host;
    peer.sni_for_ip_literal = true;
    peer.verify = client->verify_tls;
    const ov_net_tls_step session =
        ov_net_tls_client_session(client->context, client->stream.socket, &peer,
                                  &client->stream.tls);
    if (session == OV_NET_TLS_SESSION) {
        openssl_error(error, "ZDB4208", "cannot create OstraDB TLS connection");
        return false;
    }
    if (session == OV_NET_TLS_SERVER_NAME) {
        openssl_error(error, "ZDB4208", "cannot set OstraDB TLS server name");
        return false;
    }
    if (session == OV_NET_TLS_PARAMETERS || session == OV_NET_TLS_IDENTITY) {
        openssl_error(error, "ZDB4208", "cannot configure OstraDB TLS identity check");
        return false;
    }
    int detail = 0;
    // If no session was made, the || skips the handshake, so steps not named above are reported
    // here as well.
    if (session != OV_NET_TLS_OK ||
        ov_net_stream_handshake(&client->stream, true, each_wait(client), &detail) !=
            OV_NET_IO_DONE) {
        openssl_error(error, "ZDB4208", "OstraDB TLS handshake failed for %s:%u", client->host,
                      unsigned(client->port));
        return false;
    }
    // A completed handshake is not enough when verification is wanted: OpenSSL's verdict on the
    // certificate chain is read separately, and its number becomes the native code.
    if (client->verify_tls) {
        const long verdict = SSL_get_verify_result(client->stream.tls);
        if (verdict != X509_V_OK) {
            zarno_database_error_set_internal(error, ZARNO_DATABASE_PROVIDER_ERROR,
                                              static_cast<int32_t>(verdict), "ZDB4208",
                                              "OstraDB TLS certificate verification failed: %s",
                                              X509_verify_cert_error_string(verdict));
            return false;
        }
    }
    return true;
}

}  // namespace

bool zarno_ostradb_judge_response(const char *body, size_t length, ov_value *result, bool *answered,
                                  zarno_database_error *error) {
    *result = ov_value_null();
    // The caller may pass NULL if it does not need to know whether a JSON object came back.
    if (answered != nullptr) {
        *answered = false;
    }
    // The decoder reads up to the first NUL byte: a body holding one would be judged by a part
    // of itself, so it is refused whole.
    if (std::memchr(body, '\0', length) != nullptr) {
        set(error, ZARNO_DATABASE_PROVIDER_ERROR, 0, "ZDB4205",
            "OstraDB returned invalid JSON response: %s", "response contains a NUL byte");
        return false;
    }
    ov_value decoded = ov_value_null();
    char *message = nullptr;
    // If decoding worked but the root is an array or scalar, there is no decoder message, so the
    // fallback text names the cause. The decoded value is released on this path too.
    if (!ov_json_decode_value(body, &decoded, &message) || decoded.kind != OV_VALUE_MAP) {
        set(error, ZARNO_DATABASE_PROVIDER_ERROR, 0, "ZDB4205",
            "OstraDB returned invalid JSON response: %s",
            message != nullptr ? message : "root value is not an object");
        std::free(message);
        ov_value_release(&decoded);
        return false;
    }
    // Set before the verdict, so a refusal by the server still counts as an answer in raw_request.
    if (answered != nullptr) {
        *answered = true;
    }
    // `error` has its own formatted message by the time the response is released.
    if (!response_ok(&decoded, error)) {
        ov_value_release(&decoded);
        return false;
    }
    *result = decoded;
    // The decoded value has passed to *result and is not released here; from now on the caller
    // owns it.
    return true;
}

zarno_ostradb_client *zarno_ostradb_client_create(const zarno_ostradb_client_config *config,
                                                  zarno_database_error *error) {
    if (config == nullptr || text_or_empty(config->host)[0] == '\0') {
        set(error, ZARNO_DATABASE_INVALID_ARGUMENT, 0, "ZDB4001", "OstraDB host is required");
        return nullptr;
    }
    // A missing or empty endpoint means "server". Case is ignored in the comparison, but the
    // stored copy keeps the caller's spelling.
    const char *endpoint = text_or_empty(config->endpoint)[0] != '\0' ? config->endpoint : "server";
    const bool router = ov_ascii_iequal(endpoint, "router");
    if (!router && !ov_ascii_iequal(endpoint, "server")) {
        set(error, ZARNO_DATABASE_CONFIGURATION_ERROR, 0, "ZDB4003",
            "OstraDB endpoint must be 'server' or 'router'");
        return nullptr;
    }
    auto *client =
        static_cast<zarno_ostradb_client *>(std::calloc(1, sizeof(zarno_ostradb_client)));
    if (client == nullptr) {
        set(error, ZARNO_DATABASE_OUT_OF_MEMORY, 0, "ZDB4009", "cannot allocate OstraDB client");
        return nullptr;
    }
    // calloc leaves 0, which is a valid descriptor on POSIX systems. Without the -1,
    // zarno_ostradb_client_open would take the new client for connected, and destroying it would
    // close a descriptor it does not own.
    client->stream.socket = -1;
    client->host = ov_try_strdup(setting_or(config->host, ""));
    client->endpoint = ov_try_strdup(setting_or(endpoint, ""));
    // Since a name is always filled in, a new client selects "default" when it first connects,
    // unless the configuration names another database.
    client->database = ov_try_strdup(setting_or(config->database, "default"));
    client->username = ov_try_strdup(setting_or(config->username, ""));
    client->password = ov_try_strdup(setting_or(config->password, ""));
    const ov_net_tls_client_settings &tls = config->tls_client;
    client->ca_file = ov_try_strdup(setting_or(tls.ca_file, ""));
    client->tls_server_name = ov_try_strdup(setting_or(tls.tls_server_name, ""));
    client->client_certificate = ov_try_strdup(setting_or(tls.client_certificate, ""));
    client->client_key = ov_try_strdup(setting_or(tls.client_key, ""));
    client->tls_enabled = config->tls != 0;
    client->verify_tls = tls.verify_tls != 0;
    // An explicit port wins. Otherwise a server gets 9191 and a router 9292, each plus 1 with TLS,
    // so a router over TLS is reached at 9293.
    client->port =
        config->port != 0
            ? config->port
            : static_cast<uint16_t>((router ? 9292 : 9191) + (client->tls_enabled ? 1 : 0));
    // Zero means "use the default" for both time-outs and for the message size, so zero cannot be
    // configured as a value.
    client->connect_timeout_ms =
        config->connect_timeout_ms != 0 ? config->connect_timeout_ms : 10000;
    client->query_timeout_ms = config->query_timeout_ms != 0 ? config->query_timeout_ms : 30000;
    client->max_message_bytes =
        config->max_message_bytes != 0 ? config->max_message_bytes : 8388608;
    // The copies are checked together at the end. A failed one is NULL, which
    // zarno_ostradb_client_destroy accepts, so one cleanup serves whichever copy failed.
    const bool copied = client->host != nullptr && client->endpoint != nullptr &&
                        client->database != nullptr && client->username != nullptr &&
                        client->password != nullptr && client->ca_file != nullptr &&
                        client->tls_server_name != nullptr &&
                        client->client_certificate != nullptr && client->client_key != nullptr;
    if (!copied || client->max_message_bytes < kMinMessage ||
        client->max_message_bytes > kMaxMessage) {
        // Destroyed before the error is set; nothing in the message refers to the client.
        zarno_ostradb_client_destroy(client);
        set(error, ZARNO_DATABASE_CONFIGURATION_ERROR, 0, "ZDB4003",
            "OstraDB client configuration is invalid or cannot be retained");
        return nullptr;
    }
    return client;
}

void zarno_ostradb_client_destroy(zarno_ostradb_client *client) {
    if (client == nullptr) {
        return;
    }
    // The connection goes first, while the settings still exist. The password alone is wiped
    // before it is freed.
    close_connection(client);
    free_wiped(client->password);
    for (char *text :
         {client->host, client->endpoint, client->database, client->username, client->ca_file,
          client->tls_server_name, client->client_certificate, client->client_key}) {
        std::free(text);
    }
    std::free(client);
}

bool zarno_ostradb_client_open(zarno_ostradb_client *client, zarno_database_error *error) {
    if (client == nullptr) {
        return false;
    }
    // Besides making repeated calls cheap, this ends a recursion: selecting the database below
    // goes through zarno_ostradb_client_sql, which calls this function again and must find the
    // socket already open.
    if (ov_socket_valid(client->stream.socket)) {
        return true;
    }
    if (!connect_socket(client, error)) {
        return false;
    }
    // TLS comes before the login so that the password travels encrypted when TLS is configured. An
    // empty username skips the login. Closing on failure matters because a valid socket alone
    // would make the next call treat the connection as ready.
    if ((client->tls_enabled && !start_tls(client, error)) ||
        (client->username[0] != '\0' && !login(client, error))) {
        close_connection(client);
        return false;
    }
    // The session of a fresh connection knows nothing of an earlier USE, so the remembered
    // database is selected again after each reconnect.
    if (client->database[0] != '\0') {
        // The name is copied because selecting it replaces the current one.
        char *name = strdup(client->database);
        ov_value response = ov_value_null();
        const bool selected =
            name != nullptr && zarno_ostradb_client_use_database(client, name, &response, error);
        if (name == nullptr) {
            set(error, ZARNO_DATABASE_OUT_OF_MEMORY, 0, "ZDB4009",
                "cannot retain active OstraDB database name");
        }
        std::free(name);
        ov_value_release(&response);
        if (!selected) {
            // Without this, later statements could run on a connection where the wanted database
            // was not selected.
            close_connection(client);
            return false;
        }
    }
    return true;
}

bool zarno_ostradb_client_close(zarno_ostradb_client *client) {
    if (client == nullptr) {
        return false;
    }
    // Only the connection goes; the settings and counters stay, and the next statement or request
    // connects again. The result is true even if nothing was open.
    close_connection(client);
    return true;
}

bool zarno_ostradb_client_is_open(const zarno_ostradb_client *client) {
    // Reports the client's own state and sends nothing, so a server that has gone away is noticed
    // only by the next exchange.
    return client != nullptr && ov_socket_valid(client->stream.socket);
}

bool zarno_ostradb_client_sql(zarno_ostradb_client *client, const char *sql, ov_value *result,
                              zarno_database_error *error) {
    if (sql == nullptr || sql[0] == '\0') {
        set(error, ZARNO_DATABASE_INVALID_ARGUMENT, 0, "ZDB4001", "OstraDB SQL text is required");
        return false;
    }
    static const char kHead[] = "{\"action\":\"sql\",\"sql\":";
    // Room for the head, the quoted SQL at its longest and the closing brace; the terminator
    // counted by sizeof is spare.
    const size_t capacity = sizeof(kHead) + escaped_bound(sql) + 2;
    auto *request = static_cast<char *>(std::malloc(capacity));
    if (request == nullptr) {
        set(error, ZARNO_DATABASE_OUT_OF_MEMORY, 0, "ZDB4009",
            "cannot allocate OstraDB SQL request");
        return false;
    }
    char *p = request;
    std::memcpy(p, kHead, sizeof(kHead) - 1);
    p = append_json_string(p + sizeof(kHead) - 1, sql);
    *p++ = '}';
    // `request` already exists at this point, so each early return wipes and frees it. From
    // exchange_and_wipe on, that function does so.
    if (client == nullptr || result == nullptr) {
        wipe(request, static_cast<size_t>(p - request));
        std::free(request);
        return false;
    }
    *result = ov_value_null();
    // Connects if necessary, including login and database selection. On a new client with a
    // username, one statement therefore makes three exchanges, and request_count goes from 0 to 3.
    if (!zarno_ostradb_client_open(client, error)) {
        wipe(request, static_cast<size_t>(p - request));
        std::free(request);
        return false;
    }
    return exchange_and_wipe(client, request, static_cast<size_t>(p - request), result, error);
}

bool zarno_ostradb_client_use_database(zarno_ostradb_client *client, const char *name,
                                       ov_value *result, zarno_database_error *error) {
    if (client == nullptr || !is_identifier(name)) {
        set(error, ZARNO_DATABASE_INVALID_ARGUMENT, 0, "ZDB4001",
            "OstraDB database name must be a valid identifier");
        return false;
    }
    const size_t length = std::strlen(name);
    // "USE " takes four bytes, the semicolon one and the terminator one: for "sales" that is 5 + 6
    // = 11 bytes.
    auto *statement = static_cast<char *>(std::malloc(length + 6));
    if (statement == nullptr) {
        set(error, ZARNO_DATABASE_OUT_OF_MEMORY, 0, "ZDB4009",
            "cannot allocate OstraDB USE statement");
        return false;
    }
    std::snprintf(statement, length + 6, "USE %s;", name);
    const bool ok = zarno_ostradb_client_sql(client, statement, result, error);
    std::free(statement);
    if (!ok) {
        return false;
    }
    // The stored name changes only after the server has accepted the statement, so a refused USE
    // leaves the earlier database to be selected on reconnect.
    char *current = strdup(name);
    if (current == nullptr) {
        ov_value_release(result);
        *result = ov_value_null();
        set(error, ZARNO_DATABASE_OUT_OF_MEMORY, 0, "ZDB4009",
            "cannot retain active OstraDB database name");
        return false;
    }
    std::free(client->database);
    client->database = current;
    return true;
}

bool zarno_ostradb_client_request(zarno_ostradb_client *client, const char *text, ov_value *result,
                                  zarno_database_error *error) {
    if (client == nullptr || text == nullptr || result == nullptr) {
        return false;
    }
    *result = ov_value_null();
    // The text is sent as it stands and must be a complete JSON request. It remains the caller's
    // and is not wiped, unlike the requests the client builds itself.
    return zarno_ostradb_client_open(client, error) &&
           raw_request(client, text, std::strlen(text), result, error);
}

bool zarno_ostradb_client_ping(zarno_ostradb_client *client, ov_value *result,
                               zarno_database_error *error) {
    // Opens a closed connection like any other request, so success also shows that connecting and
    // logging in work.
    return zarno_ostradb_client_request(client, "{\"action\":\"ping\"}", result, error);
}

uint64_t zarno_ostradb_client_request_count(const zarno_ostradb_client *client) {
    return client != nullptr ? client->request_count : 0;
}

double zarno_ostradb_client_last_elapsed_ms(const zarno_ostradb_client *client) {
    // The time of the latest answered exchange, without the connecting before it; an exchange that
    // failed in transport leaves the earlier figure.
    return client != nullptr ? client->last_elapsed_ms : 0.0;
}

uint16_t zarno_ostradb_client_port(const zarno_ostradb_client *client) {
    // The port in use, which is the default worked out at creation if none was configured.
    return client != nullptr ? client->port : 0;
}

const char *zarno_ostradb_client_host(const zarno_ostradb_client *client) {
    return client != nullptr ? client->host : "";
}

const char *zarno_ostradb_client_database(const zarno_ostradb_client *client) {
    // Borrowed from the client, and valid only until the next successful
    // zarno_ostradb_client_use_database, which frees the old name. Reconnecting calls that
    // function too, so a caller that keeps the name must copy it.
    return client != nullptr ? client->database : "";
}

const char *zarno_ostradb_client_endpoint(const zarno_ostradb_client *client) {
    return client != nullptr ? client->endpoint : "";
}

bool zarno_ostradb_client_tls(const zarno_ostradb_client *client) {
    // Tells whether TLS is configured, not whether a TLS session exists now.
    return client != nullptr && client->tls_enabled;
}
