// The find engine: runs the natural-language statements FIND ... INTO, FIND ... COUNT TO,
// REPLACE, SPLIT, VALIDATE and ITERATE, which the front end compiles into one call of the
// built-in ZARNOFIND with eleven positional arguments (compiler/find_contract.h). The
// regular-expression module claims ZARNOFIND and passes it here unchanged; failures go into
// that module's error record.
#pragma once

#include <cstdint>

#include "modules/regex/regex.h"
#include "runtime/runtime.h"
#include "runtime/value.h"
#include "vm/module_api.h"

// One statement: the eleven arguments in, its result in `out` (one reference). INTO gives an
// ARRAY of STRINGs (detail MAPs WITH DETAILS), COUNT an INTEGER, ITERATE an ARRAY of detail
// MAPs, REPLACE a STRING, SPLIT an ARRAY of STRINGs, VALIDATE a LOGICAL.
[[nodiscard]] bool zarno_find_builtin_invoke(ov_execution_context *context,
                                             const ov_value *arguments, uint64_t count,
                                             ov_value *out, zarno_regex_error *error);

// Claims nothing itself; its install hook attaches the engine to the regular-expression
// module, which serves ZARNOFIND.
extern const ov_vm_module zarno_find_module;
