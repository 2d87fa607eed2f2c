// Native modules: sets of named functions written against the runtime's binary interface,
// registered in one runtime and called by module and function name.
//
// A module reaches the runtime only through the runtime API table it is handed, so that it can
// be built apart from the host. Modules come from a dynamic library exporting the entry symbol
// `orvel_native_module_v1`, or from a static registry of entry functions linked into the
// executable and returned by `orvel_static_native_module_registry_v1`.
//
// This is a C interface: the functions have C linkage and every record is standard-layout.
// Records that cross it begin with a u32 size word that their writer sets to the full size of
// the record as defined here; the runtime refuses a smaller one.
//
// The context rule: every call taking an execution context requires it to be entered, to be
// the top of the calling thread's context stack and to have been entered by that thread;
// otherwise the call answers INVALID_ARGUMENT. Nothing here is locked: the module list and its
// counters belong to the thread inside the runtime.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "runtime/native_resource.h"
#include "runtime/platform/platform.h"
#include "runtime/runtime.h"
#include "runtime/value.h"

extern "C" {

struct ov_runtime_api_table;
struct ov_native_module;

// A native function. `arguments` are borrowed. The function stores its result, and on failure
// optionally an ERROR or other value in `error`, each carrying one reference.
typedef ov_status (*ov_native_function)(ov_execution_context *context, const ov_value *arguments,
                                        uint64_t argument_count, ov_value *result, ov_value *error,
                                        void *user_data);

// An on-load or on-unload hook. While it runs, creating a native resource answers BUSY.
typedef ov_status (*ov_native_module_hook)(ov_execution_context *context,
                                           const ov_runtime_api_table *api, void *user_data);

// The largest count: a maximum argument count without bound.
#define OV_NATIVE_ARGUMENTS_UNBOUNDED UINT64_MAX

struct ov_native_function_descriptor {
    uint32_t size;
    const char *name;             // not empty; unique within the module (any letter case)
    uint64_t minimum_arguments;   //
    uint64_t maximum_arguments;   // at least the minimum, or OV_NATIVE_ARGUMENTS_UNBOUNDED
    uint64_t reserved;            // copied, never read
    ov_native_function function;  // required
    void *user_data;              // passed to the function
};

// What a module's entry function returns. The runtime copies what it keeps.
struct ov_native_module_descriptor {
    uint32_t size;
    uint32_t abi_version;  // accepted when ov_runtime_abi_is_compatible holds
    const char *name;      // not empty; unique among a runtime's modules (any letter case)
    const char *version;   // NULL means "0.0.0"
    uint64_t function_count;
    const ov_native_function_descriptor *functions;  // required when the count is not 0
    ov_native_module_hook on_load;                   // may be NULL
    ov_native_module_hook on_unload;                 // may be NULL
    void *user_data;                                 // passed to both hooks
};

// The dynamic-library entry symbol and every static registry entry have this type.
typedef const ov_native_module_descriptor *(*ov_native_module_entry)(void);

#define OV_NATIVE_MODULE_ENTRY_SYMBOL "orvel_native_module_v1"
#define OV_STATIC_NATIVE_REGISTRY_ABI 0x00010000u

struct ov_static_native_module_registry {
    uint32_t size;
    uint32_t abi_version;  // exactly OV_STATIC_NATIVE_REGISTRY_ABI
    uint64_t entry_count;
    const ov_native_module_entry *entries;
};

// The runtime's record of a registered module: the handle that registration and loading
// return. Read it through ov_native_module_name and ov_native_module_version.
struct ov_native_module {
    ov_runtime *runtime;
    ov_native_module *next;  // the runtime's list, newest first
    char *name;
    char *version;
    // Copies of the descriptors with the size word set to the full size and the name replaced
    // by the runtime's own copy.
    ov_native_function_descriptor *functions;
    uint64_t function_count;
    ov_native_module_hook on_load;
    ov_native_module_hook on_unload;
    void *user_data;
    ov_platform_library *library;  // the library it was loaded from, or NULL
    uint8_t loaded;
    uint64_t active_calls;
    uint64_t live_resources;  // open native resources created during its calls
};

// The table of core functions handed to modules; one static table for every runtime.
struct ov_runtime_api_table {
    uint32_t size;         // the table's full size
    uint32_t abi_version;  // OV_RUNTIME_ABI_VERSION
    ov_value (*value_null)(void);
    ov_value (*value_logical)(uint32_t truth);
    ov_value (*value_integer)(int64_t value);
    ov_value (*value_number)(double value);
    ov_value (*value_decimal)(const char *text, bool *ok);
    ov_value (*value_string)(const char *text);
    ov_value (*value_copy)(ov_value value);
    void (*value_release)(ov_value *slot);
    const char *(*value_kind_name)(uint32_t kind);
    char *(*value_to_string)(const ov_value *value);
    void (*value_string_free)(char *text);
    bool (*value_equal)(const ov_value *a, const ov_value *b);
    uint64_t (*value_length)(const ov_value *value, bool *ok);
    ov_runtime *(*value_runtime)(const ov_value *value);
    uint64_t (*value_object_id)(const ov_value *value);
    ov_value (*value_array)(void);
    ov_value (*value_map)(void);
    bool (*array_append)(ov_value *array, ov_value value);
    bool (*array_set)(ov_value *array, uint64_t index, ov_value value);
    bool (*array_insert)(ov_value *array, uint64_t index, ov_value value);
    bool (*array_remove)(ov_value *array, uint64_t index, ov_value *out);
    uint64_t (*array_count)(const ov_value *array);
    ov_value *(*array_at)(const ov_value *array, uint64_t index);
    bool (*map_set)(ov_value *map, ov_value key, ov_value value);
    bool (*map_has)(const ov_value *map, const ov_value *key);
    ov_value *(*map_get)(const ov_value *map, const ov_value *key);
    bool (*map_remove)(ov_value *map, const ov_value *key, ov_value *out);
    uint64_t (*map_count)(const ov_value *map);
    ov_value (*value_error)(const char *code, const ov_source_location *location,
                            const char *message);
    ov_value (*native_resource_create)(ov_execution_context *context,
                                       const ov_native_resource_info *info, ov_status *status_out);
    ov_status (*native_resource_close)(ov_execution_context *context, ov_value *value);
    bool (*native_resource_is_closed)(const ov_value *value);
    const char *(*native_resource_type_name)(const ov_value *value);
    void *(*native_resource_payload)(const ov_value *value);
    ov_strong_handle *(*strong_handle_create)(ov_runtime *runtime, const ov_value *value,
                                              ov_status *status_out);
    ov_value (*strong_handle_get)(const ov_strong_handle *handle);
    void (*strong_handle_release)(ov_strong_handle *handle);
    ov_weak_reference *(*weak_reference_create)(ov_runtime *runtime, const ov_value *value,
                                                ov_status *status_out);
    void (*weak_reference_retain)(ov_weak_reference *weak);
    void (*weak_reference_release)(ov_weak_reference *weak);
    bool (*weak_reference_is_alive)(const ov_weak_reference *weak);
    ov_value (*weak_reference_lock)(const ov_weak_reference *weak);
    void *(*runtime_allocate)(ov_runtime *runtime, size_t size);
    void *(*runtime_callocate)(ov_runtime *runtime, size_t count, size_t size);
    void *(*runtime_reallocate)(ov_runtime *runtime, void *pointer, size_t size);
    void (*runtime_free)(ov_runtime *runtime, void *pointer);
    ov_runtime *(*execution_context_runtime)(const ov_execution_context *context);
    uint64_t (*platform_current_thread_id)(void);
    ov_status (*runtime_get_stats)(const ov_runtime *runtime, ov_runtime_stats *stats);
    ov_status (*runtime_collect_cycles)(ov_runtime *runtime, uint64_t *freed_out);
    ov_status (*runtime_request_collection)(ov_runtime *runtime);
    ov_status (*execution_context_set_host_action_handler)(ov_execution_context *context,
                                                           ov_host_action_handler handler,
                                                           void *user_data);
    ov_status (*execution_context_dispatch_host_action)(ov_execution_context *context,
                                                        uint32_t kind, const char *target_form,
                                                        char *message, size_t capacity);
};

// ---------------------------------------------------------------------------
// Registration, loading and calls.

// Registers a descriptor in the context's runtime; `module_out` (optional) is set to NULL first
// and receives the module. INVALID_ARGUMENT (context rule, NULL or short descriptor, NULL or
// empty name, functions without an array, a malformed function), ABI_MISMATCH, ALREADY_EXISTS
// (a module or, within the module, a function of the same name in any letter case),
// OUT_OF_MEMORY, or the on-load hook's own failure. A failure leaves nothing registered.
[[nodiscard]] ov_status ov_runtime_register_native_module(
    ov_execution_context *context, const ov_native_module_descriptor *descriptor,
    ov_native_module **module_out);

// Opens a dynamic library (immediate binding, local symbols), calls its
// `orvel_native_module_v1` and registers the descriptor; the module keeps the library open.
// NATIVE_ERROR with a message in `message` (when given) when the library cannot be opened, the
// symbol is missing or the entry returns no descriptor; otherwise the statuses of registration
// (the library is closed again on every failure).
[[nodiscard]] ov_status ov_runtime_load_native_module(ov_execution_context *context,
                                                      const char *path,
                                                      ov_native_module **module_out, char *message,
                                                      size_t capacity);

// Runs the on-unload hook, then unregisters and frees the module and closes its library.
// INVALID_ARGUMENT (context rule, NULL, another runtime's module); BUSY while a call of the
// module runs or a resource it created is open; NOT_FOUND when it is not registered; the
// hook's failure (the module then stays registered).
[[nodiscard]] ov_status ov_runtime_unload_native_module(ov_execution_context *context,
                                                        ov_native_module *module);

// Calls module_name.function_name (both matched in any letter case). `result` and `error` are
// set to NULL first. INVALID_ARGUMENT (context rule, NULL names or slots, a count without its
// array, a count outside the function's range, an argument or returned value of another
// runtime: both slots are then released); NOT_FOUND; otherwise the function's status with the
// values it left.
[[nodiscard]] ov_status ov_runtime_invoke_native(ov_execution_context *context,
                                                 const char *module_name, const char *function_name,
                                                 const ov_value *arguments, uint64_t argument_count,
                                                 ov_value *result, ov_value *error);

const char *ov_native_module_name(const ov_native_module *module);     // NULL for NULL
const char *ov_native_module_version(const ov_native_module *module);  // NULL for NULL

// The runtime API table (static, shared by every runtime).
const ov_runtime_api_table *ov_runtime_api(void);

// ---------------------------------------------------------------------------
// Static registries.

// Size word, ABI word OV_STATIC_NATIVE_REGISTRY_ABI, no entries. NULL ignored.
void ov_static_native_module_registry_init(ov_static_native_module_registry *registry);

// True when the registry is valid (a NULL registry and one of 0 entries are). `message`, when
// given, is emptied first and receives the first problem found. Entries are called to check
// their descriptors.
[[nodiscard]] bool ov_static_native_module_registry_validate(
    const ov_static_native_module_registry *registry, char *message, size_t capacity);

// The entry count of a registry whose size and ABI words are acceptable, else 0.
uint64_t ov_static_native_module_count(const ov_static_native_module_registry *registry);

// The descriptor entry `index` returns; NULL for an unacceptable registry, an index out of
// range, or a missing array or entry.
const ov_native_module_descriptor *ov_static_native_module_descriptor_at(
    const ov_static_native_module_registry *registry, uint64_t index);

// Registers every entry in order into modules[0..count). `count_out` is set to 0 first and to
// the entry count on success. INVALID_ARGUMENT for a NULL context, a registry that fails
// validation, or a module array missing or smaller than the entry count; a registry that is
// NULL, unacceptable or empty registers nothing (OK). On the first failure the modules already
// registered are unloaded again, newest first, their slots cleared, and the failure returned.
[[nodiscard]] ov_status ov_static_native_modules_register(
    ov_execution_context *context, const ov_static_native_module_registry *registry,
    ov_native_module **modules, uint64_t capacity, uint64_t *count_out);

// Unloads the non-empty slots from the last to the first, clearing each; the first failure
// stops the walk and is returned. `unloaded_out` (optional) receives the number unloaded.
// INVALID_ARGUMENT for a NULL context or a NULL array with a non-zero count.
[[nodiscard]] ov_status ov_static_native_modules_unregister(ov_execution_context *context,
                                                            ov_native_module **modules,
                                                            uint64_t count, uint64_t *unloaded_out);

// The executable's static registry. The runtime library defines a weak version that answers
// NULL (the host links no modules in); an executable that links modules defines its own.
const ov_static_native_module_registry *orvel_static_native_module_registry_v1(void);

}  // extern "C"

static_assert(std::is_standard_layout_v<ov_native_function_descriptor>);
static_assert(std::is_standard_layout_v<ov_native_module_descriptor>);
static_assert(std::is_standard_layout_v<ov_static_native_module_registry>);
static_assert(std::is_standard_layout_v<ov_native_module>);
static_assert(std::is_standard_layout_v<ov_runtime_api_table>);
static_assert(offsetof(ov_runtime_api_table, execution_context_dispatch_host_action) ==
                  8 + 52 * sizeof(void *),
              "the API table has 53 slots after its two words");
