// The HTTP client's entry points for the interpreter: URLGET, URLPOST and URLREQUEST.
#pragma once

#include <cstdint>

#include "runtime/runtime.h"
#include "runtime/value.h"

struct zarno_url_error {
    uint32_t size;  // set by zarno_url_error_init
    uint32_t status;
    int32_t system_error;
    char code[16];
    char *message;  // heap, owned by the record
};

zarno_url_error *zarno_url_error_init(zarno_url_error *error);
void zarno_url_error_free(zarno_url_error *error);
// The names of statuses 0 to 21; "UNKNOWN" above.
const char *zarno_url_status_name(uint32_t status);

bool zarno_url_is_builtin(const char *name);
[[nodiscard]] bool zarno_url_builtin_invoke(ov_execution_context *context, const char *name,
                                            const ov_value *arguments, uint64_t count,
                                            ov_value *out, zarno_url_error *error);

// The module as the interpreter sees it (url_module.cpp).
struct ov_vm_module;
extern const ov_vm_module zarno_url_module;
