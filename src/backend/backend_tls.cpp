// The TLS server context of a backend host and the server handshake of one connection.
//
// The private key is opened once, without following the path a second time: the descriptor
// is checked (a regular file that others cannot read and group or others cannot write), the
// bytes are read from it, the key is parsed from memory and the bytes are wiped. An encrypted
// key is refused, since no one could type its password into a service.
#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "backend/backend_internal.h"
#include "net/net_stream.h"
#include "net/net_tls.h"

namespace {

// A key file larger than this is no PEM key of a kind OpenSSL would take.
constexpr size_t kMaxKeyBytes = 1u << 20;

const char kSetupFailed[] =
    "TLS setup failed: tls_certificate_file must contain a readable PEM chain and "
    "tls_private_key_file its matching unencrypted PEM key";

bool tls_fail(zarno_backend_error *error, const char *message) {
    backend_error_set(error, ZARNO_BACKEND_CONFIG_ERROR, 0, "ZBE1512", "%s", message);
    return false;
}

int backend_reject_key_password(char *, int, int, void *) {
    return 0;
}

enum class key_read { ok, unsafe_mode, failed };

// Reads the key file into a fresh buffer (wiped and freed by the caller).
key_read read_key_file(const char *path, char **bytes_out, size_t *length_out) {
    *bytes_out = nullptr;
    *length_out = 0;
    int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0)
        return key_read::failed;
    struct stat info;
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || (size_t)info.st_size > kMaxKeyBytes) {
        close(fd);
        return key_read::failed;
    }
    if ((info.st_mode & (S_IROTH | S_IWOTH | S_IWGRP)) != 0) {
        close(fd);
        return key_read::unsafe_mode;
    }
    size_t capacity = (size_t)info.st_size + 1;
    char *bytes = static_cast<char *>(std::malloc(capacity));
    if (bytes == nullptr) {
        close(fd);
        return key_read::failed;
    }
    size_t length = 0;
    for (;;) {
        ssize_t got = read(fd, bytes + length, capacity - length);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        length += (size_t)got;
        if (length == capacity)
            break;
    }
    close(fd);
    *bytes_out = bytes;
    *length_out = length;
    return key_read::ok;
}

// Loads the chain and the key into the context; false after recording the error.
bool load_files(SSL_CTX *context, const backend_config *config, zarno_backend_error *error) {
    if (SSL_CTX_use_certificate_chain_file(context, config->tls_certificate_file) != 1)
        return tls_fail(error, kSetupFailed);
    char *bytes = nullptr;
    size_t length = 0;
    key_read read = read_key_file(config->tls_private_key_file, &bytes, &length);
    if (read == key_read::unsafe_mode)
        return tls_fail(error, "tls_private_key_file must not be readable by others or "
                               "writable by group or others");
    if (read == key_read::failed)
        return tls_fail(error, kSetupFailed);
    EVP_PKEY *key = nullptr;
    BIO *memory = BIO_new_mem_buf(bytes, (int)length);
    if (memory != nullptr) {
        key = PEM_read_bio_PrivateKey(memory, nullptr, backend_reject_key_password, nullptr);
        BIO_free(memory);
    }
    OPENSSL_cleanse(bytes, length);
    std::free(bytes);
    bool loaded = key != nullptr && SSL_CTX_use_PrivateKey(context, key) == 1 &&
                  SSL_CTX_check_private_key(context) == 1;
    EVP_PKEY_free(key);
    if (!loaded)
        return tls_fail(error, kSetupFailed);
    return true;
}

bool check_leaf(SSL_CTX *context, const backend_config *config, zarno_backend_error *error) {
    X509 *leaf = SSL_CTX_get0_certificate(context);
    if (leaf == nullptr || X509_cmp_current_time(X509_get0_notBefore(leaf)) >= 0 ||
        X509_cmp_current_time(X509_get0_notAfter(leaf)) <= 0)
        return tls_fail(error, "TLS certificate is expired, not yet valid, or has invalid "
                               "validity dates; renew it before starting");
    const char *name = config->tls_server_name;
    if (name == nullptr || name[0] == '\0')
        return true;
    int matched = X509_check_ip_asc(leaf, name, 0);
    if (matched < 0) {
        matched = std::strchr(name, ':') != nullptr
                      ? 0
                      : X509_check_host(leaf, name, 0, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS,
                                        nullptr);
    }
    if (matched != 1)
        return tls_fail(error, "TLS certificate does not cover tls_server_name; use a matching "
                               "certificate or correct the configured hostname");
    return true;
}

}  // namespace

ssl_ctx_st *backend_tls_prepare(const backend_config *config, zarno_backend_error *error) {
    ov_net_tls_options options{};
    options.server = true;
    options.refuse_key_password = true;
    options.no_renegotiation = true;
    options.no_compression = true;
    options.partial_writes = true;
    SSL_CTX *context = nullptr;
    bool ok = ov_net_tls_context(&options, &context) == OV_NET_TLS_OK;
    if (!ok)
        tls_fail(error, kSetupFailed);
    ok = ok && load_files(context, config, error) && check_leaf(context, config, error);
    ERR_clear_error();
    if (!ok) {
        SSL_CTX_free(context);
        return nullptr;
    }
    return context;
}

void backend_tls_free(ssl_ctx_st *context) {
    SSL_CTX_free(context);
}

bool backend_tls_accept(ssl_ctx_st *context, uint32_t timeout_ms,
                        backend_connection *connection) {
    ov_net_stream *stream = &connection->stream;
    if (!ov_socket_set_nonblocking(stream->socket, true))
        return false;
    SSL *tls = SSL_new(context);
    if (tls == nullptr)
        return false;
    stream->tls = tls;
    if (SSL_set_fd(tls, stream->socket) != 1)
        return false;
    const ov_net_wait wait{ov_platform_monotonic_time_ns() + (uint64_t)timeout_ms * 1000000u, 0,
                           false, false};
    int detail = 0;
    if (ov_net_stream_handshake(stream, false, wait, &detail) != OV_NET_IO_DONE)
        return false;
    connection->handshake_done = 1;
    return true;
}
