/*
 * Settles the limits for reading a form and loads the input file under them. Caller limits are
 * laid over the defaults and refused if one is zero, and the resulting record then bounds the file
 * size before memory is allocated for it. zarno_forms_read_input runs the two steps in that order
 * and clears the old error first. Failures are recorded in the caller's error record and returned
 * as false or NULL.
 */
#include "forms/form_limits.h"

#include <sys/types.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "runtime/platform/regular_file.h"

namespace {

// Used when the caller passes no limits. A caller that passes a record must fill in all six
// values, because a zero is refused and not replaced by its default.
constexpr uint64_t kDefaultInputBytes = 16u * 1024u * 1024u;
constexpr uint32_t kDefaultControls = 10000;
constexpr uint32_t kDefaultDepth = 128;
constexpr uint32_t kDefaultStringBytes = 1024u * 1024u;
constexpr uint32_t kDefaultProperties = 256;
constexpr uint32_t kDefaultEvents = 64;

// The format must take exactly two strings, the path and then the detail. Line and column are 0,
// as these errors concern the file and not a place in its text.
void file_error(ov_form_error *error, uint32_t status, const char *code, uint64_t offset,
                const char *format, const char *path, const char *detail) {
    ov_form_set_error(error, status, code, offset, 0, 0, format, path, detail);
}

}  // namespace

void ov_form_limits_init(OVFormLimits *limits) {
    if (limits == nullptr) {
        return;
    }
    *limits = OVFormLimits{};
    limits->struct_size = sizeof *limits;
    limits->max_input_bytes = kDefaultInputBytes;
    limits->max_controls = kDefaultControls;
    limits->max_depth = kDefaultDepth;
    limits->max_string_bytes = kDefaultStringBytes;
    limits->max_properties = kDefaultProperties;
    limits->max_events = kDefaultEvents;
}

// With effective NULL the limits are only checked, using a local record. given and effective must
// be different records, since the defaults are written before given is read. After a failure
// effective may hold defaults or refused values, so it must not be used.
bool ov_form_normalize_limits(const OVFormLimits *given, OVFormLimits *effective,
                              ov_form_error *error) {
    OVFormLimits local;
    OVFormLimits *out = effective != nullptr ? effective : &local;
    ov_form_limits_init(out);
    if (given == nullptr) {
        return true;
    }
    // A larger struct_size is accepted, but just the fields known here are copied, and the
    // effective record keeps its own size.
    if (given->struct_size < sizeof(OVFormLimits)) {
        ov_form_set_error(error, OV_FORM_INVALID_ARGUMENT, "OVF7001", 0, 0, 0,
                          "OVFormLimits.struct_size is too small");
        return false;
    }
    out->max_input_bytes = given->max_input_bytes;
    out->max_controls = given->max_controls;
    out->max_depth = given->max_depth;
    out->max_string_bytes = given->max_string_bytes;
    out->max_properties = given->max_properties;
    out->max_events = given->max_events;
    if (out->max_input_bytes == 0 || out->max_controls == 0 || out->max_depth == 0 ||
        out->max_string_bytes == 0 || out->max_properties == 0 || out->max_events == 0) {
        ov_form_set_error(error, OV_FORM_INVALID_ARGUMENT, "OVF7001", 0, 0, 0,
                          "form limits must all be greater than zero");
        return false;
    }
    return true;
}

// Returns a heap buffer with a NUL after the last byte, which the caller frees. On failure the
// result is NULL and *out_length, if given, is 0.
char *ov_form_read_file(const char *path, uint64_t *out_length, const OVFormLimits *limits,
                        ov_form_error *error) {
    if (out_length != nullptr) {
        *out_length = 0;
    }
    if (path == nullptr || limits == nullptr) {
        ov_form_set_error(error, OV_FORM_INVALID_ARGUMENT, "OVF7001", 0, 0, 0,
                          "invalid file-read argument");
        return nullptr;
    }
    // Only a regular file has a size to check against the limit: a directory's is no length, and
    // a FIFO would hold the caller until some writer came.
    const char *refusal = nullptr;
    FILE *file = ov_platform_fopen_regular(path, &refusal);
    if (file == nullptr) {
        // A refusal text takes precedence; without one, errno gives the reason.
        file_error(error, OV_FORM_IO_ERROR, "OVF7002", 0, "cannot open '%s': %s", path,
                   refusal != nullptr ? refusal : std::strerror(errno));
        return nullptr;
    }
    char *data = nullptr;
    if (fseeko(file, 0, SEEK_END) != 0) {
        file_error(error, OV_FORM_IO_ERROR, "OVF7002", 0, "cannot seek '%s': %s", path,
                   std::strerror(errno));
        std::fclose(file);
        return nullptr;
    }
    const off_t end = ftello(file);
    if (end < 0) {
        file_error(error, OV_FORM_IO_ERROR, "OVF7002", 0, "cannot determine size of '%s': %s", path,
                   std::strerror(errno));
        std::fclose(file);
        return nullptr;
    }
    const auto size = static_cast<uint64_t>(end);
    // Checked before the allocation, so an oversized file costs no memory.
    if (size > limits->max_input_bytes) {
        ov_form_set_error(error, OV_FORM_LIMIT_EXCEEDED, "OVF7010", 0, 0, 0,
                          "file '%s' exceeds configured size limit", path);
        std::fclose(file);
        return nullptr;
    }
    if (fseeko(file, 0, SEEK_SET) != 0) {
        file_error(error, OV_FORM_IO_ERROR, "OVF7002", 0, "cannot rewind '%s': %s", path,
                   std::strerror(errno));
        std::fclose(file);
        return nullptr;
    }
    data = static_cast<char *>(std::malloc(static_cast<size_t>(size) + 1));
    if (data == nullptr) {
        ov_form_set_error(error, OV_FORM_IO_ERROR, "OVF7002", 0, 0, 0, "out of memory reading '%s'",
                          path);
        std::fclose(file);
        return nullptr;
    }
    const size_t read = std::fread(data, 1, static_cast<size_t>(size), file);
    // Catches a file that became shorter after it was measured. Bytes added since then are not
    // read. An empty file passes with 0 == 0 and gives an empty text.
    if (read != size) {
        const bool failed = std::ferror(file) != 0;
        // The message is built before free and fclose, which could change errno. The offset is the
        // number of bytes that did arrive.
        file_error(error, OV_FORM_IO_ERROR, "OVF7002", read, "cannot read '%s': %s", path,
                   failed ? std::strerror(errno) : "short read");
        std::free(data);
        std::fclose(file);
        return nullptr;
    }
    std::fclose(file);
    data[size] = '\0';
    if (out_length != nullptr) {
        *out_length = size;
    }
    return data;
}

// effective and out_length must not be NULL. The caller gets the normalized limits back in
// effective, ready to pass on to the parser.
char *zarno_forms_read_input(const char *path, const OVFormLimits *limits, OVFormLimits *effective,
                             uint64_t *out_length, ov_form_error *error) {
    // Releases what an earlier call left in the record, so after a success no old error remains.
    ov_form_error_free(error);
    *out_length = 0;
    if (!ov_form_normalize_limits(limits, effective, error)) {
        return nullptr;
    }
    return ov_form_read_file(path, out_length, effective, error);
}
