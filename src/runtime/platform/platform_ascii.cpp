// ASCII case helpers. Names of the language (keywords, built-ins, members) are
// matched case-insensitively over A-Z only: the process locale, which start-up
// takes from the environment, must never change which names are equal, and a
// byte above 127 is never folded (a UTF-8 continuation byte stays itself).
#include "runtime/platform/platform.h"

#include <cstring>

bool ov_ascii_iequal(const char *a, const char *b) {
    if (a == b) {
        return true;
    }
    if (a == nullptr || b == nullptr) {
        return false;
    }
    const auto *x = reinterpret_cast<const unsigned char *>(a);
    const auto *y = reinterpret_cast<const unsigned char *>(b);
    for (;; ++x, ++y) {
        if (ov_ascii_to_upper(*x) != ov_ascii_to_upper(*y)) {
            return false;
        }
        if (*x == '\0') {
            return true;
        }
    }
}

bool ov_ascii_iequal_bytes(const char *a, size_t a_length, const char *b, size_t b_length) {
    if (a_length != b_length) {
        return false;
    }
    const auto *x = reinterpret_cast<const unsigned char *>(a);
    const auto *y = reinterpret_cast<const unsigned char *>(b);
    for (size_t i = 0; i < a_length; ++i) {
        if (ov_ascii_to_upper(x[i]) != ov_ascii_to_upper(y[i])) {
            return false;
        }
    }
    return true;
}

bool ov_ascii_iequal_text(const char *bytes, size_t length, const char *text) {
    if (text == nullptr || (bytes == nullptr && length != 0)) {
        return false;
    }
    const auto *x = reinterpret_cast<const unsigned char *>(bytes);
    const auto *y = reinterpret_cast<const unsigned char *>(text);
    for (size_t i = 0; i < length; ++i) {
        // The text's NUL ends the comparison before any byte past it is read.
        if (y[i] == '\0' || ov_ascii_to_upper(x[i]) != ov_ascii_to_upper(y[i])) {
            return false;
        }
    }
    return y[length] == '\0';
}

bool ov_ascii_istarts_with(const char *text, const char *prefix) {
    if (text == nullptr || prefix == nullptr) {
        return false;
    }
    const auto *x = reinterpret_cast<const unsigned char *>(text);
    const auto *y = reinterpret_cast<const unsigned char *>(prefix);
    for (; *y != '\0'; ++x, ++y) {
        // The text's NUL differs from every byte of the prefix, so the walk stops there.
        if (ov_ascii_to_upper(*x) != ov_ascii_to_upper(*y)) {
            return false;
        }
    }
    return true;
}

int ov_ascii_casecmp(const char *a, const char *b) {
    if (a == b) {
        return 0;
    }
    if (a == nullptr) {
        return -1;
    }
    if (b == nullptr) {
        return 1;
    }
    const auto *x = reinterpret_cast<const unsigned char *>(a);
    const auto *y = reinterpret_cast<const unsigned char *>(b);
    for (;; ++x, ++y) {
        unsigned char cx = ov_ascii_to_upper(*x);
        unsigned char cy = ov_ascii_to_upper(*y);
        // The NUL of the shorter text is below every other byte, so "a text
        // that ends first sorts first" falls out of the byte comparison.
        if (cx != cy) {
            return cx < cy ? -1 : 1;
        }
        if (cx == '\0') {
            return 0;
        }
    }
}

char *ov_ascii_upper_dup(const char *text) {
    if (text == nullptr) {
        return nullptr;
    }
    size_t length = std::strlen(text);
    char *copy = ov_xstrndup(text, length);
    for (size_t i = 0; i < length; ++i) {
        copy[i] = static_cast<char>(ov_ascii_to_upper(static_cast<unsigned char>(copy[i])));
    }
    return copy;
}

uint64_t ov_ascii_folded_hash(const char *bytes, size_t length, uint64_t seed) {
    uint64_t hash = 14695981039346656037ull ^ seed;
    const auto *at = reinterpret_cast<const unsigned char *>(bytes);
    for (size_t i = 0; i < length; ++i) {
        hash = (hash ^ ov_ascii_to_upper(at[i])) * 1099511628211ull;
    }
    return hash;
}
