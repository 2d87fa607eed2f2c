// The archive error record. Messages are whole: a text longer than the usual
// buffer is formatted again into an allocation of its exact size, never cut.
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "host/archive.h"
#include "host/archive_internal.h"
#include "runtime/error_record.h"
#include "runtime/platform/platform.h"

namespace {

constexpr char kDefaultMessage[] = "archive error";

// A null record is ignored.
void archive_error_vset(ov_archive_error *error, uint32_t status, uint64_t offset, const char *code,
                        const char *format, va_list args) {
    if (error == nullptr)
        return;
    ov_archive_error_free(error);
    ov_error_record::error_record_fill(error, status, offset, code, kDefaultMessage, format, args);
}

// The code of a status ("OVA8001" ...), "" for OK or an unknown number.
const char *ova_status_code(uint32_t status) {
    static const char *const codes[] = {"",        "OVA8001", "OVA8002", "OVA8004", "OVA8005",
                                        "OVA8006", "OVA8007", "OVA8008", "OVA8009"};
    return status < sizeof codes / sizeof codes[0] ? codes[status] : "";
}

}  // namespace

void ov_archive_error_init(ov_archive_error *error) {
    if (error == nullptr)
        return;
    error->status = OV_ARCHIVE_OK;
    error->offset = 0;
    error->code[0] = '\0';
    error->message = nullptr;
}

void ov_archive_error_free(ov_archive_error *error) {
    if (error == nullptr)
        return;
    free(error->message);
    ov_archive_error_init(error);
}

void ov_archive_error_set(ov_archive_error *error, uint32_t status, uint64_t offset,
                          const char *code, const char *format, ...) {
    va_list args;
    va_start(args, format);
    archive_error_vset(error, status, offset, code, format, args);
    va_end(args);
}

void ov_archive_fail(ov_archive_error *error, uint32_t status, uint64_t offset, const char *format,
                     ...) {
    va_list args;
    va_start(args, format);
    archive_error_vset(error, status, offset, ova_status_code(status), format, args);
    va_end(args);
}
