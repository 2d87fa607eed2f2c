// The virtual machine handle: what hosts run bytecode through.
//
// An ov_vm holds a configuration (streams, instruction budget, call-depth limit, verification,
// hooks), a runtime and an execution context (its own or borrowed), the native modules of the
// build's static registry registered in that context, an executing flag, a count of attached
// persistent sessions and the profile block of the last execution or session call.
//
// Execution failures are ERROR values inside an ov_vm_execution_result, never statuses:
// OVR3020 (no virtual machine, busy, no prepared module), OVR3021 (re-verification failed),
// OVR3022 (debug hook abort), and every runtime error of the routine that ran. Creation and
// destruction report ov_status values.
//
// Threads: a virtual machine belongs to the thread that created its runtime; the executing
// flag and the session count are plain fields, and the hooks are called on that thread.
#pragma once

#include <cstdint>
#include <cstdio>

#include "runtime/diag.h"
#include "runtime/native_module.h"
#include "runtime/runtime.h"
#include "runtime/value.h"

struct ov_vm;
struct ov_vm_engine_session;
struct ov_vm_engine_options;
struct ov_bytecode_module;

// ---------------------------------------------------------------------------
// Profile block and hooks.

inline constexpr uint32_t OV_VM_PROFILE_OPCODES = 64;

// Zeroed, given its size and modules_executed 1 at the start of every execution and session
// call; elapsed_ns and instructions are written at its end. The event counters move only while
// profiling is on or a profile hook is set.
struct ov_vm_profile {
    uint32_t size;
    uint64_t elapsed_ns;          // monotonic nanoseconds of the last execution or session call
    uint64_t instructions;        // instructions executed
    uint64_t function_calls;      // routine entries (event 1)
    uint64_t function_returns;    // routine exits (event 2)
    uint64_t runtime_errors;      // executions or session calls that ended in an error (event 4)
    uint64_t maximum_call_depth;  // deepest call depth seen at a routine entry
    uint64_t modules_executed;    // 1 from the start of every execution or session call
    uint64_t opcodes[OV_VM_PROFILE_OPCODES];  // per-opcode counts (event 3)
};

enum ov_vm_profile_event_kind : uint32_t {
    OV_VM_PROFILE_ENTER = 1,
    OV_VM_PROFILE_LEAVE = 2,
    OV_VM_PROFILE_INSTRUCTION = 3,
    OV_VM_PROFILE_ERROR = 4,
};

// Valid during the hook call only.
struct ov_vm_profile_event {
    uint32_t size;             // the full record size
    uint32_t kind;             // ov_vm_profile_event_kind
    const char *module_name;   // of the frame's module, else of the active module, else NULL
    const char *routine_name;  // display name of the frame's routine; NULL without a frame
    uint32_t opcode;           // kind 3 only, else 0
    uint64_t call_depth;
    uint64_t instructions;  // executed so far
    uint64_t elapsed_ns;    // since the execution or session call began; 0 when unknown
};

typedef void (*ov_vm_profile_hook)(ov_vm *vm, const ov_vm_profile_event *event, void *user_data);

enum ov_vm_debug_event_kind : uint32_t {
    OV_VM_DEBUG_BEGIN = 1,
    OV_VM_DEBUG_END = 2,
    OV_VM_DEBUG_ENTER = 3,
    OV_VM_DEBUG_LEAVE = 4,
    OV_VM_DEBUG_BEFORE_INSTRUCTION = 5,
    OV_VM_DEBUG_AFTER_INSTRUCTION = 6,
    OV_VM_DEBUG_ERROR = 7,
};

// A location that owns nothing; the texts live while the event (or frame info) is valid.
struct ov_vm_debug_location {
    const char *source_name;  // "<source>" when missing
    uint64_t offset;
    uint32_t line;    // at least 1
    uint32_t column;  // at least 1
};

// Valid during the hook call only.
struct ov_vm_debug_event {
    uint32_t size;  // the full record size
    uint32_t kind;  // ov_vm_debug_event_kind
    const char *module_name;
    const char *module_id;  // 64 lowercase hexadecimal digits
    const char *routine_name;
    uint64_t call_depth;
    uint32_t block;  // kinds 1, 2 and 7: all bits set
    uint64_t instruction_index;
    uint32_t opcode;  // kinds 5 and 6, else 0
    ov_vm_debug_location location;
};

// The engine session and its innermost frame; valid during one debug hook call.
struct ov_vm_debug_cursor {
    ov_vm_engine_session *session;
    struct ov_vm_frame *frame;
};

// A result of 1 aborts (see ov_vm_config); any other result continues.
typedef int (*ov_vm_debug_hook)(ov_vm *vm, const ov_vm_debug_event *event,
                                ov_vm_debug_cursor *cursor, void *user_data);

// ---------------------------------------------------------------------------
// Configuration.

inline constexpr uint64_t OV_VM_DEFAULT_INSTRUCTION_BUDGET = 10000000u;
inline constexpr uint64_t OV_VM_NO_INSTRUCTION_BUDGET = UINT64_MAX;
inline constexpr uint64_t OV_VM_DEFAULT_CALL_DEPTH = 256u;

// Caller-owned; fill with ov_vm_config_init. A record that ends before `registry` is accepted
// (the default registry is used); a shorter one is refused.
struct ov_vm_config {
    uint32_t size;
    FILE *output;                 // standard output when NULL
    FILE *error;                  // standard error when NULL
    uint64_t instruction_budget;  // 0: the default; UINT64_MAX: no budget
    uint64_t call_depth_limit;    // 0: the default
    uint8_t trace_dispatch;       // 1: "[ovm-dispatch]" lines at routine entry and exit
    uint8_t verify_before_execute;
    ov_runtime *runtime;            // borrowed when given
    ov_execution_context *context;  // borrowed when given
    ov_vm_debug_hook debug_hook;
    void *debug_user_data;
    uint8_t debug_step_events;  // 1: debug events 5 and 6 around every instruction
    uint8_t profiling;          // 1: count into the profile block even without a hook
    ov_vm_profile_hook profile_hook;
    void *profile_user_data;
    uint8_t per_opcode_events;  // 1: profile event 3 for every instruction to the hook
    const ov_static_native_module_registry *registry;
};

// The result of one execution. Freed by ov_vm_execution_result_free.
struct ov_vm_execution_result {
    uint8_t ok;      // 1 when the routine returned
    ov_value value;  // the returned value or the ERROR of the failure; owned by the result
    uint64_t instructions;
    int32_t exit_code;  // on success the returned value's exit code, on failure 1
};

// The defaults; returns `config` (NULL stays NULL).
ov_vm_config *ov_vm_config_init(ov_vm_config *config);

// A new virtual machine or NULL; `status_out` (optional) receives an ov_status.
[[nodiscard]] ov_vm *ov_vm_create(const ov_vm_config *config, ov_status *status_out);

// Runs the routine named `entry_name` ("Main" when NULL or empty) of a prepared module once.
[[nodiscard]] ov_vm_execution_result ov_vm_execute(ov_vm *vm, const ov_bytecode_module *module,
                                                   const char *entry_name);

void ov_vm_execution_result_free(ov_vm_execution_result *result);

ov_runtime *ov_vm_runtime(const ov_vm *vm);
ov_execution_context *ov_vm_context(const ov_vm *vm);

// "dedicated-bytecode-dispatch".
const char *ov_vm_engine_name(void);

// Copies the whole profile block when `out` declares a size of at least the full block.
[[nodiscard]] bool ov_vm_profile_snapshot(const ov_vm *vm, ov_vm_profile *out);

// OK (NULL is OK); BUSY while executing or with sessions attached; the status of unloading the
// registered native modules or of destroying an owned runtime (live values). A failure keeps
// the virtual machine usable for a later attempt.
[[nodiscard]] ov_status ov_vm_destroy(ov_vm *vm);

// The exit code of a returned value: an INTEGER modulo 256 (0 to 255), a finite integral
// NUMBER in [-2^63, 2^63) the same of its integer value, anything else 0.
int32_t vm_entry_process_exit_code(const ov_value *value);

// ---------------------------------------------------------------------------
// Internal operations for persistent sessions.

// 1 for NULL, 5 while executing, 2 when the count cannot grow; else fills the engine options
// as ov_vm_execute does (entry "Main"), counts the session and answers 0.
[[nodiscard]] ov_status ov_vm_internal_attach_session(ov_vm *vm, ov_vm_engine_options *options);
void ov_vm_internal_detach_session(ov_vm *vm);
// 1 for NULL, 5 while executing; else resets the profile block, sets executing and answers 0.
[[nodiscard]] ov_status ov_vm_internal_begin_session_call(ov_vm *vm);
void ov_vm_internal_end_session_call(ov_vm *vm);
uint64_t ov_vm_internal_session_count(const ov_vm *vm);

// ---------------------------------------------------------------------------
// Debug stack API: valid only inside a debug hook call, on its cursor. Frame index 0 is the
// innermost frame.

struct ov_vm_debug_frame_info {
    uint32_t size;  // set by the caller to the full record size
    const char *module_name;
    const char *routine_name;
    uint64_t depth;  // 1 for the outermost frame
    uint64_t block;
    uint64_t instruction_index;     // the next instruction of the block
    ov_source_location call_site;   // of the call that created the frame
    ov_vm_debug_location location;  // the instruction being executed, else the routine's span
};

struct ov_vm_debug_local_info {
    uint32_t size;  // set by the caller to the full record size
    uint32_t slot_id;
    const char *name;
    const char *type_name;
    const char *storage_name;
    uint8_t has_value;  // 1 when the frame has a cell for the slot
    ov_value value;     // a copy of the cell's value, owned by the record
};

uint64_t ov_vm_debug_stack_depth(const ov_vm_debug_cursor *cursor);
[[nodiscard]] bool ov_vm_debug_stack_frame(const ov_vm_debug_cursor *cursor, uint64_t index,
                                           ov_vm_debug_frame_info *out);
uint64_t ov_vm_debug_frame_local_count(const ov_vm_debug_cursor *cursor, uint64_t index);
[[nodiscard]] bool ov_vm_debug_frame_local(const ov_vm_debug_cursor *cursor, uint64_t frame_index,
                                           uint64_t slot_index, ov_vm_debug_local_info *out);
void ov_vm_debug_local_info_free(ov_vm_debug_local_info *info);
