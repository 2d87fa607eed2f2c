// The form control built-ins' entry points for the interpreter: the computed members and the
// methods of form control values (MAPs that the web form runtime tags with the member
// "__ZarnoControlKind", "Type", "type" or "ControlType").
//
// Return convention of both entry points: 0 the member or method is not theirs (the caller
// falls back to the MAP's own keys), 1 the result slot holds one reference, 2 failure (the
// error record says why, or is left empty and the caller puts in its defaults).
#pragma once

#include <cstdint>

#include "runtime/value.h"

struct zarno_form_control_error {
    char code[16];      // empty: "ZFC5100"
    char message[320];  // empty: the caller's default; longer messages are cut
};

enum : int {
    ZARNO_FORM_CONTROL_NOT_MINE = 0,
    ZARNO_FORM_CONTROL_DONE = 1,
    ZARNO_FORM_CONTROL_FAILED = 2,
};

// `map` is lent; a control's state is changed in the MAP it points to. *out starts as NULL and
// the record is cleared first.
[[nodiscard]] int zarno_form_control_get_member(const ov_value *map, const char *name,
                                                ov_value *out, zarno_form_control_error *error);
[[nodiscard]] int zarno_form_control_invoke(const ov_value *map, const char *name,
                                            const ov_value *arguments, uint64_t count,
                                            ov_value *out, zarno_form_control_error *error);

// Replaces the record's contents: an absent code becomes "ZFC5100", an absent format "ComboBox
// operation failed"; both are cut to their fields. An absent record is ignored.
void zarno_form_control_error_set(zarno_form_control_error *error, const char *code,
                                  const char *format, ...) __attribute__((format(printf, 3, 4)));

// The module as the interpreter sees it (form_control_module.cpp).
struct ov_vm_module;
extern const ov_vm_module zarno_form_control_module;
