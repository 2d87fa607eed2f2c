// The synchronisation module's entry points for the interpreter: MUTEX, ATOMICINTEGER and
// CHANNEL values, their built-ins, members and methods.
//
// Failures come back as a code written into the caller's buffer (capacity 16; may stay empty)
// and a heap message the caller frees (may stay NULL).
#pragma once

#include <cstddef>
#include <cstdint>

#include "runtime/runtime.h"
#include "runtime/value.h"
#include "vm/module_api.h"

// True for a live MUTEX, ATOMICINTEGER or CHANNEL value (one of the three).
bool zarno_sync_value_is(const ov_value *value);
bool zarno_mutex_value_is(const ov_value *value);
bool zarno_atomic_integer_value_is(const ov_value *value);
bool zarno_channel_value_is(const ov_value *value);
// "MUTEX", "ATOMICINTEGER" or "CHANNEL" for a synchronisation value; NULL otherwise.
const char *zarno_sync_value_type_name(const ov_value *value);

// MUTEX, LOCK, ... SYNCSTATS, ASCII case-insensitively.
bool zarno_sync_is_builtin(const char *name);
// True with the result in *out; false with `code` (capacity `code_capacity`) and *message set
// as far as the module knows them.
[[nodiscard]] bool zarno_sync_builtin_invoke(ov_execution_context *context, const char *name,
                                             const ov_value *arguments, uint64_t count,
                                             ov_value *out, char *code, size_t code_capacity,
                                             char **message);
// A member of a synchronisation value; false with *message (possibly NULL).
[[nodiscard]] bool zarno_sync_get_member(const ov_value *value, const char *name, ov_value *out,
                                         char **message);
// A method call; on false an ERROR in *out is the error to raise as it is.
[[nodiscard]] bool zarno_sync_invoke(ov_execution_context *context, const ov_value *value,
                                     const char *name, const ov_value *arguments, uint64_t count,
                                     ov_value *out, char *code, size_t code_capacity,
                                     char **message);

// The shared object behind the values (sync_shared.h), as transfer records carry it.
struct zarno_sync_shared;
// One more reference on the object of a synchronization value reachable from this thread, for a
// transfer record; NULL with *message ("expected a shareable synchronization resource", or
// "synchronization resource is unavailable in the current runtime").
zarno_sync_shared *zarno_sync_shared_capture(const ov_value *value, char **message);
// A new value of the object's kind in `context`, holding a reference of its own.
[[nodiscard]] ov_value zarno_sync_shared_materialize(ov_execution_context *context,
                                                     zarno_sync_shared *object, char **message);
void zarno_sync_shared_retain(zarno_sync_shared *object);   // NULL ignored
void zarno_sync_shared_release(zarno_sync_shared *object);  // NULL ignored

uint32_t zarno_sync_abi_version(void);
bool zarno_sync_abi_is_compatible(uint32_t version);

// The module as the interpreter sees it (sync_module.cpp), and the entries of its built-ins
// (sync.cpp, from builtins.def).
extern const ov_vm_module zarno_sync_module;
extern const ov_vm_builtin_entry zarno_sync_builtins[];
