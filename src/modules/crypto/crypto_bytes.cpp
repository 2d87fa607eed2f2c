// Byte strings across the script boundary: ARRAY values of INTEGER octets, read into wiped heap
// buffers and written back as new ARRAYs.
#include <openssl/crypto.h>

#include <cstdlib>

#include "modules/crypto/crypto_v2_internal.h"

// malloc(0) may return null, so length 0 asks for one byte; a null result then only ever means
// exhausted memory.
unsigned char *zarno_crypto_alloc(size_t length) {
    return static_cast<unsigned char *>(std::malloc(length != 0 ? length : 1));
}

void zc_clear_free(void *buffer, size_t length) {
    zarno_crypto_wipe_free(buffer, length);
}

// An empty byte string still owns the one byte zarno_crypto_alloc gave it, hence the 1. Resetting
// the fields makes a second call harmless, because a null buffer is skipped.
void zc_bytes_free(zc_bytes *bytes) {
    zc_clear_free(bytes->data, bytes->length != 0 ? bytes->length : 1);
    bytes->data = nullptr;
    bytes->length = 0;
}

// `min` and `max` bound the number of elements, both inclusive. `out` is assigned only after the
// last octet has passed, so a failed read leaves it as it was.
bool zarno_crypto_bytes_read(const ov_value *value, uint64_t min, uint64_t max, zc_bytes *out,
                   zarno_builtin_error *error) {
    if (value->kind != OV_VALUE_ARRAY) {
        return zarno_crypto_fail(error, ZC_INVALID);
    }
    const uint64_t count = ov_array_count(value);
    if (count < min || count > max) {
        return zarno_crypto_fail(error, ZC_INVALID);
    }
    unsigned char *data = zarno_crypto_alloc(static_cast<size_t>(count));
    if (data == nullptr) {
        return zarno_crypto_fail(error, ZC_MEMORY);
    }
    for (uint64_t i = 0; i < count; ++i) {
        const ov_value *element = ov_array_at(value, i);
        if (element->kind != OV_VALUE_INTEGER || element->as.integer < 0 ||
            element->as.integer > 255) {
            // The octets copied before the bad element may belong to a key, so they are wiped with
            // the buffer.
            zc_clear_free(data, static_cast<size_t>(count != 0 ? count : 1));
            return zarno_crypto_fail(error, ZC_INVALID);
        }
        data[i] = static_cast<unsigned char>(element->as.integer);
    }
    out->data = data;
    out->length = static_cast<size_t>(count);
    return true;
}

// Builds the ARRAY in a local value and hands it over at the end; on failure the partial ARRAY is
// released and `out` stays unwritten.
bool zc_result(const unsigned char *bytes, size_t length, ov_value *out,
               zarno_builtin_error *error) {
    ov_value array = ov_value_array();
    for (size_t i = 0; i < length; ++i) {
        if (!ov_array_append(&array, ov_value_integer(bytes[i]))) {
            ov_value_release(&array);
            return zarno_crypto_fail(error, ZC_MEMORY);
        }
    }
    *out = array;
    return true;
}
