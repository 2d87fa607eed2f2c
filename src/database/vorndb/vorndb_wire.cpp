// The VornDB wire: TCP connect, the key-proving handshake, session keys and the AES-256-GCM
// records that carry every message after it.
#include <sys/socket.h>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "database/vorndb/vorndb_internal.h"
#include "database/vorndb/vorndb_protocol.h"
#include "net/net_connect.h"
#include "runtime/platform/text_copy.h"

namespace {

constexpr size_t kNonceBytes = 32;
// Four bytes of magic, the server's 32-byte nonce and its 32-byte proof.
constexpr size_t kServerHelloBytes = 68;
// 8 + 4 + 16 bytes. The 4-byte length in front of each record is not part of it.
constexpr size_t kRecordOverhead = 28;  // sequence, length, tag
// This default and the next one replace a configured value of 0.
constexpr uint32_t kDefaultConnectTimeoutMs = 5000;
constexpr uint32_t kDefaultMaxMessageBytes = 16777216;

// HMAC-SHA-256 of the proof label, both nonces, a zero, the key id, a zero and the database.
bool zfd_proof(const unsigned char *key, size_t key_length, const char *label,
               const unsigned char client_nonce[32], const unsigned char server_nonce[32],
               const char *key_id, const char *database, unsigned char out[32]) {
    const size_t id_length = std::strlen(key_id);
    const size_t database_length = std::strlen(database);
    // The zero bytes keep the two names apart: without them, id "ab" with database "c" would hash
    // the same as "a" with "bc". An id of 4 bytes and a database of 6 give 13 + 64 + 1 + 4 + 1 + 6
    // = 89.
    const size_t length = ZFD_PROOF_LABEL_BYTES + 64 + 1 + id_length + 1 + database_length;
    auto *data = static_cast<unsigned char *>(std::malloc(length));
    if (data == nullptr) {
        return false;
    }
    unsigned char *p = data;
    std::memcpy(p, label, ZFD_PROOF_LABEL_BYTES);
    p += ZFD_PROOF_LABEL_BYTES;
    std::memcpy(p, client_nonce, 32);
    p += 32;
    std::memcpy(p, server_nonce, 32);
    p += 32;
    *p++ = 0;
    std::memcpy(p, key_id, id_length);
    p += id_length;
    *p++ = 0;
    std::memcpy(p, database, database_length);
    const bool ok = zfd_crypto_hmac_sha256(key, key_length, data, length, out);
    zfd_secure_zero(data, length);
    std::free(data);
    return ok;
}

// Both proofs cover the same nonces and names and differ only in the label, so the server's proof
// sent back does not pass as the client's. If the first cannot be made, the second is not tried.
bool zfd_make_proofs(const unsigned char *key, size_t key_length,
                     const unsigned char client_nonce[32], const unsigned char server_nonce[32],
                     const char *key_id, const char *database, unsigned char server_proof[32],
                     unsigned char client_proof[32]) {
    return zfd_proof(key, key_length, ZFD_SERVER_PROOF_LABEL, client_nonce, server_nonce, key_id,
                     database, server_proof) &&
           zfd_proof(key, key_length, ZFD_CLIENT_PROOF_LABEL, client_nonce, server_nonce, key_id,
                     database, client_proof);
}

// PRK over the whole key with both nonces as salt, then one HKDF-Expand block per key and
// prefix, the client's direction sending.
bool zfd_derive_session(zfd_session *session, const unsigned char *key, size_t key_length,
                        const unsigned char client_nonce[32], const unsigned char server_nonce[32]) {
    // The client's nonce comes first whichever side computes this; the other order would give
    // different keys.
    unsigned char salt[64];
    std::memcpy(salt, client_nonce, 32);
    std::memcpy(salt + 32, server_nonce, 32);
    unsigned char prk[32];
    // The salt is the HMAC key and the shared key is the message, as HKDF-Extract defines it.
    // Separate keys per direction let both sides count records from 1 without sharing a key and IV
    // pair. A failure part way can leave some keys filled in; the caller then closes the session,
    // which wipes them.
    const bool ok = zfd_crypto_hmac_sha256(salt, sizeof(salt), key, key_length, prk) &&
                    zfd_hkdf_expand(prk, ZFD_C2S_KEY_LABEL, ZFD_KEY_LABEL_BYTES, session->send_key, 32) &&
                    zfd_hkdf_expand(prk, ZFD_S2C_KEY_LABEL, ZFD_KEY_LABEL_BYTES, session->receive_key, 32) &&
                    zfd_hkdf_expand(prk, ZFD_C2S_NONCE_LABEL, ZFD_NONCE_LABEL_BYTES, session->send_prefix, 4) &&
                    zfd_hkdf_expand(prk, ZFD_S2C_NONCE_LABEL, ZFD_NONCE_LABEL_BYTES, session->receive_prefix, 4);
    zfd_secure_zero(salt, sizeof(salt));
    zfd_secure_zero(prk, sizeof(prk));
    return ok;
}

// GCM must not see the same IV twice under one key, so the record's sequence number fills the last
// eight bytes. Sequence 1 gives the prefix, seven zero bytes and 1.
void make_iv(const unsigned char prefix[4], uint64_t sequence, unsigned char iv[12]) {
    std::memcpy(iv, prefix, 4);
    zfd_write_u64(iv + 4, sequence);
}

}  // namespace

// The bytes 0x01 0x2C give 300.
uint16_t zfd_read_u16(const unsigned char *p) {
    return static_cast<uint16_t>((p[0] << 8) | p[1]);
}

// Each byte is widened to uint32_t before its shift, because a plain byte is promoted to a signed
// int and 0x80 or more shifted by 24 would not fit it.
uint32_t zfd_read_u32(const unsigned char *p) {
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

uint64_t zfd_read_u64(const unsigned char *p) {
    return (uint64_t{zfd_read_u32(p)} << 32) | zfd_read_u32(p + 4);
}

void zfd_write_u16(unsigned char *p, uint16_t value) {
    p[0] = static_cast<unsigned char>(value >> 8);
    p[1] = static_cast<unsigned char>(value);
}

// Fills from the last byte backwards, taking the low eight bits each time: 300 becomes 00 00 01
// 2C.
void zfd_write_u32(unsigned char *p, uint32_t value) {
    for (int i = 3; i >= 0; --i) {
        p[i] = static_cast<unsigned char>(value);
        value >>= 8;
    }
}

void zfd_write_u64(unsigned char *p, uint64_t value) {
    zfd_write_u32(p, static_cast<uint32_t>(value >> 32));
    zfd_write_u32(p + 4, static_cast<uint32_t>(value));
}

// OPENSSL_cleanse is used because a compiler may drop a plain memset on memory that is about to be
// freed or go out of scope.
void zfd_secure_zero(void *bytes, size_t length) {
    if (bytes != nullptr && length != 0) {
        OPENSSL_cleanse(bytes, length);
    }
}

// Gathers the differences of all bytes instead of stopping at the first, so the running time does
// not tell how many leading bytes of a proof matched.
bool zfd_constant_time_equal(const unsigned char *a, const unsigned char *b, size_t length) {
    unsigned char difference = 0;
    for (size_t i = 0; i < length; ++i) {
        difference |= static_cast<unsigned char>(a[i] ^ b[i]);
    }
    return difference == 0;
}

bool zfd_crypto_hmac_sha256(const unsigned char *key, size_t key_length, const unsigned char *data,
                            size_t length, unsigned char out[32]) {
    // HMAC takes the key length as an int, hence the upper bound. Arguments refused here leave out
    // untouched, while a failure of HMAC itself clears it.
    if (key == nullptr || key_length == 0 || key_length > 2147483647u || (data == nullptr && length != 0)) {
        return false;
    }
    unsigned int written = 0;
    // Gives HMAC a valid pointer when there is no data, since data may be null then.
    static const unsigned char kEmpty[1] = {0};
    const bool ok = HMAC(EVP_sha256(), key, static_cast<int>(key_length), length != 0 ? data : kEmpty,
                         length, out, &written) != nullptr &&
                    written == 32;
    if (!ok) {
        zfd_secure_zero(out, 32);
    }
    return ok;
}

bool zfd_hkdf_expand(const unsigned char prk[32], const char *label, size_t label_length,
                     unsigned char *out, size_t out_length) {
    // Only the first HKDF block is ever produced, so 32 bytes is the most that can be asked for;
    // the label bound leaves room in info for the block counter.
    if (out_length > 32 || label_length > 64) {
        return false;
    }
    unsigned char info[65];
    std::memcpy(info, label, label_length);
    // The counter of the first HKDF-Expand block follows the label directly.
    info[label_length] = 1;
    unsigned char block[32];
    const bool ok = zfd_crypto_hmac_sha256(prk, 32, info, label_length + 1, block);
    if (ok) {
        // A shorter output is the start of the block: a nonce prefix takes the first 4 of its 32
        // bytes.
        std::memcpy(out, block, out_length);
    }
    zfd_secure_zero(block, sizeof(block));
    return ok;
}

// Encrypts in one pass; the ciphertext is as long as the plaintext and the tag is returned apart
// from it. The lengths are limited to what OpenSSL's int parameters can carry.
bool zfd_crypto_aes_256_gcm_encrypt(const unsigned char key[32], const unsigned char iv[12],
                                    const unsigned char *aad, size_t aad_length,
                                    const unsigned char *plain, size_t length, unsigned char *out,
                                    unsigned char tag[16]) {
    EVP_CIPHER_CTX *context = EVP_CIPHER_CTX_new();
    int written = 0;
    int final_written = 0;
    bool ok = context != nullptr && length <= 2147483647u && aad_length <= 2147483647u &&
              EVP_EncryptInit_ex(context, EVP_aes_256_gcm(), nullptr, key, iv) == 1 &&
              EVP_EncryptUpdate(context, nullptr, &written, aad, static_cast<int>(aad_length)) == 1;
    // An empty message skips this update, and written then still holds the count from the
    // associated data. That is why the final call below uses offset 0 for length 0. The tag can be
    // read only after that final call.
    ok = ok && (length == 0 ||
                EVP_EncryptUpdate(context, out, &written, plain, static_cast<int>(length)) == 1);
    ok = ok && EVP_EncryptFinal_ex(context, out + (length == 0 ? 0 : written), &final_written) == 1 &&
         EVP_CIPHER_CTX_ctrl(context, EVP_CTRL_GCM_GET_TAG, 16, tag) == 1;
    EVP_CIPHER_CTX_free(context);
    if (!ok) {
        zfd_secure_zero(out, length);
        zfd_secure_zero(tag, 16);
    }
    return ok;
}

// The reverse of the encryption above, with the same key, IV and associated data. Plaintext
// reaches out before the tag has been checked, so nothing in it may be used unless this returns
// true.
bool zfd_crypto_aes_256_gcm_decrypt(const unsigned char key[32], const unsigned char iv[12],
                                    const unsigned char *aad, size_t aad_length,
                                    const unsigned char *cipher, size_t length,
                                    const unsigned char tag[16], unsigned char *out) {
    EVP_CIPHER_CTX *context = EVP_CIPHER_CTX_new();
    int written = 0;
    int final_written = 0;
    // EVP_CIPHER_CTX_ctrl takes a non-const pointer, so it is handed a copy of the tag.
    unsigned char tag_copy[16];
    std::memcpy(tag_copy, tag, 16);
    bool ok = context != nullptr && length <= 2147483647u && aad_length <= 2147483647u &&
              EVP_DecryptInit_ex(context, EVP_aes_256_gcm(), nullptr, key, iv) == 1 &&
              EVP_DecryptUpdate(context, nullptr, &written, aad, static_cast<int>(aad_length)) == 1;
    ok = ok && (length == 0 ||
                EVP_DecryptUpdate(context, out, &written, cipher, static_cast<int>(length)) == 1);
    // The expected tag has to be set before the final call, because that call does the comparison
    // and fails on a mismatch.
    ok = ok && EVP_CIPHER_CTX_ctrl(context, EVP_CTRL_GCM_SET_TAG, 16, tag_copy) == 1 &&
         EVP_DecryptFinal_ex(context, out + (length == 0 ? 0 : written), &final_written) == 1;
    EVP_CIPHER_CTX_free(context);
    // Wipes plaintext that was written but did not authenticate.
    if (!ok) {
        zfd_secure_zero(out, length);
    }
    return ok;
}

// Opens a blocking connection. The reason for a failure goes to error_out, which may be null; it
// is 0 after a success.
ov_socket zfd_connect_tcp(const char *host, uint16_t port, uint32_t connect_timeout_ms,
                          int *error_out) {
    int ignored = 0;
    int *error = error_out != nullptr ? error_out : &ignored;
    *error = 0;
    char message[128];
    if (host == nullptr || host[0] == '\0' || port == 0 ||
        !ov_socket_runtime_initialize(message, sizeof(message))) {
        *error = EINVAL;
        return -1;
    }
    // The same value limits each connection attempt and, until the caller sets other timeouts, the
    // reads and writes on the socket.
    const uint32_t timeout = connect_timeout_ms != 0 ? connect_timeout_ms : kDefaultConnectTimeoutMs;
    ov_net_connect_options options{};
    options.attempt_timeout_ms = timeout;
    options.blocking = true;
    options.io_timeout_ms = timeout;
    ov_net_connect_result connected{};
    const ov_net_connect_status status = ov_net_connect(host, port, &options, &connected);
    if (status == OV_NET_RESOLVE_FAILED) {
        *error = EHOSTUNREACH;
    } else if (status != OV_NET_CONNECTED) {
        *error = connected.error;
    }
    return connected.socket;
}

// A socket may accept fewer bytes than offered, so the rest is offered again: of 100 bytes, 60 may
// go first and 40 next. An interrupted call is repeated, and any other error or a result of 0
// fails, possibly with part of the data already sent.
bool zfd_send_all(ov_socket socket, const unsigned char *bytes, size_t length) {
    size_t sent = 0;
    while (sent < length) {
        const int64_t n = ov_socket_send(socket, bytes + sent, length - sent);
        if (n < 0 && ov_socket_error_interrupted(errno)) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        sent += static_cast<size_t>(n);
    }
    return true;
}

// Collects exactly length bytes across as many reads as it takes. A read of 0 means that the peer
// closed the connection before the data was complete, which is a failure.
bool zfd_receive_all(ov_socket socket, unsigned char *bytes, size_t length) {
    size_t received = 0;
    while (received < length) {
        const int64_t n = ov_socket_receive(socket, bytes + received, length - received);
        if (n < 0 && ov_socket_error_interrupted(errno)) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        received += static_cast<size_t>(n);
    }
    return true;
}

// Sends one message as one encrypted record: a 4-byte length, then sequence, message length,
// ciphertext and tag. It refuses a length that would not fit the 32-bit field and a used-up
// sequence counter, which would otherwise wrap and repeat IVs.
bool zfd_session_send(zfd_session *session, const unsigned char *message, size_t length) {
    if (session == nullptr || !ov_socket_valid(session->socket) || length > session->max_message_bytes ||
        length > 0xFFFFFFFFu - kRecordOverhead || session->send_sequence == UINT64_MAX) {
        return false;
    }
    const uint64_t sequence = session->send_sequence + 1;
    // A 10-byte message makes a record of 4 + 28 + 10 = 42 bytes, whose length field says 38
    // because it does not count itself.
    const size_t total = 4 + kRecordOverhead + length;
    auto *record = static_cast<unsigned char *>(std::malloc(total));
    if (record == nullptr) {
        return false;
    }
    zfd_write_u32(record, static_cast<uint32_t>(length + kRecordOverhead));
    unsigned char *header = record + 4;
    zfd_write_u64(header, sequence);
    zfd_write_u32(header + 8, static_cast<uint32_t>(length));
    unsigned char iv[12];
    make_iv(session->send_prefix, sequence, iv);
    // The 12 header bytes travel in the clear but are authenticated as associated data, so a
    // changed sequence or length makes the receiver's tag check fail.
    bool ok = zfd_crypto_aes_256_gcm_encrypt(session->send_key, iv, header, 12, message, length,
                                             header + 12, header + 12 + length) &&
              zfd_send_all(session->socket, record, total);
    zfd_secure_zero(record, total);
    std::free(record);
    if (ok) {
        session->send_sequence = sequence;
    }
    return ok;
}

// Reads one record and returns its plaintext in a new buffer that the caller wipes and frees. On
// failure *message is null and *length is 0.
bool zfd_session_receive(zfd_session *session, unsigned char **message, size_t *length) {
    *message = nullptr;
    *length = 0;
    if (session == nullptr || !ov_socket_valid(session->socket)) {
        return false;
    }
    unsigned char prefix[4];
    if (!zfd_receive_all(session->socket, prefix, 4)) {
        return false;
    }
    const uint32_t n = zfd_read_u32(prefix);
    // The lower bound is tested first so that the subtraction cannot wrap. Both bounds hold before
    // anything is allocated, so the announced length cannot demand more than the session's limit
    // plus 28 bytes.
    if (n < kRecordOverhead || n - kRecordOverhead > session->max_message_bytes) {
        return false;
    }
    auto *record = static_cast<unsigned char *>(std::malloc(n));
    if (record == nullptr) {
        return false;
    }
    const size_t m = n - kRecordOverhead;
    // malloc(0) may return null, which would look like a lack of memory, so an empty message still
    // gets one byte.
    auto *plain = static_cast<unsigned char *>(std::malloc(m == 0 ? 1 : m));
    bool ok = plain != nullptr && zfd_receive_all(session->socket, record, n);
    const uint64_t sequence = ok ? zfd_read_u64(record) : 0;
    // Only the direct successor of the last accepted record passes; a repeated, skipped or
    // reordered one is refused. The inner length must also agree with the outer one: n = 38
    // requires 10.
    ok = ok && session->receive_sequence != UINT64_MAX && sequence == session->receive_sequence + 1 &&
         zfd_read_u32(record + 8) == m;
    if (ok) {
        unsigned char iv[12];
        make_iv(session->receive_prefix, sequence, iv);
        ok = zfd_crypto_aes_256_gcm_decrypt(session->receive_key, iv, record, 12, record + 12, m,
                                            record + 12 + m, plain);
    }
    zfd_secure_zero(record, n);
    std::free(record);
    if (!ok) {
        if (plain != nullptr) {
            zfd_secure_zero(plain, m);
        }
        std::free(plain);
        return false;
    }
    // The counter advances only once the record has authenticated.
    session->receive_sequence = sequence;
    *message = plain;
    *length = m;
    return true;
}

// Ends the connection and wipes the keys but keeps the session's memory and its names, which
// zfd_client_connection_close frees.
void zfd_session_close(zfd_session *session) {
    if (session == nullptr) {
        return;
    }
    if (ov_socket_valid(session->socket)) {
        ov_socket_shutdown(session->socket);
        ov_socket_close(session->socket);
    }
    session->socket = -1;
    zfd_secure_zero(session->send_key, sizeof(session->send_key));
    zfd_secure_zero(session->receive_key, sizeof(session->receive_key));
    zfd_secure_zero(session->send_prefix, sizeof(session->send_prefix));
    zfd_secure_zero(session->receive_prefix, sizeof(session->receive_prefix));
    session->send_sequence = 0;
    session->receive_sequence = 0;
}

// Also serves a session that was only partly set up: calloc left its unset pointers null, and free
// accepts null. The pointer must not be used afterwards.
void zfd_client_connection_close(zfd_session *session) {
    if (session == nullptr) {
        return;
    }
    zfd_session_close(session);
    std::free(session->host);
    std::free(session->database);
    std::free(session);
}

// Connects, proves knowledge of the key in both directions and returns a session that is ready for
// zfd_session_send, or null on any failure. The caller ends it with zfd_client_connection_close.
zfd_session *zfd_client_connect(const zfd_client_config *config, const unsigned char *key,
                                size_t key_length) {
    if (config == nullptr || key == nullptr || key_length == 0 || config->key_id == nullptr ||
        config->database == nullptr) {
        return nullptr;
    }
    const size_t id_length = std::strlen(config->key_id);
    const size_t database_length = std::strlen(config->database);
    // The hello buffer below has room for 255 bytes of each name.
    if (id_length > 255 || database_length > 255) {
        return nullptr;
    }
    auto *session = static_cast<zfd_session *>(std::calloc(1, sizeof(zfd_session)));
    if (session == nullptr) {
        return nullptr;
    }
    session->max_message_bytes =
        config->max_message_bytes != 0 ? config->max_message_bytes : kDefaultMaxMessageBytes;
    session->socket = zfd_connect_tcp(config->host, config->port, config->connect_timeout_ms, nullptr);
    unsigned char client_nonce[kNonceBytes];
    unsigned char server_hello[kServerHelloBytes];
    unsigned char server_proof[32];
    unsigned char client_proof[32];
    unsigned char hello[44 + 255 + 255];
    const size_t hello_length = 44 + id_length + database_length;
    // From here on the request timeout replaces the connect timeout, so it also governs the
    // handshake.
    bool ok = ov_socket_valid(session->socket) &&
              ov_socket_set_timeouts(session->socket, config->request_timeout_ms) &&
              ov_socket_random_bytes(client_nonce, sizeof(client_nonce));
    // The hello holds the magic and two single bytes, both name lengths at 6 and 8, a zero field
    // at 10, the nonce at 12 and the names from 44. An id of 4 bytes and a database of 6 make 54
    // bytes.
    if (ok) {
        std::memcpy(hello, "ZFD1", 4);
        hello[4] = 1;
        hello[5] = 0;
        zfd_write_u16(hello + 6, static_cast<uint16_t>(id_length));
        zfd_write_u16(hello + 8, static_cast<uint16_t>(database_length));
        zfd_write_u16(hello + 10, 0);
        std::memcpy(hello + 12, client_nonce, kNonceBytes);
        std::memcpy(hello + 44, config->key_id, id_length);
        std::memcpy(hello + 44 + id_length, config->database, database_length);
        ok = zfd_send_all(session->socket, hello, hello_length);
        zfd_secure_zero(hello, hello_length);
    }
    ok = ok && zfd_receive_all(session->socket, server_hello, sizeof(server_hello)) &&
         std::memcmp(server_hello, "ZFS1", 4) == 0;
    // The server's nonce is at offset 4 and its proof at 36. The proof is checked before the
    // client sends its own, so a server that does not hold the key never receives the client's
    // proof.
    ok = ok && zfd_make_proofs(key, key_length, client_nonce, server_hello + 4, config->key_id,
                               config->database, server_proof, client_proof) &&
         zfd_constant_time_equal(server_proof, server_hello + 36, 32);
    if (ok) {
        unsigned char message[36];
        std::memcpy(message, "ZFC1", 4);
        std::memcpy(message + 4, client_proof, 32);
        ok = zfd_send_all(session->socket, message, sizeof(message));
        zfd_secure_zero(message, sizeof(message));
    }
    // The keys must exist before the next receive, because the server's ready message already
    // comes as an encrypted record. This is also the last use of the nonces, which are wiped next
    // on success and failure alike.
    ok = ok && zfd_derive_session(session, key, key_length, client_nonce, server_hello + 4);
    zfd_secure_zero(client_nonce, sizeof(client_nonce));
    zfd_secure_zero(server_hello, sizeof(server_hello));
    zfd_secure_zero(server_proof, sizeof(server_proof));
    zfd_secure_zero(client_proof, sizeof(client_proof));
    if (ok) {
        unsigned char *ready = nullptr;
        size_t ready_length = 0;
        // This is record number 1 in the server's direction, and decrypting it shows that both
        // sides derived the same keys for it. The length is compared first so that memcmp stays
        // inside the buffer.
        ok = zfd_session_receive(session, &ready, &ready_length) && ready_length == ZFD_READY_BYTES &&
             std::memcmp(ready, ZFD_READY_TEXT, ZFD_READY_BYTES) == 0;
        if (ready != nullptr) {
            zfd_secure_zero(ready, ready_length);
            std::free(ready);
        }
    }
    if (ok) {
        session->host = ov_try_strdup(config->host);
        session->database = ov_try_strdup(config->database);
        ok = session->host != nullptr && session->database != nullptr;
    }
    // Every failure after the allocation ends here, so the socket, the keys and the copied names
    // are released in one place.
    if (!ok) {
        zfd_client_connection_close(session);
        return nullptr;
    }
    return session;
}
