// The form control built-ins' entry points for the interpreter: the computed members and the
// methods of form control values (MAPs that the web form runtime tags with the member
// "__ZarnoControlKind", "Type", "type" or "ControlType").
#pragma once

#include <cstdint>

#include "runtime/value.h"

struct zarno_form_control_error {
    char code[16];      // empty: "ZFC5100"
    char message[320];  // empty: the caller's default
};

// Answers of the two calls below.
enum : int {
    ZARNO_FORM_CONTROL_NOT_MINE = 0,  // not a form control, or not one of its members/methods
    ZARNO_FORM_CONTROL_DONE = 1,      // *out holds the result
    ZARNO_FORM_CONTROL_FAILED = 2,    // the error record is filled
};

// *out starts as NULL and the record is cleared first.
[[nodiscard]] int zarno_form_control_get_member(const ov_value *map, const char *name,
                                                ov_value *out, zarno_form_control_error *error);
[[nodiscard]] int zarno_form_control_invoke(const ov_value *map, const char *name,
                                            const ov_value *arguments, uint64_t count,
                                            ov_value *out, zarno_form_control_error *error);

// The module as the interpreter sees it (form_control_module.cpp).
struct ov_vm_module;
extern const ov_vm_module zarno_form_control_module;
