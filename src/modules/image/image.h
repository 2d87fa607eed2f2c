// The image module: IMAGE values, the pictures of web forms' Image controls.
//
// An IMAGE value keeps a whole JPG or PNG file in memory under an asset name that changes with
// every load ("__zarno/image/<form>/<control>/<revision>.<extension>"); the browser fetches the
// picture by that name from the web host, which asks zarno_image_asset_for_path. Pictures are
// never decoded here: the extension and the file's signature are checked, the browser does the
// rest.
#pragma once

#include <cstdint>

#include "runtime/runtime.h"
#include "runtime/value.h"

inline constexpr uint32_t ZARNO_IMAGE_ABI_VERSION = 0x00010000u;
inline constexpr uint32_t ZARNO_IMAGE_MAX_PATH_BYTES = 32768;
inline constexpr uint32_t ZARNO_IMAGE_MAX_FILE_BYTES = 33554432;  // 32 MiB

enum zarno_image_status : uint32_t {
    ZARNO_IMAGE_OK = 0,
    ZARNO_IMAGE_INVALID_ARGUMENT = 1,
    ZARNO_IMAGE_TYPE_ERROR = 2,
    ZARNO_IMAGE_IO_ERROR = 3,
    ZARNO_IMAGE_FORMAT_ERROR = 4,
    ZARNO_IMAGE_LIMIT_EXCEEDED = 5,
    ZARNO_IMAGE_NOT_FOUND = 6,
    ZARNO_IMAGE_OUT_OF_MEMORY = 7,
    ZARNO_IMAGE_RUNTIME_ERROR = 8,
};

struct zarno_image_error {
    uint32_t size;  // set by zarno_image_error_init
    uint32_t status;
    int32_t system_error;  // an errno value, 0 for none
    char code[16];
    char *message;  // heap, owned by the record
};

// Filled by the caller; the texts are lent for the call and copied by creation.
struct zarno_image_spec {
    uint32_t size;
    const char *form_id;     // required, not empty
    const char *control_id;  // required, not empty
    const char *static_source;
    const char *scale_mode;
    const char *alternate_text;
};

// The bytes of a loaded picture, lent while the value lives and its picture stays.
struct zarno_image_asset {
    const unsigned char *bytes;
    uint64_t size;
    const char *mime_type;
};

uint32_t zarno_image_abi_version(void);
bool zarno_image_abi_is_compatible(uint32_t abi);

zarno_image_error *zarno_image_error_init(zarno_image_error *error);
// Frees the message and clears the record, size included: initialise it again before reuse.
void zarno_image_error_free(zarno_image_error *error);
// "OK" ... "RUNTIME_ERROR"; "UNKNOWN" for any other number.
const char *zarno_image_status_name(uint32_t status);

// The defaults: no static source, scale mode "fit", no alternate text.
zarno_image_spec *zarno_image_spec_init(zarno_image_spec *spec);

// A NATIVE_RESOURCE of type "ZARNO.IMAGE" whose payload this thread may reach now.
bool zarno_image_value_is(const ov_value *value);

// A new IMAGE value (one reference for the caller) in the context entered on the runtime's
// owner thread, or the NULL value with the error filled. A static source naming a local JPG or
// PNG file is loaded now.
[[nodiscard]] ov_value zarno_image_create(ov_execution_context *context,
                                          const zarno_image_spec *spec, zarno_image_error *error);
[[nodiscard]] bool zarno_image_snapshot(const ov_value *image, ov_value *out,
                                        zarno_image_error *error);
[[nodiscard]] bool zarno_image_get_member(const ov_value *image, const char *name, ov_value *out,
                                          zarno_image_error *error);
// SetImage, Clear and Snapshot, by name ASCII case-insensitively, with lent arguments. The
// context is not used.
[[nodiscard]] bool zarno_image_invoke(ov_execution_context *context, const ov_value *image,
                                      const char *name, const ov_value *arguments, uint64_t count,
                                      ov_value *out, zarno_image_error *error);

// The loaded picture when `path` is exactly its current asset name; false, with the answer
// cleared, for anything else (an older revision included). Fills no error record.
bool zarno_image_asset_for_path(const ov_value *image, const char *path, zarno_image_asset *asset);

// Stores `value` under a text key, taking over its reference in every case.
[[nodiscard]] bool zi_map_set(ov_value *map, const char *key, ov_value value);

// The module as the interpreter sees it (image_module.cpp).
struct ov_vm_module;
extern const ov_vm_module zarno_image_module;
