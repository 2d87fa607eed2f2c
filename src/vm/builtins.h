// The built-in definition table: every routine a program may call without
// declaring it, the virtual machine's own built-ins and the routines of every
// library module alike.
//
// Each row is written once, in the builtins.def of the module that serves it
// (the virtual machine's own in vm/builtins.def); the configuration joins them
// into generated/builtin_rows.def, and the ids, the count and the table below
// all come from there. The table is an ABI. A built-in's id is given in its row,
// counted from 1 (0 names no built-in); bytecode modules, the prepared dispatch
// image and the linker's bindings store ids, so an id never changes or goes away
// and a new row takes the next id together with a new VM ABI minor. Each row
// fixes the lowest ABI minor a module that calls it must declare.
#ifndef ZARNO_VM_BUILTINS_H
#define ZARNO_VM_BUILTINS_H

#include <stddef.h>
#include <stdint.h>

struct ov_builtin_definition {
    const char *name;   // canonical spelling, upper case
    uint64_t min_args;  // least number of arguments a call may pass
    uint64_t max_args;  // most arguments; OV_BUILTIN_UNBOUNDED means no upper bound
    uint32_t result;    // ov_type_kind of the call's result
};

constexpr uint64_t OV_BUILTIN_UNBOUNDED = SIZE_MAX;

// The id of each built-in, as its row gives it: OV_BUILTIN_ID_STR is 1, and so on.
enum ov_builtin_id : uint32_t {
    OV_BUILTIN_ID_NONE = 0,
#define OV_BUILTIN(id, NAME, min_args, max_args, result, vm_minor, function) \
    OV_BUILTIN_ID_##NAME = id,
#include "generated/builtin_rows.def"
};

namespace ov_builtin_rows {

// The VM ABI minor of each row, in id order.
constexpr uint32_t kVmMinors[] = {
#define OV_BUILTIN(id, NAME, min_args, max_args, result, vm_minor, function) vm_minor,
#include "generated/builtin_rows.def"
};

constexpr uint32_t highest_vm_minor() {
    uint32_t highest = 4;
    for (uint32_t minor : kVmMinors) {
        highest = minor > highest ? minor : highest;
    }
    return highest;
}

}  // namespace ov_builtin_rows

constexpr uint32_t OV_BUILTIN_COUNT =
    sizeof(ov_builtin_rows::kVmMinors) / sizeof(ov_builtin_rows::kVmMinors[0]);

// Built-ins with ids from this one up may be replaced by a program routine of
// the same name; the ones below may not.
constexpr uint32_t OV_BUILTIN_FIRST_SHADOWABLE_ID = OV_BUILTIN_ID_URLREQUEST;

// Highest VM ABI minor any built-in needs; never above the minor the runtime provides
// (kOvbAbiMinorMax, held by builtins.cpp).
constexpr uint32_t OV_BUILTIN_MAX_VM_MINOR = ov_builtin_rows::highest_vm_minor();

// Row i holds the built-in with id i + 1.
extern const ov_builtin_definition ov_builtin_definitions[OV_BUILTIN_COUNT];

// Id (1 to OV_BUILTIN_COUNT) of the first row whose name equals `name` ASCII
// case-insensitively; 0 for null or an unknown name. A linear scan: callers
// that need a built-in repeatedly keep its id.
uint32_t ov_builtin_id_for_name(const char *name);

// The row of ids 1 to OV_BUILTIN_COUNT (borrowed, static); null for 0 and
// above OV_BUILTIN_COUNT.
const ov_builtin_definition *ov_builtin_definition_for_id(uint32_t id);

// True when `name` names one of the built-ins from
// OV_BUILTIN_FIRST_SHADOWABLE_ID up, which a program routine of the same name
// replaces; false for null and every other name.
bool ov_builtin_allows_callable_shadowing(const char *name);

// Lowest VM ABI minor (4 to OV_BUILTIN_MAX_VM_MINOR) a module calling
// built-in `id` must declare; 4 for id 0 and for ids out of range.
uint32_t ov_builtin_required_vm_minor_for_id(uint32_t id);

// ov_builtin_required_vm_minor_for_id(ov_builtin_id_for_name(name)): 4 for an
// unknown name.
uint32_t builtin_required_vm_minor(const char *name);

#endif  // ZARNO_VM_BUILTINS_H
