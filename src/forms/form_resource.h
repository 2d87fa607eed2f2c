// Compiled form resources (.zres) as the bundle layer opens and verifies them.
#pragma once

#include <cstdint>

struct ov_form_resource;
struct ov_form_limits;

struct ov_form_error {
    uint32_t size;  // set by ov_form_error_init
    uint32_t status;
    uint64_t offset;  // byte offset in the image
    uint32_t line;
    uint32_t column;
    char code[16];
    char *message;  // heap, owned by the record
};

ov_form_error *ov_form_error_init(ov_form_error *error);
// Frees the message and resets the record (size word kept).
void ov_form_error_free(ov_form_error *error);

// A verified, decoded resource owning a copy of the image, or NULL with the record filled.
// `limits` NULL: the default limits.
[[nodiscard]] ov_form_resource *ov_form_resource_open_memory(const char *origin,
                                                             const uint8_t *image, uint64_t size,
                                                             const ov_form_limits *limits,
                                                             ov_form_error *error);
// Checks the resource's own image copy again.
[[nodiscard]] bool ov_form_resource_verify(const ov_form_resource *resource, ov_form_error *error);
const char *ov_form_resource_name(const ov_form_resource *resource);          // borrowed
const char *ov_form_resource_slots_module(const ov_form_resource *resource);  // borrowed
void ov_form_resource_close(ov_form_resource *resource);                      // NULL ignored
