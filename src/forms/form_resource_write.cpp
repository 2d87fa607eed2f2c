// Encoding a bound form as a compiled form resource and storing it atomically (the format is in
// form_resource_format.h).
//
// The writer refuses what the reader refuses: a fresh image is opened by the reader under the
// default limits before a byte reaches the disk, because bundles, the web GUI host and the
// dispatcher open resources only so. A form loaded under raised limits that the defaults refuse
// would otherwise compile and then fail wherever it is used.
//
// Database component controls (SQLite, OstraDB, PostgreSQL) are written without properties:
// their settings name files and servers of the developer's machine, which the application gets
// from its database configuration at run time instead.
#include "forms/form_resource_write.h"

#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "forms/form_load.h"
#include "forms/form_resource_decode.h"
#include "forms/form_resource_format.h"
#include "forms/form_slots.h"
#include "runtime/crc32.h"
#include "runtime/platform/platform.h"
#include "runtime/platform/temp_file.h"
#include "runtime/sha256.h"

namespace {

constexpr char kLimitCode[] = "OVF7210";
constexpr char kMemoryCode[] = "OVF7002";
constexpr char kArgumentCode[] = "OVF7001";
constexpr uint64_t kFirstCapacity = 1024;

// The growing image. Every append reports the first failure at the length reached and makes
// all later appends no-ops, so the encoder reads as a straight list of fields.
struct image_builder {
    uint8_t *data = nullptr;
    uint64_t length = 0;
    uint64_t capacity = 0;
    ov_form_error *error = nullptr;
    bool failed = false;

    ~image_builder() { std::free(data); }

    bool fail(uint32_t status, const char *code, const char *message) {
        if (!failed) {
            ov_form_set_error(error, status, code, length, 0, 0, "%s", message);
            failed = true;
        }
        return false;
    }

    bool reserve(uint64_t extra) {
        if (failed) {
            return false;
        }
        if (extra > UINT64_MAX - length) {
            return fail(OV_FORM_LIMIT_EXCEEDED, kLimitCode, "form resource size overflow");
        }
        const uint64_t needed = length + extra;
        if (needed <= capacity) {
            return true;
        }
        uint64_t grown = capacity == 0 ? kFirstCapacity : capacity;
        while (grown < needed) {
            if (grown > UINT64_MAX / 2) {
                return fail(OV_FORM_LIMIT_EXCEEDED, kLimitCode, "form resource size overflow");
            }
            grown *= 2;
        }
        if (grown > SIZE_MAX) {
            return fail(OV_FORM_LIMIT_EXCEEDED, kLimitCode, "form resource size overflow");
        }
        void *bigger = std::realloc(data, static_cast<size_t>(grown));
        if (bigger == nullptr) {
            return fail(OV_FORM_IO_ERROR, kMemoryCode, "out of memory encoding form resource");
        }
        data = static_cast<uint8_t *>(bigger);
        capacity = grown;
        return true;
    }

    void bytes(const void *from, uint64_t count) {
        if (reserve(count) && count > 0) {
            std::memcpy(data + length, from, static_cast<size_t>(count));
            length += count;
        }
    }

    void u32(uint32_t value) {
        const uint8_t le[4] = {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8),
                               static_cast<uint8_t>(value >> 16),
                               static_cast<uint8_t>(value >> 24)};
        bytes(le, sizeof le);
    }

    void u64(uint64_t value) {
        u32(static_cast<uint32_t>(value));
        u32(static_cast<uint32_t>(value >> 32));
    }

    void flag(bool value) { u32(value ? 1 : 0); }

    void string(const char *text) {
        const size_t count = text != nullptr ? std::strlen(text) : 0;
        if (count > UINT32_MAX) {
            fail(OV_FORM_LIMIT_EXCEEDED, kLimitCode, "form resource string is too large");
            return;
        }
        u32(static_cast<uint32_t>(count));
        bytes(text, count);
    }
};

void put_u16(uint8_t *at, uint16_t value) {
    at[0] = static_cast<uint8_t>(value);
    at[1] = static_cast<uint8_t>(value >> 8);
}

void put_u32(uint8_t *at, uint32_t value) {
    put_u16(at, static_cast<uint16_t>(value));
    put_u16(at + 2, static_cast<uint16_t>(value >> 16));
}

void put_u64(uint8_t *at, uint64_t value) {
    put_u32(at, static_cast<uint32_t>(value));
    put_u32(at + 4, static_cast<uint32_t>(value >> 32));
}

bool is_database_component(uint32_t type) {
    return type == OV_GUI_CONTROL_SQLITE || type == OV_GUI_CONTROL_OSTRADB ||
           type == OV_GUI_CONTROL_POSTGRESQL;
}

// The GUI ABI a reader needs: a DatePicker needs 1.9, a Slider 1.10 whatever else is present.
uint16_t required_gui_abi_minor(const ov_form *form) {
    uint16_t minor = 7;
    for (uint64_t i = 0; i < form->control_count; ++i) {
        if (form->controls[i].type == OV_GUI_CONTROL_SLIDER) {
            return 10;
        }
        if (form->controls[i].type == OV_GUI_CONTROL_DATE_PICKER) {
            minor = 9;
        }
    }
    return minor;
}

void encode_property(image_builder &out, const ov_form_property &property) {
    out.string(property.name);
    out.u32(property.type);
    out.u32(property.line);
    out.u32(property.column);
    switch (property.type) {
        case OV_FORM_PROPERTY_STRING:
            out.string(property.string_value);
            break;
        case OV_FORM_PROPERTY_INTEGER:
            out.u64(static_cast<uint64_t>(property.integer_value));
            break;
        case OV_FORM_PROPERTY_NUMBER: {
            uint64_t bits = 0;
            std::memcpy(&bits, &property.number_value, sizeof bits);
            out.u64(bits);
            break;
        }
        case OV_FORM_PROPERTY_BOOLEAN:
            out.flag(property.boolean_value);
            break;
        default:
            // No value of an unknown type exists to write; the reader refuses the record for
            // its type before it would look for one.
            break;
    }
}

void encode_event(image_builder &out, const ov_form_event &event) {
    out.string(event.name);
    out.u32(event.event_type);
    out.string(event.module);
    out.string(event.slot);
    out.flag(event.optional);
    out.flag(event.bound);
    out.u32(event.routine_kind);
    out.u32(event.parameter_count);
    out.u32(event.line);
    out.u32(event.column);
}

void encode_control(image_builder &out, const ov_form_control &control) {
    out.u32(control.index);
    out.u32(control.parent < 0 ? OV_FORM_RESOURCE_NO_PARENT
                               : static_cast<uint32_t>(control.parent));
    out.u32(control.type);
    out.u32(control.child_count);
    out.u32(control.line);
    out.u32(control.column);
    out.string(control.id);
    const bool database = is_database_component(control.type);
    const uint64_t properties = database ? 0 : control.property_count;
    const uint64_t events = control.event_count;
    // The reader's limits are far below 2^32; a count that does not fit is cut only in a
    // record the verification refuses anyway.
    out.u32(static_cast<uint32_t>(properties));
    for (uint64_t i = 0; i < properties && !out.failed; ++i) {
        encode_property(out, control.properties[i]);
    }
    out.u32(static_cast<uint32_t>(events));
    for (uint64_t i = 0; i < events && !out.failed; ++i) {
        encode_event(out, control.events[i]);
    }
}

void fill_header(uint8_t *image, uint64_t size, uint16_t gui_abi_minor, uint32_t controls) {
    std::memcpy(image, OV_FORM_RESOURCE_MAGIC, sizeof OV_FORM_RESOURCE_MAGIC);
    put_u16(image + OV_FORM_RESOURCE_AT_FORMAT, OV_FORM_RESOURCE_FORMAT_MAJOR);
    put_u16(image + OV_FORM_RESOURCE_AT_FORMAT + 2, OV_FORM_RESOURCE_FORMAT_MINOR);
    put_u16(image + OV_FORM_RESOURCE_AT_GUI_ABI, OV_FORM_RESOURCE_GUI_ABI_MAJOR);
    put_u16(image + OV_FORM_RESOURCE_AT_GUI_ABI_MINOR, gui_abi_minor);
    put_u32(image + OV_FORM_RESOURCE_AT_BYTE_ORDER, OV_FORM_RESOURCE_BYTE_ORDER_MARK);
    put_u32(image + OV_FORM_RESOURCE_AT_CONSTANT_A, 1);
    put_u32(image + OV_FORM_RESOURCE_AT_HEADER_SIZE,
            static_cast<uint32_t>(OV_FORM_RESOURCE_HEADER_SIZE));
    put_u32(image + OV_FORM_RESOURCE_AT_CONSTANT_B, 1);
    put_u64(image + OV_FORM_RESOURCE_AT_IMAGE_SIZE, size);
    put_u64(image + OV_FORM_RESOURCE_AT_PAYLOAD_OFFSET, OV_FORM_RESOURCE_HEADER_SIZE);
    put_u64(image + OV_FORM_RESOURCE_AT_PAYLOAD_SIZE, size - OV_FORM_RESOURCE_HEADER_SIZE);
    const uint8_t *payload = image + OV_FORM_RESOURCE_HEADER_SIZE;
    put_u32(image + OV_FORM_RESOURCE_AT_CRC,
            ov_crc32(payload, static_cast<size_t>(size - OV_FORM_RESOURCE_HEADER_SIZE)));
    put_u32(image + OV_FORM_RESOURCE_AT_CONTROL_COUNT, controls);
    // The identity covers the whole image with its own field zero; it is filled last.
    uint8_t digest[OV_SHA256_DIGEST_SIZE];
    ov_sha256(image, static_cast<size_t>(size), digest);
    std::memcpy(image + OV_FORM_RESOURCE_AT_IDENTITY, digest, sizeof digest);
}

// The system's text for errno, or `fallback` when it gives none.
const char *reason_text(int code, const char *fallback, char *buffer, size_t size) {
    if (code == 0) {
        return fallback;
    }
    const char *text = strerror_r(code, buffer, size);
    return text != nullptr && text[0] != '\0' ? text : fallback;
}

// The folder of `path`: up to its last "/", "/" for a path directly under the root, "." for a
// bare name. NULL when memory fails.
char *output_directory(const char *path) {
    const char *slash = std::strrchr(path, '/');
    if (slash == nullptr) {
        return strdup(".");
    }
    const size_t keep = slash == path ? 1 : static_cast<size_t>(slash - path);
    return strndup(path, keep);
}

bool file_failure(ov_form_error *error, const char *format, const char *name, int code) {
    char buffer[256];
    ov_form_set_error(error, OV_FORM_IO_ERROR, kMemoryCode, 0, 0, 0, format, name,
                      reason_text(code, "unknown error", buffer, sizeof buffer));
    return false;
}

bool ensure_directory(const char *path, ov_form_error *error) {
    char *directory = output_directory(path);
    if (directory == nullptr) {
        ov_form_set_error(error, OV_FORM_IO_ERROR, kMemoryCode, 0, 0, 0,
                          "cannot allocate output-directory path for '%s'", path);
        return false;
    }
    errno = 0;
    bool ready =
        ov_platform_create_directories(directory) && ov_platform_directory_exists(directory);
    if (!ready) {
        const int code = errno;
        char buffer[256];
        ov_form_set_error(error, OV_FORM_IO_ERROR, kMemoryCode, 0, 0, 0,
                          "cannot create output directory '%s' for '%s': %s", directory, path,
                          reason_text(code, "not a directory", buffer, sizeof buffer));
    }
    std::free(directory);
    return ready;
}

// The replace itself; `shown` is the path as the caller named it, for the messages.
bool replace_file_at(const char *path, const char *shown, const uint8_t *image, uint64_t size,
                     ov_form_error *error) {
    const size_t path_length = std::strlen(path);
    static const char kTag[] = ".zarno-form";
    char *stem = static_cast<char *>(std::malloc(path_length + sizeof kTag));
    if (stem == nullptr) {
        ov_form_set_error(error, OV_FORM_IO_ERROR, kMemoryCode, 0, 0, 0,
                          "cannot create temporary file for '%s': %s", shown, "out of memory");
        return false;
    }
    std::memcpy(stem, path, path_length);
    std::memcpy(stem + path_length, kTag, sizeof kTag);
    char *temporary = nullptr;
    const int fd = ov_file_create_exclusive_temporary(stem, &temporary);
    const int create_code = errno;
    std::free(stem);
    if (fd < 0) {
        std::free(temporary);
        return file_failure(error, "cannot create temporary file for '%s': %s", shown, create_code);
    }
    bool stored = false;
    if (!ov_file_write_all(fd, image, size, nullptr)) {
        file_failure(error, "cannot write '%s': %s", temporary, errno);
        (void)close(fd);
    } else if (fsync(fd) != 0) {
        file_failure(error, "cannot flush '%s': %s", temporary, errno);
        (void)close(fd);
    } else if (close(fd) != 0) {
        file_failure(error, "cannot close '%s': %s", temporary, errno);
    } else if (ov_platform_file_exists(path) && !ov_platform_copy_file_mode(path, temporary)) {
        file_failure(error, "cannot replace '%s': %s", shown, errno);
    } else if (!ov_platform_atomic_replace(temporary, path)) {
        file_failure(error, "cannot replace '%s': %s", shown, errno);
    } else {
        stored = true;
    }
    if (!stored) {
        (void)ov_platform_remove_file(temporary);
    }
    std::free(temporary);
    return stored;
}

}  // namespace

bool zarno_forms_replace_file(const char *path, const uint8_t *image, uint64_t size,
                              ov_form_error *error) {
    // A link is written through: renamed over, it would become a plain file holding the new
    // bytes while the file it names kept the old. The temporary is made beside that file, since
    // the rename must stay within one directory.
    char *resolved = nullptr;
    struct stat link_info {};
    if (lstat(path, &link_info) == 0 && S_ISLNK(link_info.st_mode)) {
        resolved = realpath(path, nullptr);
        if (resolved == nullptr) {
            return file_failure(error, "cannot replace '%s': %s", path, errno);
        }
    }
    const bool stored =
        replace_file_at(resolved != nullptr ? resolved : path, path, image, size, error);
    std::free(resolved);
    return stored;
}

bool zarno_forms_build_image(const ov_form *form, uint8_t **out_image, uint64_t *out_size,
                             ov_form_error *error) {
    if (out_image != nullptr) {
        *out_image = nullptr;
    }
    if (out_size != nullptr) {
        *out_size = 0;
    }
    if (form == nullptr || out_image == nullptr || out_size == nullptr) {
        ov_form_set_error(error, OV_FORM_INVALID_ARGUMENT, kArgumentCode, 0, 0, 0,
                          "invalid form-resource output argument");
        return false;
    }
    if (!form->slots_bound) {
        ov_form_set_error(error, OV_FORM_SLOT_MISSING, "OVF7103", 0, 0, 0,
                          "form slots must be successfully bound before compiling .zres");
        return false;
    }
    if (form->control_count > UINT32_MAX) {
        ov_form_set_error(error, OV_FORM_LIMIT_EXCEEDED, kLimitCode, 0, 0, 0,
                          "form contains too many controls");
        return false;
    }
    image_builder out;
    out.error = error;
    if (out.reserve(OV_FORM_RESOURCE_HEADER_SIZE)) {
        std::memset(out.data, 0, static_cast<size_t>(OV_FORM_RESOURCE_HEADER_SIZE));
        out.length = OV_FORM_RESOURCE_HEADER_SIZE;
    }
    out.string(form->name);
    out.string(form->slots_module);
    const auto controls = static_cast<uint32_t>(form->control_count);
    out.u32(controls);
    for (uint64_t i = 0; i < form->control_count && !out.failed; ++i) {
        encode_control(out, form->controls[i]);
    }
    if (out.failed) {
        return false;
    }
    fill_header(out.data, out.length, required_gui_abi_minor(form), controls);
    *out_image = out.data;
    *out_size = out.length;
    out.data = nullptr;
    return true;
}

bool ov_form_write_resource(const ov_form *form, const char *path, ov_form_error *error) {
    ov_form_error_free(error);
    if (form == nullptr) {
        // Refused before the image is built: the encoder has nothing to read.
        ov_form_set_error(error, OV_FORM_INVALID_ARGUMENT, kArgumentCode, 0, 0, 0,
                          "invalid form-resource output argument");
        return false;
    }
    uint8_t *image = nullptr;
    uint64_t size = 0;
    if (!zarno_forms_build_image(form, &image, &size, error)) {
        return false;
    }
    zarno_forms_header header{};
    ov_form *again = zarno_forms_decode_image(form->origin, image, size, nullptr, &header, error);
    bool written = again != nullptr;
    ov_form_free(again);
    if (written && (path == nullptr || path[0] == '\0')) {
        ov_form_set_error(error, OV_FORM_INVALID_ARGUMENT, kArgumentCode, 0, 0, 0,
                          "invalid form-resource output argument");
        written = false;
    }
    written = written && ensure_directory(path, error) &&
              zarno_forms_replace_file(path, image, size, error);
    std::free(image);
    return written;
}

bool ov_form_compile_files(const char *form_path, const char *slots_path, const char *output_path,
                           const OVFormLimits *limits, ov_form_error *error) {
    ov_form_error_free(error);
    ov_form *form = ov_form_load_file(form_path, limits, error);
    const bool compiled = form != nullptr && ov_form_bind_slots_file(form, slots_path, error) &&
                          ov_form_write_resource(form, output_path, error);
    ov_form_free(form);
    return compiled;
}

ov_form_resource *ov_form_compile_memory(const char *origin, const char *form_text,
                                         uint64_t form_length, const char *slots_origin,
                                         const char *slots_text, uint64_t slots_length,
                                         const OVFormLimits *limits, ov_form_error *error) {
    ov_form_error_free(error);
    if (origin == nullptr || origin[0] == '\0' || slots_origin == nullptr ||
        slots_origin[0] == '\0' || form_text == nullptr || form_length == 0 ||
        slots_text == nullptr) {
        ov_form_set_error(error, OV_FORM_INVALID_ARGUMENT, kArgumentCode, 0, 0, 0,
                          "invalid in-memory form compilation argument");
        return nullptr;
    }
    ov_form *form = ov_form_load_memory(origin, reinterpret_cast<const uint8_t *>(form_text),
                                        form_length, limits, error);
    uint8_t *image = nullptr;
    uint64_t size = 0;
    const bool built =
        form != nullptr &&
        ov_form_bind_slots_memory(form, slots_origin, slots_text, slots_length, error) &&
        zarno_forms_build_image(form, &image, &size, error);
    ov_form_free(form);
    if (!built) {
        return nullptr;
    }
    // Each stage cleared the record when it began; the reader does so again.
    ov_form_resource *resource = ov_form_resource_open_memory(origin, image, size, limits, error);
    std::free(image);
    return resource;
}
