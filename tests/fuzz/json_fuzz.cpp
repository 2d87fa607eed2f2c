// JSON arrives from HTTP bodies, WebSocket frames, form descriptions and databases written by
// others. Whatever the bytes, decoding must end in a value or a message, never a crash, and
// must release everything it built when it fails. A decoded value must encode, and its
// encoding must read back to a value that encodes to the same text. A bounded decoding (a
// bound the first byte picks, small enough to be met halfway) must fail or succeed the same
// way, and never pass the bound that the text's size gives it.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "fuzz_runtime.h"
#include "runtime/json.h"
#include "runtime/runtime.h"
#include "runtime/value.h"

namespace {

std::string encode_or_die(const ov_value *value) {
    char *text = nullptr;
    char *error = nullptr;
    if (!ov_json_encode_value(value, &text, &error)) {
        abort();
    }
    std::string result(text);
    free(text);
    return result;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    ov_runtime *runtime = zarno_fuzz_runtime();
    const uint64_t before = zarno_fuzz_live_values(runtime);
    std::string input(reinterpret_cast<const char *>(data), size);  // NUL-terminated copy

    ov_value value;
    char *error = nullptr;
    if (!ov_json_decode_value(input.c_str(), &value, &error)) {
        if (error == nullptr || strncmp(error, "JSON error at byte ", 19) != 0 ||
            value.kind != OV_VALUE_NULL || strlen(error) > 511) {
            abort();
        }
        free(error);
    } else {
        std::string first = encode_or_die(&value);
        ov_value again;
        if (!ov_json_decode_value(first.c_str(), &again, nullptr)) {
            abort();
        }
        if (encode_or_die(&again) != first) {
            abort();
        }
        ov_value_release(&again);
        ov_value_release(&value);
    }
    // Bounded: a text that decodes must still decode under the bound of its size, and any
    // bound must end in the value, TOO_LARGE or the same invalid text, releasing what it built.
    const bool decodes = ov_json_decode_value(input.c_str(), nullptr, nullptr);
    const ov_json_decode_limits fitting{ov_json_decoded_bound(input.size())};
    if (decodes !=
        (ov_json_decode_bounded(input.c_str(), &fitting, nullptr, nullptr) == OV_JSON_DECODE_OK)) {
        abort();
    }
    const ov_json_decode_limits tight{size > 0 ? data[0] * uint64_t{16} + 1 : 1};
    const ov_json_decode_status status =
        ov_json_decode_bounded(input.c_str(), &tight, nullptr, nullptr);
    if ((status == OV_JSON_DECODE_INVALID && decodes) ||
        (status == OV_JSON_DECODE_OK && !decodes)) {
        abort();
    }
    if (zarno_fuzz_live_values(runtime) != before) {
        abort();
    }
    return 0;
}
