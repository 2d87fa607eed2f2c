// Engine sessions: the execution state the interpreter works in.
//
// An engine session holds the module being run (borrowed: the caller keeps it alive), its
// persistent global and static cells, its class metadata cache, the limits and hooks of the
// run, the call stack and the instruction and depth counters. Every call of a VM routine, from
// a host, another routine, a closure or a method, goes through the session's call mechanism,
// which checks the depth limit, the routine's slot metadata and the arguments, binds slots to
// cells, runs the frame and checks the declared result.
//
// Users: ov_vm_execute builds a temporary session per run; a persistent VM session keeps one
// for its life (globals keep their values from call to call); a task worker makes one per task.
//
// Threads: a session belongs to the thread that has its execution context entered; every public
// operation enters the context (or finds it current) and refuses when another one is current.
#pragma once

#include <cstdint>
#include <cstdio>

#include "runtime/runtime.h"
#include "runtime/value.h"
#include "vm/ir.h"
#include "vm/vm.h"

struct ov_bytecode_module;

// Filled by the caller; ov_vm fills it from its configuration. Missing or zero fields take the
// defaults when a session is created.
struct ov_vm_engine_options {
    const char *entry_name;       // "Main" when NULL or empty
    FILE *output;                 // standard output when NULL
    FILE *error;                  // standard error when NULL
    uint64_t instruction_budget;  // 10,000,000 when 0; UINT64_MAX: no budget
    uint64_t call_depth_limit;    // 256 when 0
    uint8_t trace_dispatch;
    ov_runtime *runtime;
    ov_execution_context *context;
    ov_vm *vm;  // handed to the hooks
    ov_vm_debug_hook debug_hook;
    void *debug_user_data;
    uint8_t debug_step_events;
    uint8_t profiling;
    ov_vm_profile_hook profile_hook;
    void *profile_user_data;
    uint8_t per_opcode_events;
    ov_vm_profile *profile;  // the block to count into, or NULL
};

// A new session on `module` in `context`, or NULL. `error_out` (optional) receives NULL first,
// then the ERROR value of a failure (owned by the caller): OVR3016 (context), OVR3020 (memory),
// OVR3023 (no valid prepared image).
[[nodiscard]] ov_vm_engine_session *ov_vm_engine_session_create(ov_execution_context *context,
                                                                const ov_bytecode_module *module,
                                                                const ov_vm_engine_options *options,
                                                                ov_value *error_out);

// The first function of the session module, in table order, whose name or display name equals
// `name` ASCII case-insensitively; NULL for no session or an empty name.
const ov_ir_function *ov_vm_engine_session_find_function(const ov_vm_engine_session *session,
                                                         const char *name);

// Calls `routine` (a function of the session's module) with lent arguments and an optional
// receiver; the result is owned by the caller.
[[nodiscard]] ov_vm_execution_result ov_vm_engine_session_call_with_receiver(
    ov_vm_engine_session *session, const ov_ir_function *routine, const ov_value *receiver,
    const ov_value *arguments, uint64_t argument_count);
[[nodiscard]] ov_vm_execution_result ov_vm_engine_session_call(ov_vm_engine_session *session,
                                                               const ov_ir_function *routine,
                                                               const ov_value *arguments,
                                                               uint64_t argument_count);

// True while a call runs (executing flag or a current frame).
bool ov_vm_engine_session_is_busy(const ov_vm_engine_session *session);

// A copy of the global's value in *value_out (owned by the caller).
[[nodiscard]] ov_status ov_vm_engine_session_get_global(ov_vm_engine_session *session,
                                                        const char *name, ov_value *value_out);
// Stores a copy of the lent value; NATIVE_ERROR with the OVR3004 error in `error_out` (owned by
// the caller; released when NULL) for a refused type.
[[nodiscard]] ov_status ov_vm_engine_session_set_global(ov_vm_engine_session *session,
                                                        const char *name, const ov_value *value,
                                                        ov_value *error_out);

// OK for NULL; BUSY while a call runs; WRONG_THREAD when the context cannot be entered.
[[nodiscard]] ov_status ov_vm_engine_session_destroy(ov_vm_engine_session *session);

// The one-shot run of ov_vm_execute: a temporary session, the entry routine, the result.
[[nodiscard]] ov_vm_execution_result ov_vm_engine_execute_in_context(
    ov_execution_context *context, const ov_bytecode_module *module,
    const ov_vm_engine_options *options);
