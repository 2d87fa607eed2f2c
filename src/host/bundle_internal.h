// Private helpers of the bundle files: the bundle record, the mapping of archive
// failures, the text rules shared by the reader and the builder, and the service
// guard module.
#ifndef ZARNO_HOST_BUNDLE_INTERNAL_H
#define ZARNO_HOST_BUNDLE_INTERNAL_H

#include <stddef.h>
#include <stdint.h>

#include "host/archive.h"
#include "host/bundle.h"

// Invariant: the archive is of the application kind and passed every check of
// bundle_from_archive; nothing changes after open.
struct ov_bundle {
    ov_archive *archive;  // owned
    uint64_t required_capabilities;
    uint8_t gui_headless_fallback;
    uint8_t gui_trace_events;
    uint8_t web_open_browser;
    uint8_t web_exit_on_disconnect;
};

inline constexpr char OV_BUNDLE_WEB_PREFIX[] = "resources/web/";

// Carries an archive failure over: mapped status, the offset, the archive's
// code ("OVBND9004" when it gave none) and message ("archive error").
void ov_bundle_error_from_archive(ov_bundle_error *error, const ov_archive_error *archive_error);

// One or more ASCII digits and nothing else, without overflow of 64 bits;
// leading zeros are allowed ("064" is 64). No blanks, no sign.
bool ov_bundle_parse_strict_u64(const char *text, uint64_t *out);
// "true" or "false" exactly.
bool ov_bundle_parse_flag(const char *text, uint8_t *out);
// A valid relative path that begins "resources/web/" and has at least one
// more byte.
bool ov_bundle_valid_web_path(const char *text);
bool ov_bundle_valid_target_os(const char *text);
bool ov_bundle_valid_target_arch(const char *text);
bool ov_bundle_valid_gui_backend(const char *text);
// "console", "gui" or "web-gui"; null or empty counts as "console".
bool ov_bundle_valid_kind(const char *text);

// The GUI descriptor rule: at least 26 bytes without NUL, beginning
// "ORVEL-GUI-APPLICATION 1.0\n", then "key=value" lines; each of the seven
// keys has exactly one line with a non-empty value, equal byte for byte to
// the expected one. Other keys and empty values are ignored.
struct bundle_gui_descriptor_expectation {
    const char *application;
    const char *version;
    const char *main_form;
    const char *slots_module;
    const char *backend;
    const char *headless_fallback;
    const char *trace_events;
};
bool ov_bundle_gui_descriptor_matches(const uint8_t *text, uint64_t size,
                                      const bundle_gui_descriptor_expectation *expected);

// ---- service guard module ----

inline constexpr char OV_SERVICE_GUARD_MODULE_NAME[] = "zarno.internal.service_abi_1_11";
inline constexpr char OV_SERVICE_GUARD_ORIGIN[] = "<zarno-service-abi-1.11>";
inline constexpr uint64_t OV_SERVICE_GUARD_IMAGE_SIZE = 620;

// The guard's bytecode image, encoded from its IR on each call: a new heap
// buffer (free()) in *image_out and its size, or false.
[[nodiscard]] bool ov_service_guard_image(uint8_t **image_out, uint64_t *size_out);

#endif  // ZARNO_HOST_BUNDLE_INTERNAL_H
