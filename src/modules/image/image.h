// The image module's entry points for the interpreter: members and methods of IMAGE values
// (the images of web forms).
#pragma once

#include <cstdint>

#include "runtime/runtime.h"
#include "runtime/value.h"

struct zarno_image_error {
    uint32_t size;  // set by zarno_image_error_init
    uint32_t status;
    int32_t system_error;
    char code[16];
    char *message;  // heap, owned by the record
};

zarno_image_error *zarno_image_error_init(zarno_image_error *error);
void zarno_image_error_free(zarno_image_error *error);

bool zarno_image_value_is(const ov_value *value);
[[nodiscard]] bool zarno_image_get_member(const ov_value *image, const char *name, ov_value *out,
                                          zarno_image_error *error);
[[nodiscard]] bool zarno_image_invoke(ov_execution_context *context, const ov_value *image,
                                      const char *name, const ov_value *arguments, uint64_t count,
                                      ov_value *out, zarno_image_error *error);

// The module as the interpreter sees it (image_module.cpp).
struct ov_vm_module;
extern const ov_vm_module zarno_image_module;
