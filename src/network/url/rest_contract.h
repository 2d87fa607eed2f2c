// The REST contract: the methods URLREQUEST may use and which of them take no body.
//
// Stateless and allocation-free. A refusal is a pair of static texts (code and message) that
// the caller copies into its own record; every function given a pair first sets both texts
// to "".
#pragma once

#include <cstddef>
#include <cstdint>

#include "vm/builtin_error.h"

enum zarno_rest_method : uint32_t {
    ZARNO_REST_NONE = 0,
    ZARNO_REST_GET = 1,
    ZARNO_REST_POST = 2,
    ZARNO_REST_PUT = 3,
    ZARNO_REST_PATCH = 4,
    ZARNO_REST_DELETE = 5,
    ZARNO_REST_HEAD = 6,
    ZARNO_REST_OPTIONS = 7,
};

// "GET" ... "OPTIONS"; NULL outside 1 to 7.
const char *zarno_rest_contract_method_name(uint32_t number);
// The method number of `length` bytes (not NUL-terminated; a NUL counts as a byte), ASCII
// case-insensitive. OUT *out_number: 0 first. `pair` may be NULL.
[[nodiscard]] bool zarno_rest_contract_method(const char *bytes, size_t length,
                                              uint32_t *out_number, zarno_builtin_error *pair);
// True for a method 1 to 7 whose body is NULL, or that may carry one.
[[nodiscard]] bool zarno_rest_contract_body(uint32_t number, bool body_is_null,
                                            zarno_builtin_error *pair);
