// Calls of the second-generation built-ins from tests: byte ARRAYs from and to hexadecimal
// text, and one call whose arguments and result the helper releases.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "modules/crypto/crypto.h"
#include "runtime/value.h"

namespace crypto_call {

inline ov_value bytes(const std::string &hex) {
    ov_value array = ov_value_array();
    for (size_t i = 0; i + 1 < hex.size(); i += 2) {
        EXPECT_TRUE(ov_array_append(&array, ov_value_integer(std::stoi(hex.substr(i, 2), nullptr, 16))));
    }
    return array;
}

inline ov_value octets(const std::vector<int64_t> &values) {
    ov_value array = ov_value_array();
    for (int64_t v : values) {
        EXPECT_TRUE(ov_array_append(&array, ov_value_integer(v)));
    }
    return array;
}

inline std::string hex_of(const ov_value &array) {
    static const char kDigits[] = "0123456789abcdef";
    std::string text;
    for (uint64_t i = 0; i < ov_array_count(&array); ++i) {
        const int64_t v = ov_array_at(&array, i)->as.integer;
        text += kDigits[(v >> 4) & 15];
        text += kDigits[v & 15];
    }
    return text;
}

struct outcome {
    bool ok = false;
    std::string code;
    ov_value value = ov_value_null();  // owned by the caller
    std::string hex;                   // an ARRAY result as hexadecimal
};

// Calls `name` on the current context; the arguments are released, the result is kept.
inline outcome call(const char *name, std::vector<ov_value> arguments) {
    outcome result;
    zarno_builtin_error error{"stale", "stale"};
    result.ok = zarno_crypto_v2_builtin_invoke(nullptr, name, arguments.data(), arguments.size(),
                                               &result.value, &error);
    if (!result.ok) {
        EXPECT_EQ(result.value.kind, OV_VALUE_NULL) << name;
        result.code = error.code != nullptr ? error.code : "<null>";
    }
    if (result.value.kind == OV_VALUE_ARRAY) {
        result.hex = hex_of(result.value);
    }
    for (ov_value &argument : arguments) {
        ov_value_release(&argument);
    }
    return result;
}

// The code of a failed call ("" on success); the result is released.
inline std::string code(const char *name, std::vector<ov_value> arguments) {
    outcome result = call(name, std::move(arguments));
    ov_value_release(&result.value);
    return result.code;
}

// The hexadecimal ARRAY result, or "error <code>".
inline std::string hex(const char *name, std::vector<ov_value> arguments) {
    outcome result = call(name, std::move(arguments));
    ov_value_release(&result.value);
    return result.ok ? result.hex : "error " + result.code;
}

inline ov_value copy(const ov_value &value) {
    return ov_value_copy(value);
}

}  // namespace crypto_call
