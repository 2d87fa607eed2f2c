// The link image: a linked program joined into one bytecode module.
//
// The builder joins the IR of every module of a linked ov_vm_linker into one new IR module:
// functions, classes and globals of all modules are numbered into one table each (module m's
// item i becomes item i plus the counts of all earlier modules), names that could clash are
// qualified as module "::" name, and every call through an import becomes a direct call, a
// built-in call, a native call or an object creation by the linker's resolved import table.
// The joined module is encoded and loaded back, which verifies and prepares it.
//
// Invariant of the join: every name by which a routine reaches a variable of its module is
// qualified the same way. Globals, load.global and store.global texts, and PUBLIC slots (which
// bind to the module global of their name) all become module "::" name, so a routine's PUBLIC
// slot, the other routines' global accesses and the sessions' PUBLIC access meet in one cell.
//
// Variants: a run image names one routine of an entry module as the program's entry, which
// takes the name "__orvel_linked_entry__"; a session image names no entry and qualifies every
// function and procedure. Nothing is cached: each run and each session builds its own image.
#pragma once

#include "vm/vm.h"

struct ov_bytecode_module;
struct ov_vm_linker;

// The name of the entry routine in a run image.
inline constexpr const char OV_LINK_ENTRY_NAME[] = "__orvel_linked_entry__";

// A run image whose routine `entry_routine` of `entry_module` is the entry. Returns a module with
// one reference owned by the caller, or NULL. Both outputs are set to NULL first (what they held
// is not freed); on success *entry_name_out (when given) receives an owned copy of the entry
// name, on failure *error_out (when given) an owned message. The caller frees both with free().
[[nodiscard]] ov_bytecode_module *ov_link_image_build(const ov_vm_linker *linker,
                                                      const ov_bytecode_module *entry_module,
                                                      const char *entry_routine,
                                                      char **entry_name_out, char **error_out);

// A session image of every linked module, named after `module`; no entry.
[[nodiscard]] ov_bytecode_module *ov_link_image_build_session(const ov_vm_linker *linker,
                                                              const ov_bytecode_module *module,
                                                              char **error_out);

// Runs routine `entry_routine` ("Main" when NULL or empty) of the linked module named
// `entry_module` once on `vm`, through a run image. A failure before execution gives a result
// with an OVR3023 error and exit code 1, and leaves the virtual machine untouched.
[[nodiscard]] ov_vm_execution_result ov_vm_execute_linked(ov_vm *vm, const ov_vm_linker *linker,
                                                          const char *entry_module,
                                                          const char *entry_routine);
