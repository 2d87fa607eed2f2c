// Incremental SHA-256 over octet ARRAYs, through the cryptographic library's digest context.
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cstdlib>

#include "modules/binary/binary_internal.h"
#include "modules/task_identity/task_identity.h"
#include "runtime/native_resource.h"
#include "runtime/sha256.h"

namespace zarno_binary {

namespace {

// The bit length of everything fed must fit in 64 bits.
constexpr uint64_t kMaxDigestBytes = (uint64_t{1} << 61) - 1;

// A state whose digest is still null is accepted, because EVP_MD_CTX_free ignores null. The failed
// starts below and the finalizer both rely on this one release.
void free_digest(zb_digest_state *state) {
    EVP_MD_CTX_free(state->digest);
    OPENSSL_cleanse(state, sizeof(*state));
    std::free(state);
}

void zb_digest_finalizer(void *payload, void *) {
    free_digest(static_cast<zb_digest_state *>(payload));
}

// A null answer means that zb_payload has already recorded the error.
zb_digest_state *digest_argument(const zb_call &call) {
    return static_cast<zb_digest_state *>(zb_payload(call, &call.arguments[0], kDigestType));
}

// Closes the state after a failed update or a final; its own error, when any, replaces none
// that the caller is about to report.
bool close_state(const zb_call &call) {
    // Once this close succeeds, a state pointer taken earlier must be treated as gone.
    ov_value copy = call.arguments[0];
    const ov_status status = ov_native_resource_close(call.context, &copy);
    if (status != OV_STATUS_OK) {
        return fail(call, "ZBY1008", "Cannot close binary resource in this execution context.",
                    static_cast<int32_t>(status));
    }
    return true;
}

}  // namespace

bool zb_digest_begin(const zb_call &call) {
    // The zeroed memory sets total to 0 and digest to null, so the state can be handed to
    // free_digest at whichever step fails.
    auto *state = static_cast<zb_digest_state *>(std::calloc(1, sizeof(zb_digest_state)));
    if (state == nullptr) {
        return fail(call, "ZBY1900", "Cannot allocate streaming digest state.");
    }
    state->digest = EVP_MD_CTX_new();
    if (state->digest == nullptr || EVP_DigestInit_ex(state->digest, EVP_sha256(), nullptr) != 1) {
        free_digest(state);
        return fail(call, "ZBY1009", "SHA-256 provider initialization failed.");
    }
    state->execution_id = zarno_task_current_execution_id();
    if (!zb_make_resource(call, kDigestType, state, zb_digest_finalizer)) {
        // A failed zb_make_resource leaves the state with this function; after a success the
        // finalizer releases it.
        free_digest(state);
        return false;
    }
    return true;
}

bool zb_digest_update(const zb_call &call) {
    zb_digest_state *state = digest_argument(call);
    if (state == nullptr) {
        return false;
    }
    unsigned char *bytes = nullptr;
    size_t length = 0;
    if (!zb_bytes(call, &call.arguments[1], &bytes, &length)) {
        return false;
    }
    // Subtracting on the right avoids a sum that could wrap, and total does not exceed the limit,
    // so the difference is not negative. With total 10 below the limit, 10 more bytes pass and 11
    // are refused. The limit of 2^61 - 1 bytes is 2^64 - 8 bits. The test precedes the feeding, so
    // a refused chunk leaves the digest open and unchanged.
    if (length > kMaxDigestBytes - state->total) {
        zb_free_wiped(bytes, length);
        return fail(call, "ZBY1000", "Streaming digest exceeds its 64-bit bit-length limit.");
    }
    // An empty array counts as fed without a call to the library.
    const bool fed = length == 0 || EVP_DigestUpdate(state->digest, bytes, length) == 1;
    zb_free_wiped(bytes, length);
    if (!fed) {
        // The contents of a context are unknown after a failed update, so it must not be fed
        // further. The failure recorded next overwrites one from this close.
        close_state(call);
        return fail(call, "ZBY1009", "SHA-256 provider update failed; digest state is closed.");
    }
    // Bytes are counted after they were accepted, so total matches what the digest has absorbed.
    state->total += length;
    *call.out = ov_value_logical(1);
    return true;
}

bool zb_digest_final(const zb_call &call) {
    zb_digest_state *state = digest_argument(call);
    if (state == nullptr) {
        return false;
    }
    // The array has room for the library's largest digest; SHA-256 fills 32 bytes of it.
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digest_length = 0;
    const bool finished = EVP_DigestFinal_ex(state->digest, digest, &digest_length) == 1 &&
                          digest_length == 32;
    // 32 bytes become 64 hex digits, and the last byte holds the terminator.
    char hex[65] = {};
    if (finished) {
        ov_hex_encode(digest, 32, hex, sizeof(hex));
    }
    OPENSSL_cleanse(digest, sizeof(digest));
    // The state closes in every case: a digest that was finished, or failed to finish, cannot
    // be fed again.
    if (!close_state(call)) {
        OPENSSL_cleanse(hex, sizeof(hex));
        return false;
    }
    // The outcome was kept in a variable because the state is already closed here.
    if (!finished) {
        return fail(call, "ZBY1009", "SHA-256 provider finalization failed; digest state is closed.");
    }
    ov_value text = ov_value_string_n(hex, 64);
    // Wiping before the kind is tested covers both the success and the failed allocation.
    OPENSSL_cleanse(hex, sizeof(hex));
    if (text.kind != OV_VALUE_STRING) {
        return fail(call, "ZBY1900", "Cannot allocate digest result; digest state is closed.");
    }
    *call.out = text;
    return true;
}

// Unlike the final step, this answers true for NULL and for a state that is already closed.
bool zb_digest_close(const zb_call &call) {
    return zb_close(call, &call.arguments[0], kDigestType);
}

}  // namespace zarno_binary
