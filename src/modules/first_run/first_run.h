// The first-run module: application arguments, the private data directory, the application
// lock, terminal prompts, private files and the POSTGRESOPEN factory, offered to programs as
// seven built-ins (APPARGUMENTS, APPDATADIR, APPLOCK, PROMPT, PRIVATEREAD, PRIVATEWRITE,
// POSTGRESOPEN).
#pragma once

#include <cstdint>

#include "vm/builtin_error.h"
#include "runtime/runtime.h"
#include "runtime/value.h"
#include "vm/module_api.h"

// Replaces the argument store with copies of the texts; false (the store kept) beyond the
// limits. A count of 0 empties the store.
[[nodiscard]] bool zarno_first_run_set_arguments(uint32_t count, const char *const *arguments);

// APPDATADIR, APPLOCK, PROMPT, PRIVATEWRITE, POSTGRESOPEN, APPARGUMENTS, PRIVATEREAD; false for
// NULL.
bool zarno_first_run_is_builtin(const char *name);
// *out receives a new value (NULL on failure); on failure the pair gets a code and a message.
[[nodiscard]] bool zarno_first_run_builtin_invoke(ov_execution_context *context, const char *name,
                                                  const ov_value *arguments, uint64_t count,
                                                  ov_value *out, zarno_builtin_error *error);

// PRIVATEREAD and PRIVATEWRITE reached without a name: the built-ins' checks, codes and
// results (other modules keep their private files through runtime/platform/private_file.h).
// `path` is the filename value; `limit` the most bytes read (1 to 1 MiB); `bytes` the NUL-free
// UTF-8 text written (at most 1 MiB). *out receives the text read (NULL for a missing file) or the
// number of bytes written.
[[nodiscard]] bool zarno_first_run_private_read(const ov_value *path, uint64_t limit, ov_value *out,
                                                zarno_builtin_error *error);
[[nodiscard]] bool zarno_first_run_private_write(const ov_value *path, const char *bytes,
                                                 uint64_t length, ov_value *out,
                                                 zarno_builtin_error *error);

// The module as the interpreter sees it (first_run_module.cpp), and the entries of its built-ins
// (first_run.cpp, from builtins.def).
extern const ov_vm_module zarno_first_run_module;
extern const ov_vm_builtin_entry zarno_first_run_builtins[];
