// The module interface: how a library module, a provider or a network part meets the
// interpreter.
//
// A module describes itself with one `ov_vm_module` record: its name, the defaults the
// interpreter uses when the module fails without saying why, the built-ins it serves and the
// hooks below, every one optional (NULL, the default: the module takes no part in that kind of
// call). The interpreter knows no module by name.
//
// Built-ins are served by id. A module's entries (`builtins`) come from the rows of its
// builtins.def, each row naming the function that serves it (vm/builtins.def describes the
// rows); installing the modules joins every module's entries and the virtual machine's own into
// one table indexed by id, and refuses an id that two of them serve. A call reaches its entry
// through the id its prepared instruction carries, after the interpreter has checked the
// argument count against the row: no name is compared on the way, and an entry never sees a
// count outside its row's bounds. A native value belongs to the one module whose `owns_value`
// claims it; the installed list's order is the order in which values and MAP values are asked.
//
// One convention for every entry and hook: positional values in (lent), one value out (one
// reference for the caller; *out starts as NULL), true on success. On false the function leaves
// what it knows in the failure record (code, message, or an ERROR value to throw as it is) and
// the interpreter releases whatever *out holds, fills in the module's defaults for what is
// missing, and throws an ERROR with the call's location and call stack where the call was made,
// so that TRY and CATCH see it. On true the failure record is left as it was: the interpreter
// neither reads nor frees it then, so a call that succeeds allocates and frees nothing for it.
//
// The list is installed once, before the first virtual machine runs (the module registry does
// it at start-up; the interpreter's tests install fakes the same way), and read without a lock
// afterwards.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "runtime/platform/platform.h"
#include "runtime/runtime.h"
#include "runtime/value.h"

struct ov_bytecode_module;
struct ov_vm_engine_session;

// One call into a module, as its entry or hook receives it.
struct ov_vm_module_call {
    ov_execution_context *context;  // the session's, else the thread's current one
    const char *name;  // a built-in's name as the call spelled it, for messages; NULL for hooks
    // Private to the interpreter: the session making the call and the call's location, for
    // the origin below and for the virtual machine's own built-ins.
    ov_vm_engine_session *session;
    const ov_source_location *location;
};

// The origin of the bytecode module that made the call (its file, against which relative paths
// resolve); NULL when it has none. Borrowed for the length of the call.
const char *ov_vm_module_call_origin(const ov_vm_module_call *call);

// What a failing call leaves behind. The interpreter initialises it before each call and frees
// it after a call that failed.
struct ov_vm_module_failure {
    char code[32];    // empty: the module's default code
    char *message;    // heap text owned by the record; NULL or empty: the default message
    ov_value thrown;  // an ERROR the module wants thrown unchanged; NULL: none (owned)
};

void ov_vm_module_failure_init(ov_vm_module_failure *failure);
void ov_vm_module_failure_free(ov_vm_module_failure *failure);
// Copies `code` (cut to the field) and `message` (whole) into the record; NULL or empty texts
// leave the defaults in place.
void ov_vm_module_failure_set(ov_vm_module_failure *failure, const char *code, const char *message);
// Takes over a heap message (free()), replacing the one the record held.
void ov_vm_module_failure_take_message(ov_vm_module_failure *failure, char *message);

// The answers of the MAP hooks: a MAP may or may not be one of the module's values.
enum ov_vm_map_answer : int {
    OV_VM_MAP_NOT_MINE = 0,  // not the module's, or not one of its members or methods
    OV_VM_MAP_DONE = 1,      // *out holds the result
    OV_VM_MAP_FAILED = 2,    // the failure record says why
};

// What an ASYNC call hands to the module that runs tasks. Everything is lent for the length of
// the start hook: the module takes its own reference on the bytecode module and deep copies of
// every value before it returns.
struct ov_vm_async_global {
    const char *name;
    const ov_value *value;
};

struct ov_vm_async_request {
    const ov_bytecode_module *module;  // the program being executed
    uint32_t function_index;           // index into the module's IR function table
    const ov_value *receiver;          // the object of an ASYNC method; NULL otherwise
    const ov_value *arguments;
    uint64_t argument_count;
    const ov_vm_async_global *globals;  // the snapshot of the caller's globals
    uint64_t global_count;
    FILE *output;  // NULL: standard output
    FILE *error;   // NULL: standard error
    uint64_t instruction_budget;
    uint64_t call_depth_limit;
    uint8_t trace_dispatch;
};

// AWAIT without a time limit.
inline constexpr uint64_t OV_VM_AWAIT_NO_TIMEOUT = UINT64_MAX;

// How the object that stands for a native value in an ASYNC task's transfer record leaves it:
// dropped with the record, or made into a value of the task's session (the calling thread's
// context). On failure materialize gives a NULL value and leaves its reason in *message.
struct ov_vm_value_transfer {
    void (*release)(void *object);
    ov_value (*materialize)(ov_execution_context *context, void *object, char **message);
};

// Puts a heap copy of `text` (free()) into the message slot `message`, freeing the text it
// held; a NULL slot is left alone. For the hooks that report through a slot.
void ov_vm_message_set(char **message, const char *text);

// The function that serves a built-in: the call (its name as spelled, for messages), the
// arguments, whose count lies within the row's bounds, one value out and the failure record on
// false, as above.
using ov_vm_builtin_function = bool (*)(const ov_vm_module_call *call, const ov_value *arguments,
                                        uint64_t count, ov_value *out,
                                        ov_vm_module_failure *failure);

// What the interpreter may assume of a built-in's function (ov_vm_builtin_entry::flags).
// OV_VM_BUILTIN_PURE: the function runs no program code and waits for nothing, and a call that
// fails has changed nothing, so that calling it again gives the same failure. The interpreter
// then calls it within a run of fused instructions, its arguments read in place, and takes the
// usual way (calling it once more) only when it fails.
inline constexpr uint32_t OV_VM_BUILTIN_PURE = 1u << 0;
// OV_VM_BUILTIN_NUMBER: with one INTEGER or NUMBER argument the function answers what the
// interpreter computes inline for its built-in (SQRT: the square root of a finite value not
// below zero as a NUMBER, positive zero for zero; ABS: the magnitude, of the argument's kind),
// so that a call in a run of fused instructions may be answered without calling it; every
// argument the interpreter does not answer (a negative root, ABS of the least INTEGER, other
// kinds) still goes to the function.
inline constexpr uint32_t OV_VM_BUILTIN_NUMBER = 1u << 1;

// One built-in a module serves: its id in the built-in table, its function and what the
// interpreter may assume of it.
struct ov_vm_builtin_entry {
    uint32_t id;
    ov_vm_builtin_function function;
    uint32_t flags = 0;
};

// The end of a module's entries.
#define OV_VM_BUILTINS_END {0, nullptr, 0}

// Values of a module with this flag belong to the session that made them: an ASYNC call's
// snapshot of the globals leaves them out.
inline constexpr uint32_t OV_VM_MODULE_VALUES_STAY = 1u << 0;

struct ov_vm_module {
    const char *name = nullptr;  // for diagnostics and for tests that replace one module

    // Failure defaults: the code, and the message of each kind of call.
    const char *default_code = nullptr;
    const char *builtin_message = nullptr;
    const char *member_message = nullptr;
    const char *method_message = nullptr;
    uint32_t flags = 0;

    // The built-ins the module serves, made from its builtins.def (OV_VM_BUILTIN_ENTRY), ended
    // by OV_VM_BUILTINS_END; NULL: none.
    const ov_vm_builtin_entry *builtins = nullptr;

    // Native values: whether one is the module's, its declared type kind (OV_TYPE_DATABASE ...;
    // also what TYPEOF names), its members and methods. The receiver is lent to the hooks; the
    // interpreter holds a reference for the length of a method call.
    bool (*owns_value)(const ov_value *value) = nullptr;
    uint32_t (*value_type)(const ov_value *value) = nullptr;
    bool (*get_member)(const ov_vm_module_call *call, const ov_value *value, const char *name,
                       ov_value *out, ov_vm_module_failure *failure) = nullptr;
    bool (*invoke_method)(const ov_vm_module_call *call, const ov_value *receiver, const char *name,
                          const ov_value *arguments, uint64_t count, ov_value *out,
                          ov_vm_module_failure *failure) = nullptr;

    // MAP values that are the module's by their contents (form controls): asked before the
    // MAP's own keys. *out starts as NULL.
    ov_vm_map_answer (*map_member)(const ov_value *map, const char *name, ov_value *out,
                                   ov_vm_module_failure *failure) = nullptr;
    ov_vm_map_answer (*map_method)(const ov_value *map, const char *name, const ov_value *arguments,
                                   uint64_t count, ov_value *out,
                                   ov_vm_module_failure *failure) = nullptr;

    // ASYNC and AWAIT: the module that runs tasks. Start gives the TASK value (one reference)
    // or, on failure, a value that is not one of the module's with the failure record set.
    // Await gives the task's value; on false a thrown ERROR in the record is the routine's own
    // error.
    ov_value (*start_async)(ov_execution_context *context, const ov_vm_async_request *request,
                            ov_vm_module_failure *failure) = nullptr;
    bool (*await_async)(ov_execution_context *context, const ov_value *task, uint64_t timeout_ms,
                        ov_value *out, ov_vm_module_failure *failure) = nullptr;
    // ASYNC: how the module's native values cross into a task, asked by the module that runs
    // tasks for a task's receiver, arguments, globals and result. The object that stands for
    // `value` apart from its session (a reference or a snapshot, the caller's from now on) with
    // *ops set; or NULL with the reason in *message (ov_vm_message_set) when it cannot cross.
    // NULL: no value of the module crosses.
    void *(*capture_transfer)(const ov_value *value, const ov_vm_value_transfer **ops,
                              char **message) = nullptr;
    // Set-up the module does once per process, which the module registry runs for every module
    // it lists before it installs the list: a database provider entering itself in the
    // provider layer's table, an engine attaching to the module it builds on. The interpreter
    // never calls it, so a module may hold nothing but this hook.
    void (*install)(void) = nullptr;
};

// What installing demands beyond one server per id.
enum ov_vm_install_rule : uint32_t {
    OV_VM_INSTALL_PARTIAL = 0,  // ids no module serves stay unknown built-ins (tests' fakes)
    OV_VM_INSTALL_EVERY_BUILTIN = 1,  // every id of the table must be served (the registry)
};

// The built-ins of `module` call into `library`, which the executable may load at its first use
// (runtime/platform/platform.h): each call asks the platform's gate first, and a library that
// cannot be loaded fails the call with the module's code and a message naming the library.
// Takes effect at the next installation.
void ov_vm_module_set_library(const ov_vm_module *module, ov_platform_lazy_library library);

// Installs `modules` (`count` records, in the order values are asked; the array and the records
// must stay alive while installed) together with the virtual machine's own built-ins. Refuses,
// keeping the installed list, a list in which two modules (or a module and the virtual machine)
// serve one id, a module entry whose id is not in the built-in table or has no function, and,
// under OV_VM_INSTALL_EVERY_BUILTIN, an id no module serves: false with the reason in *message
// (a heap text the caller frees; may be NULL). NULL installs the empty list. Call it while no
// virtual machine runs.
[[nodiscard]] bool ov_vm_modules_install(const ov_vm_module *const *modules, size_t count,
                                         ov_vm_install_rule rule, char **message);

// The installed module that serves built-in `id` of the built-in table; NULL for the virtual
// machine's own built-ins, for ids no installed module serves, for id 0 and for ids beyond the
// table.
const ov_vm_module *ov_vm_module_for_builtin(uint32_t id);

// The installed module whose `owns_value` claims `value`; NULL for none (and for every value
// that is not a native resource).
const ov_vm_module *ov_vm_module_for_value(const ov_value *value);
