// Shared mechanics of the error records of the layers above the runtime (archive, bundle,
// package): each is { size, status, offset, code[16], message } and differs only in its names,
// default code and status table (the archive's record, the oldest, has no size word). Messages
// quote paths and names from outside, so they are kept whole, never cut to a buffer.
#ifndef ZARNO_RUNTIME_ERROR_RECORD_H
#define ZARNO_RUNTIME_ERROR_RECORD_H

#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "runtime/text_format.h"

namespace ov_error_record {

template <class Record>
Record *error_record_init(Record *error) {
    if (error == nullptr)
        return nullptr;
    memset(error, 0, sizeof *error);
    error->size = sizeof(Record);
    return error;
}

// Only a record that went through init may own a message; a zeroed or foreign
// one has nothing to free.
template <class Record>
void error_record_free(Record *error) {
    if (error == nullptr)
        return;
    if (error->size == sizeof(Record))
        free(error->message);
    memset(error, 0, sizeof *error);
}

// Fills status, offset, code (cut to the field) and the formatted message (whole;
// `default_message` for a null format) of a record whose old message is freed already.
template <class Record>
void error_record_fill(Record *error, uint32_t status, uint64_t offset, const char *code,
                       const char *default_message, const char *format, va_list args) {
    error->status = status;
    error->offset = offset;
    if (code != nullptr) {
        size_t length = strnlen(code, sizeof error->code - 1);
        memcpy(error->code, code, length);
        error->code[length] = '\0';
    }
    error->message = ov_text_vformat(default_message, format, args);
}

template <class Record>
void error_record_vset(Record *error, uint32_t status, uint64_t offset, const char *code,
                       const char *default_message, const char *format, va_list args) {
    error_record_free(error);
    error->size = sizeof(Record);
    error_record_fill(error, status, offset, code, default_message, format, args);
}

// "<layer>: error <code>[ at byte <offset>]: <message>\n"
template <class Record>
void error_record_print(const Record *error, FILE *stream, const char *layer,
                        const char *default_code, const char *status_name) {
    if (error == nullptr || error->status == 0)
        return;
    if (stream == nullptr)
        stream = stderr;
    fprintf(stream, "%s: error %s", layer, error->code[0] != '\0' ? error->code : default_code);
    if (error->offset != 0)
        fprintf(stream, " at byte %llu", (unsigned long long)error->offset);
    fprintf(stream, ": %s\n", error->message != nullptr ? error->message : status_name);
}

}  // namespace ov_error_record

#endif  // ZARNO_RUNTIME_ERROR_RECORD_H
