// The form error record: what every form operation reports through. Unlike the other records of
// the system the first error recorded wins, so a helper deep in an operation never hides the
// failure that caused it; the entry operations clear the record before they start.
//
// Out of memory is status 2 (IO_ERROR) with code "OVF7002" throughout the component, which never
// ends the process for it.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <cstdio>

enum ov_form_status : uint32_t {
    OV_FORM_OK = 0,
    OV_FORM_INVALID_ARGUMENT = 1,
    OV_FORM_IO_ERROR = 2,
    OV_FORM_INVALID_UTF8 = 3,
    OV_FORM_JSON_ERROR = 4,
    OV_FORM_SCHEMA_ERROR = 5,
    OV_FORM_DUPLICATE_ID = 6,
    OV_FORM_UNKNOWN_CONTROL = 7,
    OV_FORM_INVALID_PROPERTY = 8,
    OV_FORM_INVALID_EVENT = 9,
    OV_FORM_INVALID_HIERARCHY = 10,
    OV_FORM_LIMIT_EXCEEDED = 11,
    OV_FORM_SLOT_SOURCE_ERROR = 12,
    OV_FORM_SLOT_MODULE_MISMATCH = 13,
    OV_FORM_SLOT_MISSING = 14,
    OV_FORM_SLOT_NOT_EXPORTED = 15,
    OV_FORM_SLOT_SIGNATURE_ERROR = 16,
    OV_FORM_RESOURCE_BAD_FORMAT = 17,
    OV_FORM_RESOURCE_UNSUPPORTED_VERSION = 18,
    OV_FORM_RESOURCE_CORRUPT = 19,
    OV_FORM_RESOURCE_CHECKSUM_MISMATCH = 20,
    OV_FORM_RESOURCE_ID_MISMATCH = 21,
};

// Caller-owned; initialise with ov_form_error_init.
struct ov_form_error {
    uint32_t struct_size;  // set by ov_form_error_init
    uint32_t status;       // ov_form_status; 0: nothing recorded
    uint64_t offset;       // byte offset in the input, 0 when none applies
    uint32_t line;         // 1-based position in a text input; 0 for resources, files, arguments
    uint32_t column;
    char code[16];  // "OVF7004"; empty when the setter was given none
    char *message;  // heap, owned by the record; NULL when it could not be allocated
};

// Both ignore NULL. Free releases the message and initialises the record again.
void ov_form_error_init(ov_form_error *error);
void ov_form_error_free(ov_form_error *error);

// Records an error unless the record is NULL or already holds one. The code is cut to 15
// characters; a message that cannot be formatted reads "form operation failed".
void ov_form_set_error(ov_form_error *error, uint32_t status, const char *code, uint64_t offset,
                       uint32_t line, uint32_t column, const char *format, ...)
    __attribute__((format(printf, 7, 8)));
void ov_form_set_error_v(ov_form_error *error, uint32_t status, const char *code, uint64_t offset,
                         uint32_t line, uint32_t column, const char *format, va_list arguments)
    __attribute__((format(printf, 7, 0)));

// "OK" ... "RESOURCE_ID_MISMATCH"; "UNKNOWN" for any other number.
const char *ov_form_status_name(uint32_t status);

// "error <code> at line L, column C: <message>" when the record has a line, else
// "error <code> at byte N: <message>"; nothing for NULL or status 0. Standard error when the
// stream is NULL.
void ov_form_error_print(const ov_form_error *error, FILE *stream);
