// Private to the image module's files: the state behind an IMAGE value and the picture loader.
//
// Invariants: `loaded` is set exactly when bytes, loaded path and asset name are held; the
// bytes are a whole file whose extension and signature agree; the asset name carries the
// current revision, so an older name stops resolving the moment the picture changes.
#pragma once

#include <cstdint>

#include "modules/image/image.h"

struct zarno_image_state {
    char *form_id;
    char *control_id;
    char *static_source;
    char *alternate_text;
    char *loaded_path;  // NULL until a picture is loaded
    char *asset_name;   // NULL until a picture is loaded
    unsigned char *bytes;
    uint64_t byte_count;
    char mime_type[16];  // "image/png", "image/jpeg" or ""
    char extension[5];   // "png", "jpg" or ""
    char scale_mode[12];
    char initial_scale_mode[12];
    uint8_t loaded;
    uint8_t keep_aspect_ratio;
    uint8_t initial_keep_aspect_ratio;
    uint8_t static_source_loaded;
    uint64_t revision;  // 0 until the first load
};

// The one way the module fills an error record; a record below its size is left alone.
void zi_error_set(zarno_image_error *error, uint32_t status, int32_t system_error,
                  const char *code, const char *format, ...)
    __attribute__((format(printf, 5, 6)));

// Loads the file at `path` (`length` bytes, no NUL inside) as the new picture; on any failure
// the state is left as it was.
[[nodiscard]] bool zi_set_image(zarno_image_state *state, const char *path, uint64_t length,
                                bool keep_aspect_ratio, zarno_image_error *error);
// Whether a static source names an existing local file of a supported extension.
bool zi_static_source_is_local_file(const char *source);
// The extension ("png" or "jpg") and MIME type of a path; false when unsupported.
bool zi_supported_extension(const char *path, uint64_t length, const char **extension,
                            const char **mime_type);
