// The VornDB client's entry points for the interpreter: ZCONNECT, ZCONNECTED, ZEXECUTE, ZQUERY
// and ZDISCONNECT on the running thread's connection.
#pragma once

#include <cstdint>

#include "runtime/runtime.h"
#include "runtime/value.h"
#include "vm/module_api.h"

struct zarno_vorndb_error {
    uint32_t size;  // set by zarno_vorndb_error_init
    uint32_t status;
    int32_t native_code;
    char code[16];
    char *message;  // heap, owned by the record
};

zarno_vorndb_error *zarno_vorndb_error_init(zarno_vorndb_error *error);
void zarno_vorndb_error_free(zarno_vorndb_error *error);
// "OK" ... "OUT_OF_MEMORY"; "UNKNOWN" beyond 8.
const char *zarno_vorndb_status_name(uint32_t status);

// The interface version 1.0 (0x00010000); only that exact value is compatible.
uint32_t zarno_vorndb_abi_version(void);
bool zarno_vorndb_abi_is_compatible(uint32_t version);

bool zarno_vorndb_is_builtin(const char *name);
// `context` NULL: the current one. `origin` is the calling module's origin path, the base of
// relative configuration paths.
[[nodiscard]] bool zarno_vorndb_builtin_invoke_at(ov_execution_context *context, const char *name,
                                                  const ov_value *arguments, uint64_t count,
                                                  const char *origin, ov_value *out,
                                                  zarno_vorndb_error *error);

// The same without a base path: relative configuration paths are looked up in the current
// directory, then beside the executable.
[[nodiscard]] bool zarno_vorndb_builtin_invoke(ov_execution_context *context, const char *name,
                                               const ov_value *arguments, uint64_t count,
                                               ov_value *out, zarno_vorndb_error *error);

// The module as the interpreter sees it (vorndb_module.cpp), and the entries of its built-ins
// (vorndb.cpp, from builtins.def).
extern const ov_vm_module zarno_vorndb_module;
extern const ov_vm_builtin_entry zarno_vorndb_builtins[];
