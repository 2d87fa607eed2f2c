// The limits every form operation works under, and reading a whole input file within them.
// A NULL limits pointer means the defaults everywhere.
#pragma once

#include <cstdint>

#include "forms/form_error.h"

struct OVFormLimits {
    uint32_t struct_size;       // at least the record's size
    uint64_t max_input_bytes;   // largest form text or resource image; 16 MiB
    uint32_t max_controls;      // 10000
    uint32_t max_depth;         // deepest control and JSON nesting; 128
    uint32_t max_string_bytes;  // longest decoded JSON string and resource string; 1 MiB
    uint32_t max_properties;    // per control; 256
    uint32_t max_events;        // per control; 64
};

// The defaults; NULL ignored.
void ov_form_limits_init(OVFormLimits *limits);

// `effective` receives the defaults, then the given record's seven fields (a larger
// struct_size adds nothing). Refuses a short record and any limit of 0 with status 1 and
// "OVF7001"; the error record is not cleared first.
[[nodiscard]] bool ov_form_normalize_limits(const OVFormLimits *given, OVFormLimits *effective,
                                            ov_form_error *error);

// The whole file in a new heap buffer with a NUL added (not counted in *out_length), or NULL
// with the error recorded. `limits` must be an effective record; the file must not be larger
// than its max_input_bytes.
[[nodiscard]] char *ov_form_read_file(const char *path, uint64_t *out_length,
                                      const OVFormLimits *limits, ov_form_error *error);

// How every entry operation on a file starts: the error record is cleared, the limits are made
// effective (into *effective) and the whole file is read under them. The buffer as
// ov_form_read_file gives it, or NULL with the failure recorded.
[[nodiscard]] char *zarno_forms_read_input(const char *path, const OVFormLimits *limits,
                                           OVFormLimits *effective, uint64_t *out_length,
                                           ov_form_error *error);
