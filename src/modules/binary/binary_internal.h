// What the binary-file module's files share: the two resource payloads, the call record every
// operation gets, and the argument checks.
#pragma once

#include <openssl/evp.h>

#include <cstddef>
#include <cstdint>

#include "modules/binary/binary.h"
#include "runtime/runtime.h"
#include "runtime/value.h"

namespace zarno_binary {

inline constexpr const char *kFileType = "ZARNO.BINARY_FILE";
inline constexpr const char *kDigestType = "ZARNO.SHA256_STATE";

// Every buffer that holds file data or digest input is bounded by this many octets.
inline constexpr uint64_t kMaxOctets = 1048576;
inline constexpr uint64_t kMaxPathBytes = 32768;

struct zb_file_state {
    int descriptor;  // -1 once closed
    bool readable;
    bool writable;
    uint64_t execution_id;
};

struct zb_digest_state {
    EVP_MD_CTX *digest;
    uint64_t execution_id;
    uint64_t total;  // bytes fed so far
};

// One built-in call: the checked context, the arguments and the two result slots.
struct zb_call {
    ov_execution_context *context;
    const ov_value *arguments;
    uint64_t count;
    ov_value *out;
    zarno_binary_error *error;
};

// Records a failure and answers false, so that operations can `return fail(...)`.
bool fail(const zb_call &call, const char *code, const char *message, int32_t system_error = 0);

// A STRING of 1 to `max` bytes, without NUL, in strict UTF-8; the bytes stay the value's.
bool zb_text(const ov_value *value, uint64_t max, const char **bytes, uint64_t *length);

// fsync, retried while a signal interrupts it; 0 or -1 with errno.
int zb_fsync(int descriptor);

// A LOGICAL's truth.
bool zb_truth(const ov_value *value);

// The octets of an ARRAY argument copied into a heap buffer (at least one byte allocated) that
// the caller releases with zb_free_wiped. False with the error recorded.
bool zb_bytes(const zb_call &call, const ov_value *value, unsigned char **bytes, size_t *length);
void zb_free_wiped(void *buffer, size_t length);

// The payload of an open resource of `type_name` that this thread, runtime and task may use;
// NULL with the error recorded.
void *zb_payload(const zb_call &call, const ov_value *value, const char *type_name);

// Makes the resource; on failure the payload is left to the caller and the error recorded.
bool zb_make_resource(const zb_call &call, const char *type_name, void *payload,
                      ov_native_resource_finalizer finalizer);

// BINCLOSE and SHA256CLOSE, and the close after SHA256FINAL.
bool zb_close(const zb_call &call, const ov_value *value, const char *type_name);

// The operations, one per built-in (binary_file.cpp, binary_replace.cpp, binary_digest.cpp).
bool zb_open(const zb_call &call);
bool zb_read(const zb_call &call);
bool zb_write(const zb_call &call);
bool zb_seek(const zb_call &call);
bool zb_tell(const zb_call &call);
bool zb_size(const zb_call &call);
bool zb_flush(const zb_call &call);
bool zb_file_close(const zb_call &call);
bool zb_replace(const zb_call &call);
bool zb_digest_begin(const zb_call &call);
bool zb_digest_update(const zb_call &call);
bool zb_digest_final(const zb_call &call);
bool zb_digest_close(const zb_call &call);

}  // namespace zarno_binary
