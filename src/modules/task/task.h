// The task module's entry points for the interpreter: starting an ASYNC routine on the
// process-wide task pool, AWAIT, the THREAD built-ins and the members and methods of TASK
// values.
//
// Message slots are caller-owned heap texts: the module frees what a slot held and stores a
// fresh copy; the caller frees what it finds there afterwards.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "runtime/runtime.h"
#include "runtime/value.h"
#include "vm/module_api.h"

// One global variable handed to a task, and what the interpreter hands over to start one: the
// module interface's own records (vm/module_api.h), under the names the task module uses.
// Everything is lent for the duration of zarno_task_start_vm only: the module takes its own
// reference on the bytecode module and deep copies of every value before it returns.
using zarno_task_global = ov_vm_async_global;
using zarno_task_start_request = ov_vm_async_request;

// AWAIT without a time limit.
inline constexpr uint64_t ZARNO_TASK_NO_TIMEOUT = OV_VM_AWAIT_NO_TIMEOUT;

bool zarno_task_value_is(const ov_value *value);

// THREADSTATUS, THREADDONE, THREADERROR, THREADID, THREADPOOLSIZE.
bool zarno_task_is_builtin(const char *name);
[[nodiscard]] bool zarno_task_builtin_invoke(const char *name, const ov_value *arguments,
                                             uint64_t count, ov_value *out, char **message);
[[nodiscard]] bool zarno_task_get_member(const ov_value *task, const char *name, ov_value *out,
                                         char **message);
// On false an ERROR in *out is the error to raise as it is.
[[nodiscard]] bool zarno_task_invoke(ov_execution_context *context, const ov_value *task,
                                     const char *name, const ov_value *arguments, uint64_t count,
                                     ov_value *out, char *code, size_t code_capacity,
                                     char **message);

// Copies the request's values, creates the TASK in the context's runtime and queues it. The
// TASK value (one reference for the caller), or a value that is not a TASK (NULL) with
// *message set and *code (when given) the code of the failure when it has one of its own (the
// deadlock's, when the start waited for room in a full queue), else NULL.
[[nodiscard]] ov_value zarno_task_start_vm(ov_execution_context *context,
                                           const zarno_task_start_request *request,
                                           const char **code, char **message);
// Waits for the task (ZARNO_TASK_NO_TIMEOUT: no limit). True with a copy of its value in the
// caller's runtime; false with the code and message, *out then holding the task's ERROR when
// the task failed.
[[nodiscard]] bool zarno_task_await(ov_execution_context *context, const ov_value *task,
                                    uint64_t timeout_ms, ov_value *out, char *code,
                                    size_t code_capacity, char **message);

// The task's state under its mutex; faulted (3) for anything that is not a reachable TASK.
uint32_t zarno_task_state(const ov_value *task);
// "pending", "running", "completed", "faulted"; "unknown" above 3.
const char *zarno_task_state_name(uint32_t state);

// A TASK already finished with `value` (copied into the context's runtime), faulted or not.
// Offered to hosts. A NULL value with *message on failure.
[[nodiscard]] ov_value zarno_task_create_completed(ov_execution_context *context,
                                                   const ov_value *value, bool faulted,
                                                   char **message);

uint32_t zarno_task_abi_version(void);
bool zarno_task_abi_is_compatible(uint32_t version);

// The module as the interpreter sees it (task_module.cpp), and the entries of its built-ins
// (task.cpp, from builtins.def).
extern const ov_vm_module zarno_task_module;
extern const ov_vm_builtin_entry zarno_task_builtins[];
