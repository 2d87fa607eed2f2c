// What the VornDB client's files share: the loaded connection file, the open session and the
// wire helpers. Every buffer that held key material, nonces, proofs, requests or responses is
// wiped before it is freed.
#pragma once

#include <cstddef>
#include <cstdint>

#include "database/vorndb/vorndb.h"
#include "runtime/platform/socket.h"
#include "runtime/value.h"

enum zarno_vorndb_status : uint32_t {
    ZARNO_VORNDB_OK = 0,
    ZARNO_VORNDB_INVALID_ARGUMENT = 1,
    ZARNO_VORNDB_CONFIG_ERROR = 2,
    ZARNO_VORNDB_IO_ERROR = 3,
    ZARNO_VORNDB_NOT_CONNECTED = 4,
    ZARNO_VORNDB_REMOTE_ERROR = 5,
    ZARNO_VORNDB_PROTOCOL_ERROR = 6,
    ZARNO_VORNDB_RUNTIME_ERROR = 7,
    ZARNO_VORNDB_OUT_OF_MEMORY = 8,
};

inline constexpr size_t ZFD_MIN_KEY_BYTES = 32;
inline constexpr size_t ZFD_MAX_KEY_BYTES = 1048576;
inline constexpr uint8_t ZFD_OP_EXECUTE = 1;
inline constexpr uint8_t ZFD_OP_QUERY = 2;

struct zfd_client_config {
    char *path;  // the resolved connection file
    char *host;
    uint16_t port;
    char *database;
    char *key_file;
    char *key_id;
    uint32_t connect_timeout_ms;
    uint32_t request_timeout_ms;
    uint32_t max_message_bytes;
};

struct zfd_session {
    ov_socket socket;
    unsigned char send_key[32];
    unsigned char receive_key[32];
    unsigned char send_prefix[4];
    unsigned char receive_prefix[4];
    uint64_t send_sequence;
    uint64_t receive_sequence;
    uint32_t max_message_bytes;
    char *host;
    char *database;
};

// Records a failure; does nothing for a missing or uninitialised record.
void zfd_error_set(zarno_vorndb_error *error, uint32_t status, int32_t native_code,
                   const char *code, const char *format, ...)
    __attribute__((format(printf, 5, 6)));

void zfd_secure_zero(void *bytes, size_t length);
bool zfd_constant_time_equal(const unsigned char *a, const unsigned char *b, size_t length);

// Connection file and key file.
void zfd_client_config_free(zfd_client_config *config);
[[nodiscard]] bool zfd_client_config_load(const char *path, const char *base_path,
                                          zfd_client_config *config, zarno_vorndb_error *error);
// The key in a new buffer the caller wipes and frees.
[[nodiscard]] bool zfd_read_key(const char *path, unsigned char **key, size_t *length,
                                zarno_vorndb_error *error);
// Exactly one "/" between the parts; a second part that begins with "/" is copied unchanged.
char *zfd_join_path(const char *first, const char *second);

// Big-endian numbers.
uint16_t zfd_read_u16(const unsigned char *p);
uint32_t zfd_read_u32(const unsigned char *p);
uint64_t zfd_read_u64(const unsigned char *p);
void zfd_write_u16(unsigned char *p, uint16_t value);
void zfd_write_u32(unsigned char *p, uint32_t value);
void zfd_write_u64(unsigned char *p, uint64_t value);

// Cryptography.
[[nodiscard]] bool zfd_crypto_hmac_sha256(const unsigned char *key, size_t key_length,
                                          const unsigned char *data, size_t length,
                                          unsigned char out[32]);
[[nodiscard]] bool zfd_hkdf_expand(const unsigned char prk[32], const char *label,
                                   size_t label_length, unsigned char *out, size_t out_length);
[[nodiscard]] bool zfd_crypto_aes_256_gcm_encrypt(const unsigned char key[32],
                                                  const unsigned char iv[12],
                                                  const unsigned char *aad, size_t aad_length,
                                                  const unsigned char *plain, size_t length,
                                                  unsigned char *out, unsigned char tag[16]);
[[nodiscard]] bool zfd_crypto_aes_256_gcm_decrypt(const unsigned char key[32],
                                                  const unsigned char iv[12],
                                                  const unsigned char *aad, size_t aad_length,
                                                  const unsigned char *cipher, size_t length,
                                                  const unsigned char tag[16], unsigned char *out);

// Sockets and the session.
ov_socket zfd_connect_tcp(const char *host, uint16_t port, uint32_t connect_timeout_ms,
                          int *error_out);
[[nodiscard]] bool zfd_send_all(ov_socket socket, const unsigned char *bytes, size_t length);
[[nodiscard]] bool zfd_receive_all(ov_socket socket, unsigned char *bytes, size_t length);
zfd_session *zfd_client_connect(const zfd_client_config *config, const unsigned char *key,
                                size_t key_length);
[[nodiscard]] bool zfd_session_send(zfd_session *session, const unsigned char *message,
                                    size_t length);
[[nodiscard]] bool zfd_session_receive(zfd_session *session, unsigned char **message,
                                       size_t *length);
void zfd_session_close(zfd_session *session);
void zfd_client_connection_close(zfd_session *session);

// The answer to one request: its value, or the server's error (status 5) or an invalid response
// (status 6) in the record.
[[nodiscard]] bool zfd_decode_response(const unsigned char *bytes, size_t length, uint8_t operation,
                                       ov_value *result, zarno_vorndb_error *error);
[[nodiscard]] bool zfd_exchange_sql(zfd_session *session, uint8_t operation, const char *sql,
                                    size_t length, ov_value *result, zarno_vorndb_error *error);
