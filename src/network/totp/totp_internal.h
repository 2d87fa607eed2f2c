// Shared by the files of the TOTP module.
#pragma once

#include <cstddef>
#include <cstdint>

#include "vm/builtin_error.h"

// Room for the longest code (8 digits) and its NUL.
inline constexpr size_t ZOTP_CODE_CAPACITY = 9;

// Sets both texts of the pair (when given) and answers false.
inline bool zotp_refuse(zarno_builtin_error *pair, const char *code, const char *message) {
    if (pair != nullptr) {
        pair->code = code;
        pair->message = message;
    }
    return false;
}

// The value of a Base32 data character (A-Z either case, 2-7), or -1.
int zotp_base32_value(unsigned char c);

// HOTP (RFC 4226) with the hash of RFC 6238: the code of `digits` digits and a NUL into
// code[ZOTP_CODE_CAPACITY].
[[nodiscard]] bool zotp_hotp(const unsigned char *key, size_t key_length, uint32_t algorithm,
                             uint64_t counter, uint32_t digits, char *code,
                             zarno_builtin_error *pair);
