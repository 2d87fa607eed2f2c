/*
 * Makes room before writing: the text append measures its string for the counted append, which
 * reserves first, so a refusal comes before any byte or the length changes.
 */
#include "runtime/text_append.h"

#include <cstdlib>
#include <cstring>

#include "runtime/platform/platform.h"

bool ov_text_buffer_try_reserve(ov_text_buffer *buffer, uint64_t extra, uint64_t first_capacity) {
    // Compared by subtraction because the sum itself could wrap to a small number.
    if (extra > UINT64_MAX - 1 - buffer->length) {
        return false;
    }
    const uint64_t needed = buffer->length + extra + 1;
    if (needed <= buffer->capacity && buffer->data != nullptr) {
        return true;
    }
    uint64_t capacity = buffer->capacity == 0 ? first_capacity : buffer->capacity;
    // Doubling zero would never reach the needed size.
    if (capacity == 0) {
        capacity = 1;
    }
    // From 512 with 1500 needed this stops at 2048; where doubling would overflow, the exact size
    // is taken.
    while (capacity < needed) {
        if (capacity > UINT64_MAX / 2) {
            capacity = needed;
            break;
        }
        capacity *= 2;
    }
    void *grown = ov_memory_resize(buffer->data, buffer->capacity, capacity);
    if (grown == nullptr) {
        return false;
    }
    buffer->data = static_cast<char *>(grown);
    buffer->capacity = capacity;
    if (buffer->length == 0) {
        buffer->data[0] = '\0';
    }
    return true;
}

bool ov_text_buffer_try_append_n(ov_text_buffer *buffer, const char *bytes, uint64_t length) {
    if (buffer == nullptr || (bytes == nullptr && length > 0) ||
        !ov_text_buffer_try_reserve(buffer, length, 512)) {
        return false;
    }
    if (length > 0) {
        std::memcpy(buffer->data + buffer->length, bytes, static_cast<size_t>(length));
    }
    buffer->length += length;
    buffer->data[buffer->length] = '\0';
    return true;
}

bool ov_text_buffer_try_append(ov_text_buffer *buffer, const char *text) {
    // Reserves nothing, so data may still be null afterwards, whereas an empty string gets storage
    // and a terminator.
    if (text == nullptr) {
        return buffer != nullptr;
    }
    return ov_text_buffer_try_append_n(buffer, text, std::strlen(text));
}
