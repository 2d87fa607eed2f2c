// Text helpers of the HTTP client: copies, ASCII comparison, the UTF-8 test and the text
// buffer that reports exhausted memory instead of ending the process.
#include <openssl/crypto.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "network/url/url_internal.h"
#include "runtime/platform/platform.h"
#include "runtime/platform/text_copy.h"

// Keeps heap strings and a growing text buffer for the HTTP client, with failures reported through
// return values. Appends of whole texts and single characters all go through zur_buffer_append_n,
// which keeps data NUL-terminated and length exclusive of the NUL; zur_buffer_take then hands the
// text to the caller. Secrets are wiped up to their first NUL before being freed.
void zur_free_secret(char *text) {
    if (text != nullptr) {
        OPENSSL_cleanse(text, std::strlen(text));
        std::free(text);
    }
}

bool zur_replace_owned_string(char **slot, const char *text) {
    // Copying before freeing keeps the old string on failure and lets text point into *slot
    // itself.
    char *copy = ov_try_strdup(text, "");
    if (copy == nullptr) {
        return false;
    }
    std::free(*slot);
    *slot = copy;
    return true;
}

bool zur_buffer_append_n(ov_text_buffer *buffer, const char *bytes, size_t length) {
    if (bytes == nullptr && length != 0) {
        return false;
    }
    if (buffer->length > SIZE_MAX - 1 - length) {
        return false;
    }
    const uint64_t needed = buffer->length + length + 1;
    // With 60 bytes held in a capacity of 64, adding 100 needs 161, so the capacity goes 64, 128,
    // 256. The block may move, so bytes must not point into this buffer.
    if (needed > buffer->capacity) {
        uint64_t capacity = buffer->capacity == 0 ? 64 : buffer->capacity;
        while (capacity < needed) {
            capacity = capacity > SIZE_MAX / 2 ? needed : capacity * 2;
        }
        auto *grown = static_cast<char *>(std::realloc(buffer->data, capacity));
        if (grown == nullptr) {
            return false;
        }
        buffer->data = grown;
        buffer->capacity = capacity;
    }
    if (length != 0) {
        std::memcpy(buffer->data + buffer->length, bytes, length);
    }
    buffer->length += length;
    buffer->data[buffer->length] = '\0';
    return true;
}

bool zur_buffer_append(ov_text_buffer *buffer, const char *text) {
    return text == nullptr || zur_buffer_append_n(buffer, text, std::strlen(text));
}

bool zur_buffer_append_char(ov_text_buffer *buffer, char c) {
    return zur_buffer_append_n(buffer, &c, 1);
}

char *zur_buffer_take(ov_text_buffer *buffer) {
    char *text = buffer->data;
    // A buffer never written to still yields a heap string the caller can free; null means that
    // allocation failed.
    if (text == nullptr) {
        text = ov_try_strdup("");
    }
    buffer->data = nullptr;
    buffer->length = 0;
    buffer->capacity = 0;
    return text;
}
