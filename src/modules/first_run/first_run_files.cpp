// PRIVATEREAD and PRIVATEWRITE: small private files (configuration, key records) that only the
// user can read, in a directory that only the user can enter. The files themselves are the
// platform's (runtime/platform/private_file.h); here each way they can fail gets the built-in's
// code and message.
#include "modules/first_run/first_run_internal.h"
#include "runtime/platform/private_file.h"

namespace zarno_first_run {

bool private_read(const char *path, uint64_t limit, ov_value *out, zarno_builtin_error *error) {
    char *text = nullptr;
    uint64_t length = 0;
    switch (ov_private_file_read(path, limit, &text, &length)) {
        case OV_PRIVATE_FILE_OK:
            *out = ov_value_string_n(text, length);
            ov_private_file_text_free(text, length);
            return true;
        case OV_PRIVATE_FILE_ABSENT:
            // Nothing written yet is not an error: the caller gets NULL and writes a first version.
            return true;
        case OV_PRIVATE_FILE_INVALID:
            return fail(error, "ZFR1002",
                        "PRIVATEREAD requires an absolute filename in a private directory.");
        case OV_PRIVATE_FILE_UNSAFE_DIRECTORY:
            return fail(error, "ZFR1007",
                        "Private configuration directory is inaccessible or unsafe.");
        case OV_PRIVATE_FILE_UNSAFE_FILE:
            return fail(error, "ZFR1007", "Private configuration file is inaccessible or unsafe.");
        case OV_PRIVATE_FILE_NO_MEMORY:
            return fail(error, "ZFR1900", "Cannot allocate private configuration buffer.");
        case OV_PRIVATE_FILE_NOT_PRIVATE:
            return fail(error, "ZFR1007",
                        "Private configuration must be an owned private regular file within the "
                        "size limit.");
        default:
            return fail(error, "ZFR1007",
                        "Private configuration read failed or exceeded bounded UTF-8 text "
                        "requirements.");
    }
}

bool private_write(const char *path, const char *bytes, uint64_t length, ov_value *out,
                   zarno_builtin_error *error) {
    switch (ov_private_file_write(path, bytes, length)) {
        case OV_PRIVATE_FILE_OK:
            *out = ov_value_integer(static_cast<int64_t>(length));
            return true;
        case OV_PRIVATE_FILE_INVALID:
            return fail(error, "ZFR1002",
                        "PRIVATEWRITE requires an absolute filename in a private existing "
                        "directory.");
        case OV_PRIVATE_FILE_NO_ENTROPY:
            return fail(error, "ZFR1006", "Cannot obtain private-file temporary-name entropy.");
        case OV_PRIVATE_FILE_WRITE_FAILED:
            return fail(error, "ZFR1006",
                        "Private atomic file write failed; inspect storage availability and "
                        "permissions.");
        default:
            return fail(error, "ZFR1006",
                        "Private file target must be owned, regular and symlink-free within a "
                        "private directory.");
    }
}

}  // namespace zarno_first_run
