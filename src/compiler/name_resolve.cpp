// The one order in which calls and identifiers are resolved (see the header).
#include "compiler/name_resolve.h"

#include "vm/builtins.h"
#include "vm/types.h"

namespace {

// Writes to out only on a hit, so the callers can chain several lookups on one result and still
// hold the unresolved value when they all miss.
bool try_lookup(const ov_name_environment *environment, ov_name_lookup lookup, const char *name,
                ov_name_target target, ov_name_resolution *out) {
    if (lookup == nullptr) {
        return false;
    }
    ov_name_hit hit = {-1, nullptr};
    if (!lookup(environment->user, name, &hit)) {
        return false;
    }
    out->target = target;
    out->hit = hit;
    return true;
}

// Only imports that the compiled code can call: a CLASS import is reached
// through NEW and a GLOBAL import is a value.
bool try_callable_import(const ov_name_environment *environment, const char *name,
                         ov_name_resolution *out) {
    ov_semantic_import import{};
    size_t index = 0;
    if (!ov_semantic_find_import(environment->model, name, &import, &index)) {
        return false;
    }
    // Reported as a miss, not as an error, so that the search goes on: a GLOBAL import can still
    // be found by the later find_global lookup.
    if (import.kind == OV_MODULE_SYMBOL_CLASS || import.kind == OV_MODULE_SYMBOL_GLOBAL) {
        return false;
    }
    out->target = OV_NAME_IMPORT;
    out->hit.index = static_cast<int64_t>(index);
    out->hit.entity = nullptr;
    return true;
}

// The index is -1 because 0 is a valid index; target alone says whether the hit means anything.
ov_name_resolution unresolved() {
    ov_name_resolution result{};
    result.target = OV_NAME_UNRESOLVED;
    result.hit.index = -1;
    result.hit.entity = nullptr;
    return result;
}

}  // namespace

ov_name_resolution ov_name_resolve_call(const ov_name_environment *environment, const char *name) {
    ov_name_resolution result = unresolved();
    if (environment == nullptr || name == nullptr) {
        return result;
    }
    // The || chain is the lookup order: it stops at the first hit, so a routine hides an import,
    // and both hide a slot of the same name. Reordering the lines changes which code a call
    // reaches.
    if (try_lookup(environment, environment->find_routine, name, OV_NAME_ROUTINE, &result) ||
        try_callable_import(environment, name, &result) ||
        try_lookup(environment, environment->find_slot, name, OV_NAME_SLOT, &result) ||
        try_lookup(environment, environment->find_global, name, OV_NAME_GLOBAL, &result) ||
        try_lookup(environment, environment->find_member, name, OV_NAME_MEMBER, &result)) {
        return result;
    }
    // Built-ins come last, so a name declared by the program wins over a built-in. Id 0 means that
    // there is none.
    uint32_t builtin = ov_builtin_id_for_name(name);
    if (builtin != 0) {
        result.target = OV_NAME_BUILTIN;
        result.hit.index = builtin;
    }
    return result;
}

ov_name_resolution ov_name_resolve_value(const ov_name_environment *environment, const char *name) {
    ov_name_resolution result = unresolved();
    if (environment == nullptr || name == nullptr) {
        return result;
    }
    // Routines, imports as such and built-ins are not asked here, so a name that is only one of
    // these stays unresolved as a value.
    if (try_lookup(environment, environment->find_slot, name, OV_NAME_SLOT, &result) ||
        try_lookup(environment, environment->find_global, name, OV_NAME_GLOBAL, &result) ||
        try_lookup(environment, environment->find_member, name, OV_NAME_MEMBER, &result)) {
        return result;
    }
    return result;
}
