// Private header of the virtual machine's own built-ins (vm_builtins.cpp,
// vm_builtins_collections.cpp): one call as each of them sees it, the functions the rows of
// vm/builtins.def name, and the text helpers the built-ins share.
#pragma once

#include <cstdint>

#include "vm/builtin_dispatch.h"
#include "vm/interp.h"

// One call of a built-in the virtual machine serves itself. Its count lies within the row's
// bounds (the interpreter checked it); the built-in ends it through the outcome.
struct ov_vm_own_call {
    ov_vm_outcome *outcome;
    ov_vm_engine_session *session;
    uint32_t id;       // the row's id, for the functions that serve several rows
    const char *name;  // as written in the call
    const ov_value *arguments;
    uint64_t count;
    const ov_source_location *location;

    const ov_value *argument(uint64_t index) const {
        return index < count ? &arguments[index] : nullptr;
    }
    void fail(const char *code, const char *message) const {
        ov_throw_runtime_message(outcome, session, code, location, message);
    }
    template <typename... Args>
    void failf(const char *code, const char *format, Args... values) const {
        outcome->threw = 1;
        outcome->value = make_runtime_error(session, code, location, format, values...);
    }
    // OVR3010 "%s() expects %s, received %s" naming `builtin`, else the call as written.
    void type_error(const char *builtin, const char *expectation, const ov_value *offending) const {
        builtin_type_error(outcome, session, location, builtin, expectation, offending);
    }
    void type_error(const char *expectation, const ov_value *offending) const {
        builtin_type_error(outcome, session, location, name, expectation, offending);
    }
    void done(ov_value value) const { ov_outcome_return(outcome, value); }
    // The first argument when it is of `kind`; else the type error with `expectation` and NULL.
    const ov_value *container(ov_value_kind kind, const char *expectation) const {
        const ov_value *first = argument(0);
        if (first == nullptr || first->kind != kind) {
            type_error(expectation, first);
            return nullptr;
        }
        return first;
    }
};

// The functions of the rows, one per row or one for a family of rows told apart by the id.
void ov_vm_builtin_str(const ov_vm_own_call &c);
void ov_vm_builtin_len(const ov_vm_own_call &c);
void ov_vm_builtin_case(const ov_vm_own_call &c);  // UPPER, LOWER
void ov_vm_builtin_abs(const ov_vm_own_call &c);
void ov_vm_builtin_int(const ov_vm_own_call &c);
void ov_vm_builtin_val(const ov_vm_own_call &c);
void ov_vm_builtin_decimal(const ov_vm_own_call &c);
void ov_vm_builtin_typeof(const ov_vm_own_call &c);
void ov_vm_builtin_now(const ov_vm_own_call &c);  // DATE, DATETIME
void ov_vm_builtin_json_encode(const ov_vm_own_call &c);
void ov_vm_builtin_json_decode(const ov_vm_own_call &c);
void ov_vm_builtin_extreme(const ov_vm_own_call &c);  // MIN, MAX
void ov_vm_builtin_eval(const ov_vm_own_call &c);
void ov_vm_builtin_array(const ov_vm_own_call &c);   // AADD, ASET, AINS, ADEL
void ov_vm_builtin_map(const ov_vm_own_call &c);     // MAPSET, HASKEY, MAPREMOVE, KEYS, VALUES
void ov_vm_builtin_object(const ov_vm_own_call &c);  // CLASSNAME ... SETPROPERTY
void ov_vm_builtin_gc_collect(const ov_vm_own_call &c);
void ov_vm_builtin_gc_stats(const ov_vm_own_call &c);
void ov_vm_builtin_form_action(const ov_vm_own_call &c);  // SHOWFORM, HIDEFORM, CLOSEFORM
void ov_vm_builtin_sleep(const ov_vm_own_call &c);
void ov_vm_builtin_trim(const ov_vm_own_call &c);  // TRIM, LTRIM, RTRIM

// 3 for TRIM, 1 for LTRIM, 2 for RTRIM (ASCII case-insensitive), else 0.
uint32_t zarno_string_trim_sides(const char *name);
// A new STRING without leading (bit 1) and/or trailing (bit 2) bytes 9 to 13 and 32.
ov_value zarno_string_trim_value(const ov_value *value, uint32_t sides);
