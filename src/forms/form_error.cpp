/*
 * Fills, frees and prints the record through which form operations report failure. A record starts
 * zeroed, takes one status with its position and a heap message, and ignores later errors until it
 * is freed or initialised again. Status 0 means nothing recorded to the setters and the printer
 * alike, and the same number indexes the name table.
 */
#include "forms/form_error.h"

#include <cstdlib>
#include <cstring>
#include <iterator>

namespace {

// Indexed by the ov_form_status value, so the order must match the enum: status 21 reads the 22nd
// entry. A name inserted in the middle shifts all names after it.
constexpr const char *kStatusNames[] = {
    "OK",
    "INVALID_ARGUMENT",
    "IO_ERROR",
    "INVALID_UTF8",
    "JSON_ERROR",
    "SCHEMA_ERROR",
    "DUPLICATE_ID",
    "UNKNOWN_CONTROL",
    "INVALID_PROPERTY",
    "INVALID_EVENT",
    "INVALID_HIERARCHY",
    "LIMIT_EXCEEDED",
    "SLOT_SOURCE_ERROR",
    "SLOT_MODULE_MISMATCH",
    "SLOT_MISSING",
    "SLOT_NOT_EXPORTED",
    "SLOT_SIGNATURE_ERROR",
    "RESOURCE_BAD_FORMAT",
    "RESOURCE_UNSUPPORTED_VERSION",
    "RESOURCE_CORRUPT",
    "RESOURCE_CHECKSUM_MISMATCH",
    "RESOURCE_ID_MISMATCH",
};

// The message at its exact size; NULL when the heap refuses it.
char *format_message(const char *format, va_list arguments) {
    va_list measure;
    // The measuring pass uses up the list it reads, so it gets a copy and the original stays fresh
    // for the second pass.
    va_copy(measure, arguments);
    const int length = std::vsnprintf(nullptr, 0, format, measure);
    va_end(measure);
    if (length < 0) {
        // The fallback is copied to the heap because the record later passes its message to free.
        static const char kFallback[] = "form operation failed";
        char *text = static_cast<char *>(std::malloc(sizeof kFallback));
        if (text != nullptr) {
            std::memcpy(text, kFallback, sizeof kFallback);
        }
        return text;
    }
    // The measured length leaves out the terminator: a 6-character message needs 7 bytes.
    char *text = static_cast<char *>(std::malloc(static_cast<size_t>(length) + 1));
    if (text != nullptr) {
        std::vsnprintf(text, static_cast<size_t>(length) + 1, format, arguments);
    }
    return text;
}

}  // namespace

void ov_form_error_init(ov_form_error *error) {
    if (error != nullptr) {
        std::memset(error, 0, sizeof *error);
        error->struct_size = sizeof *error;
    }
}

void ov_form_error_free(ov_form_error *error) {
    if (error != nullptr) {
        std::free(error->message);
        ov_form_error_init(error);
    }
}

void ov_form_set_error_v(ov_form_error *error, uint32_t status, const char *code, uint64_t offset,
                         uint32_t line, uint32_t column, const char *format, va_list arguments) {
    // Status alone closes the record, so callers must pass a nonzero one. Returning here also
    // keeps an owned message from being overwritten and leaked.
    if (error == nullptr || error->status != OV_FORM_OK) {
        return;
    }
    error->struct_size = sizeof *error;
    error->status = status;
    error->offset = offset;
    error->line = line;
    error->column = column;
    error->code[0] = '\0';
    if (code != nullptr) {
        // The bound limits the read as well as the copy, leaving the 16th byte for the terminator.
        const size_t length = strnlen(code, sizeof error->code - 1);
        std::memcpy(error->code, code, length);
        error->code[length] = '\0';
    }
    error->message = format != nullptr ? format_message(format, arguments) : nullptr;
}

void ov_form_set_error(ov_form_error *error, uint32_t status, const char *code, uint64_t offset,
                       uint32_t line, uint32_t column, const char *format, ...) {
    va_list arguments;
    va_start(arguments, format);
    ov_form_set_error_v(error, status, code, offset, line, column, format, arguments);
    va_end(arguments);
}

const char *ov_form_status_name(uint32_t status) {
    return status < std::size(kStatusNames) ? kStatusNames[status] : "UNKNOWN";
}

void ov_form_error_print(const ov_form_error *error, FILE *stream) {
    if (error == nullptr || error->status == OV_FORM_OK) {
        return;
    }
    FILE *out = stream != nullptr ? stream : stderr;
    const char *code = error->code[0] != '\0' ? error->code : "OVF7000";
    const char *message =
        error->message != nullptr ? error->message : ov_form_status_name(error->status);
    // Lines count from 1, so 0 means there is no text position and the byte offset is printed
    // instead.
    if (error->line != 0) {
        std::fprintf(out, "error %s at line %u, column %u: %s\n", code, error->line, error->column,
                     message);
    } else {
        std::fprintf(out, "error %s at byte %llu: %s\n", code,
                     static_cast<unsigned long long>(error->offset), message);
    }
}
