// Compiled form resources (.zres, and .ores in older bundles): opening an image, checking it
// step by step, and reading the decoded form. A handle is immutable once open, keeps its own
// copy of the image for re-verification, and its accessors touch no shared state, so different
// handles may be used on different threads.
#pragma once

#include <cstddef>
#include <cstdint>

#include "forms/form.h"
#include "forms/form_error.h"
#include "forms/form_limits.h"

struct ov_form_resource;

// A verified, decoded resource owning a copy of the image, or NULL with the first failure
// recorded. The error record is cleared first; `limits` NULL means the defaults; `origin` NULL
// gives "<memory>". The image is only read.
[[nodiscard]] ov_form_resource *ov_form_resource_open_memory(const char *origin,
                                                             const uint8_t *image, uint64_t size,
                                                             const OVFormLimits *limits,
                                                             ov_form_error *error);
// Reads the file under the limits and opens its bytes with the path as origin.
[[nodiscard]] ov_form_resource *ov_form_resource_open(const char *path, const OVFormLimits *limits,
                                                      ov_form_error *error);
// Opens the retained image again under the default limits and discards the result.
[[nodiscard]] bool ov_form_resource_verify(const ov_form_resource *resource, ov_form_error *error);
void ov_form_resource_close(ov_form_resource *resource);  // NULL ignored

// Accessors answer NULL, 0 or false for a NULL handle; strings are borrowed from the handle.
const char *ov_form_resource_origin(const ov_form_resource *resource);
const char *ov_form_resource_name(const ov_form_resource *resource);
const char *ov_form_resource_slots_module(const ov_form_resource *resource);
uint64_t ov_form_resource_control_count(const ov_form_resource *resource);
const uint8_t *ov_form_resource_id(const ov_form_resource *resource);  // 32 bytes
// 64 lowercase hex digits and a NUL; empty for a NULL handle; a NULL buffer is left alone.
void ov_form_resource_id_hex(const ov_form_resource *resource, char out[65]);
[[nodiscard]] bool ov_form_resource_control_at(const ov_form_resource *resource, uint64_t index,
                                               ov_form_control_info *info);
[[nodiscard]] bool ov_form_resource_property_at(const ov_form_resource *resource,
                                                uint64_t control_index, uint64_t property_index,
                                                ov_form_property_info *info);
[[nodiscard]] bool ov_form_resource_event_at(const ov_form_resource *resource,
                                             uint64_t control_index, uint64_t event_index,
                                             ov_form_event_info *info);

// CRC-32 as zlib computes it (reflected 0xEDB88320, initial and final XOR 0xFFFFFFFF).
uint32_t ov_form_crc32(const uint8_t *data, size_t length);
