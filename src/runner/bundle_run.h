// Running a console bundle: linking its modules and calling its entry routine, inside a
// session with the bundle's databases when it declares database components. It stands above
// the bundle reader and the database providers, which it brings together.
#pragma once

#include <cstdint>

#include "host/bundle.h"

struct ov_vm_config;

// Caller-owned; ov_bundle_run_result_init before use, _free after.
struct ov_bundle_run_result {
    uint32_t size;  // sizeof(ov_bundle_run_result); smaller is refused
    uint8_t succeeded;
    int32_t exit_status;  // 1 after init and whenever the run failed
    uint64_t instructions;
    char *result_text;  // owned: the returned value's text form, when succeeded
    char *error_text;   // owned: the failure value's text form, otherwise
};

ov_bundle_run_result *ov_bundle_run_result_init(ov_bundle_run_result *result);
void ov_bundle_run_result_free(ov_bundle_run_result *result);

// Links the console bundle's modules and runs its entry routine on the calling
// thread (inside a session with the bundle's databases when it declares
// database components). `vm_config` null: the defaults. Returns 0 when the
// entry routine ran to completion, else the bundle status of the failure (1,
// 6, 7 or 8) with the error filled.
[[nodiscard]] uint32_t ov_bundle_run(ov_bundle *bundle, const ov_vm_config *vm_config,
                                     ov_bundle_run_result *result, ov_bundle_error *error);
