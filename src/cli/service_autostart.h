// The service autostart file of a console bundle (OV_BUNDLE_AUTOSTART_PATH, host/bundle.h):
// its format is described in service_autostart.cpp, which reads it and starts the service.
#pragma once

#include <stddef.h>
#include <stdint.h>

struct ov_bundle;

inline constexpr size_t OV_SERVICE_AUTOSTART_MAX_BYTES = 4096;
inline constexpr size_t OV_SERVICE_SAFE_NAME_MAX = 128;

// 1 to 128 bytes; the first an ASCII letter, digit or "_"; every byte an
// ASCII letter, digit, "-", "." or "_".
bool service_safe_name(const char *text);

// The parsed file: both names NUL-terminated, at most 128 bytes each.
struct service_autostart_config {
    char state_id[OV_SERVICE_SAFE_NAME_MAX + 1];
    char config_file[OV_SERVICE_SAFE_NAME_MAX + 1];
};

// Parses the autostart file's bytes; false for any breach of the format.
bool zarnovm_service_autostart_parse(const uint8_t *bytes, uint64_t size,
                                     service_autostart_config *out);

// Opens the private data directory of `state_id` and runs
// `serve <bundle origin> --config <dir>/<config_file>`; the exit status.
int service_autostart_run(const ov_bundle *bundle, const char *state_id, const char *config_file);
