// The bundle error record and the mapping of archive failures onto it.
// Messages quote paths and names from outside, so they are kept whole, never
// cut to a buffer.
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "host/bundle.h"
#include "host/bundle_internal.h"
#include "runtime/error_record.h"

namespace {

constexpr char kDefaultMessage[] = "bundle error";

constexpr const char *kStatusNames[] = {
    "ok",
    "invalid argument",
    "I/O error",
    "bad bundle format",
    "corrupt bundle",
    "bundle limit exceeded",
    "invalid bundle module",
    "bundle link error",
    "bundle execution error",
    "bundle signature required",
    "invalid bundle signature",
    "bundle capability denied",
};
static_assert(sizeof kStatusNames / sizeof kStatusNames[0] == OV_BUNDLE_CAPABILITY_DENIED + 1);

// Archive status (index) to bundle status. Wrong kind and an unsupported
// format version are both a bad format; truncation, corruption and a digest
// mismatch are a corrupt bundle. Index 9 is the signature status of the wider
// numbering packages and bundles share.
constexpr uint32_t kFromArchive[] = {
    OV_BUNDLE_CORRUPT,            // 0: not a failure; treated as unknown
    OV_BUNDLE_INVALID_ARGUMENT,   // 1 invalid argument
    OV_BUNDLE_IO_ERROR,           // 2 I/O error
    OV_BUNDLE_BAD_FORMAT,         // 3 wrong kind
    OV_BUNDLE_BAD_FORMAT,         // 4 unsupported version
    OV_BUNDLE_CORRUPT,            // 5 truncated
    OV_BUNDLE_CORRUPT,            // 6 corrupt or not canonical
    OV_BUNDLE_LIMIT_EXCEEDED,     // 7 limit exceeded
    OV_BUNDLE_CORRUPT,            // 8 digest mismatch
    OV_BUNDLE_INVALID_SIGNATURE,  // 9
};

void bundle_error_vset(ov_bundle_error *error, uint32_t status, uint64_t offset, const char *code,
                       const char *format, va_list args) {
    ov_error_record::error_record_vset(error, status, offset, code, kDefaultMessage, format, args);
}

}  // namespace

ov_bundle_error *ov_bundle_error_init(ov_bundle_error *error) {
    return ov_error_record::error_record_init(error);
}

void ov_bundle_error_free(ov_bundle_error *error) {
    ov_error_record::error_record_free(error);
}

const char *ov_bundle_status_name(uint32_t status) {
    if (status > OV_BUNDLE_CAPABILITY_DENIED)
        return "unknown bundle status";
    return kStatusNames[status];
}

void ov_bundle_error_print(const ov_bundle_error *error, FILE *stream) {
    if (error == nullptr)
        return;
    ov_error_record::error_record_print(error, stream, "bundle", "OVBND9000",
                                        ov_bundle_status_name(error->status));
}

void ov_bundle_error_set(ov_bundle_error *error, uint32_t status, uint64_t offset, const char *code,
                         const char *format, ...) {
    if (error == nullptr)
        return;
    va_list args;
    va_start(args, format);
    bundle_error_vset(error, status, offset, code, format, args);
    va_end(args);
}

void ov_bundle_fail(ov_bundle_error *error, uint32_t status, uint64_t offset, const char *format,
                    ...) {
    if (error == nullptr)
        return;
    char code[16];
    snprintf(code, sizeof code, "OVBND%u", 9000u + (status % 1000u));
    va_list args;
    va_start(args, format);
    bundle_error_vset(error, status, offset, code, format, args);
    va_end(args);
}

void ov_bundle_error_from_archive(ov_bundle_error *error, const ov_archive_error *archive_error) {
    if (error == nullptr || archive_error == nullptr)
        return;
    uint32_t status = ov_archive_status_translate(archive_error, kFromArchive,
                                                  sizeof kFromArchive / sizeof kFromArchive[0],
                                                  OV_BUNDLE_CORRUPT);
    const char *code = archive_error->code[0] != '\0' ? archive_error->code : "OVBND9004";
    const char *message =
        archive_error->message != nullptr ? archive_error->message : "archive error";
    ov_bundle_error_set(error, status, archive_error->offset, code, "%s", message);
}
