// The open procedure of a compiled form resource without the handle around it, shared by
// opening and re-verification.
#pragma once

#include <cstdint>

#include "forms/form.h"
#include "forms/form_limits.h"
#include "runtime/sha256.h"

// What the header gives beside the form.
struct zarno_forms_header {
    uint16_t format_major;
    uint16_t format_minor;
    uint16_t gui_abi_major;
    uint16_t gui_abi_minor;
    uint32_t control_count;
    uint8_t id[OV_SHA256_DIGEST_SIZE];
};

// Checks the image in the documented order and decodes it into a new form whose origin is a
// copy of `origin` ("<memory>" when NULL), or returns NULL with the first failure recorded.
// The error record is not cleared.
[[nodiscard]] ov_form *zarno_forms_decode_image(const char *origin, const uint8_t *image,
                                                uint64_t size, const OVFormLimits *limits,
                                                zarno_forms_header *header, ov_form_error *error);
