// The package error record and the mapping of archive failures onto it.
// Messages quote paths and names from outside, so they are kept whole, never
// cut to a buffer.
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "host/package.h"
#include "host/package_internal.h"
#include "runtime/error_record.h"
#include "runtime/platform/platform.h"

namespace {

constexpr char kDefaultMessage[] = "package error";

constexpr const char *kStatusNames[] = {
    "ok",
    "invalid argument",
    "I/O error",
    "bad package format",
    "unsupported package version",
    "corrupt package",
    "package limit exceeded",
    "package identity mismatch",
    "invalid package module",
    "package signature required",
    "invalid package signature",
    "package capability denied",
    "package not found",
    "package cache error",
};
static_assert(sizeof kStatusNames / sizeof kStatusNames[0] == OV_PACKAGE_CACHE_ERROR + 1);

// Archive status (index) to package status; see package_error_from_archive.
// Status 9 and 10 come from the bundle layer's wider set, never from the
// container, and are mapped for that shared numbering.
constexpr uint32_t kFromArchive[] = {
    OV_PACKAGE_CORRUPT,              // 0: not a failure; treated as unknown
    OV_PACKAGE_INVALID_ARGUMENT,     // 1 invalid argument
    OV_PACKAGE_IO_ERROR,             // 2 I/O error
    OV_PACKAGE_BAD_FORMAT,           // 3 wrong kind or magic
    OV_PACKAGE_UNSUPPORTED_VERSION,  // 4 unsupported format version
    OV_PACKAGE_CORRUPT,              // 5 truncated
    OV_PACKAGE_CORRUPT,              // 6 corrupt or not canonical
    OV_PACKAGE_LIMIT_EXCEEDED,       // 7 limit exceeded
    OV_PACKAGE_IDENTITY_MISMATCH,    // 8 digest mismatch
    OV_PACKAGE_INVALID_SIGNATURE,    // 9
    OV_PACKAGE_NOT_FOUND,            // 10
};

void package_error_vset(ov_package_error *error, uint32_t status, uint64_t offset, const char *code,
                        const char *format, va_list args) {
    ov_error_record::error_record_vset(error, status, offset, code, kDefaultMessage, format, args);
}

// Replaces the record's content: status, offset, `code` (cut to 15 characters) and the message
// formatted whole; a null `format` gives "package error". Null record ignored.
[[gnu::format(printf, 5, 6)]] void package_error_set(ov_package_error *error, uint32_t status,
                                                     uint64_t offset, const char *code,
                                                     const char *format, ...) {
    if (error == nullptr)
        return;
    va_list args;
    va_start(args, format);
    package_error_vset(error, status, offset, code, format, args);
    va_end(args);
}

}  // namespace

ov_package_error *ov_package_error_init(ov_package_error *error) {
    return ov_error_record::error_record_init(error);
}

void ov_package_error_free(ov_package_error *error) {
    ov_error_record::error_record_free(error);
}

const char *ov_package_status_name(uint32_t status) {
    if (status > OV_PACKAGE_CACHE_ERROR)
        return "unknown package status";
    return kStatusNames[status];
}

void ov_package_error_print(const ov_package_error *error, FILE *stream) {
    if (error == nullptr)
        return;
    ov_error_record::error_record_print(error, stream, "package", "OVPKG8000",
                                        ov_package_status_name(error->status));
}

void ov_package_fail(ov_package_error *error, uint32_t status, uint64_t offset, const char *format,
                     ...) {
    if (error == nullptr)
        return;
    char code[16];
    snprintf(code, sizeof code, "OVPKG%u", 8000u + (status % 1000u));
    va_list args;
    va_start(args, format);
    package_error_vset(error, status, offset, code, format, args);
    va_end(args);
}

void package_error_from_archive(ov_package_error *error, const ov_archive_error *archive_error) {
    if (error == nullptr || archive_error == nullptr)
        return;
    uint32_t status = ov_archive_status_translate(archive_error, kFromArchive,
                                                  sizeof kFromArchive / sizeof kFromArchive[0],
                                                  OV_PACKAGE_CORRUPT);
    const char *code = archive_error->code[0] != '\0' ? archive_error->code : "OVPKG8005";
    const char *message =
        archive_error->message != nullptr ? archive_error->message : "archive error";
    package_error_set(error, status, archive_error->offset, code, "%s", message);
}

bool hex_id_valid(const char *text) {
    if (text == nullptr)
        return false;
    size_t length = 0;
    for (; text[length] != '\0'; ++length) {
        if (length == 64 || !ov_ascii_is_xdigit((unsigned char)text[length]))
            return false;
    }
    return length == 64;
}
