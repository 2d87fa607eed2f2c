// Private header of the virtual machine's own built-ins (vm_builtins.cpp,
// vm_builtins_collections.cpp): the text helpers the built-ins share and the collection half of
// the dispatch.
#pragma once

#include <cstdint>

#include "vm/interp.h"

// 3 for TRIM, 1 for LTRIM, 2 for RTRIM (ASCII case-insensitive), else 0.
uint32_t zarno_string_trim_sides(const char *name);
// A new STRING without leading (bit 1) and/or trailing (bit 2) bytes 9 to 13 and 32.
ov_value zarno_string_trim_value(const ov_value *value, uint32_t sides);

// The built-ins of arrays, maps, objects and EVAL: true when `id` is one of them (the outcome
// then holds its result), false when it is not.
[[nodiscard]] bool ov_call_collection_builtin(ov_vm_outcome *outcome, ov_vm_engine_session *session,
                                              uint32_t id, const char *name,
                                              const ov_value *arguments, uint64_t count,
                                              const ov_source_location *location);
