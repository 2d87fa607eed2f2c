// Condition plans and ZARNOFIND statements built in tests, run through the find engine's entry
// point; the outcome is the regex module's (regex_call.h).
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "modules/find/find.h"
#include "modules/regex/regex_call.h"
#include "runtime/value.h"

namespace find_call {

using regex_call::str;

// A failed set is recorded as a test failure but does not stop the build, so the MAP comes back
// without that entry.
inline ov_value map_of(std::vector<std::pair<const char *, ov_value>> entries) {
    ov_value map = ov_value_map();
    for (auto &entry : entries) {
        EXPECT_TRUE(ov_map_set(&map, ov_value_string(entry.first), entry.second));
    }
    return map;
}

// {"op": op} with "value" when given.
inline ov_value leaf(const char *op, const char *value = nullptr) {
    // Only a null pointer drops the key: leaf("IS_NOT_BLANK") has no "value", while
    // leaf("CONTAINS", "") carries an empty STRING.
    if (value == nullptr) {
        return map_of({{"op", ov_value_string(op)}});
    }
    return map_of({{"op", ov_value_string(op)}, {"value", str(value)}});
}

inline ov_value both(const char *op, ov_value left, ov_value right) {
    return map_of({{"op", ov_value_string(op)}, {"left", left}, {"right", right}});
}

inline ov_value negate(ov_value child) {
    return map_of({{"op", ov_value_string("NOT")}, {"child", child}});
}

// A negative bound is left out of the MAP, and 0 is a real bound: min 0 with max -1 writes "min":
// 0 and no "max".
inline ov_value quantifier(const char *kind, int64_t min = -1, int64_t max = -1) {
    ov_value q = map_of({{"kind", ov_value_string(kind)}});
    if (min >= 0) {
        EXPECT_TRUE(ov_map_set(&q, ov_value_string("min"), ov_value_integer(min)));
    }
    if (max >= 0) {
        EXPECT_TRUE(ov_map_set(&q, ov_value_string("max"), ov_value_integer(max)));
    }
    return q;
}

// The two required fields come first, so atom({"DIGIT", quantifier("ONE_OR_MORE")}) can leave the
// optional texts null, and atom() then omits their keys.
struct atom_spec {
    const char *atom;
    ov_value quantifier;
    const char *value = nullptr;
    const char *value2 = nullptr;
    const char *capture = nullptr;
};

inline ov_value atom(const atom_spec &spec) {
    ov_value a = map_of({{"atom", ov_value_string(spec.atom)}, {"quantifier", spec.quantifier}});
    if (spec.value != nullptr) {
        EXPECT_TRUE(ov_map_set(&a, ov_value_string("value"), str(spec.value)));
    }
    if (spec.value2 != nullptr) {
        EXPECT_TRUE(ov_map_set(&a, ov_value_string("value2"), str(spec.value2)));
    }
    if (spec.capture != nullptr) {
        EXPECT_TRUE(ov_map_set(&a, ov_value_string("capture"), str(spec.capture)));
    }
    return a;
}

inline ov_value pattern(std::vector<ov_value> atoms) {
    ov_value items = ov_value_array();
    for (ov_value &a : atoms) {
        EXPECT_TRUE(ov_array_append(&items, a));
    }
    return map_of({{"op", ov_value_string("PATTERN")}, {"items", items}});
}

// One statement; every field is released by run().
struct statement {
    ov_value source = ov_value_null();
    const char *kind = "TEXT";
    const char *selector = "ALL";
    // ALL accepts 0 but FIRST refuses it with ZRG1301, so a test that picks FIRST must set n as
    // well.
    ov_value n = ov_value_integer(0);
    // Checked even under ALL, where 0 is refused, so the default has to be 1.
    ov_value s = ov_value_integer(1);
    const char *unit = "LINES";
    ov_value plan = ov_value_null();
    const char *flags = "u";
    // -1 means no limit; 0 is refused with ZRG1302.
    ov_value limit = ov_value_integer(-1);
    // Holds the WITH DETAILS LOGICAL, except under REPLACE, where it must be the replacement
    // STRING.
    ov_value marker = ov_value_logical(0);
    const char *operation = "INTO";
};

// The by-value copy still shares its nodes with the caller's statement, so a statement can be run
// only once. A source needed afterwards, such as an open FILE, must go in through ov_value_copy.
inline regex_call::outcome run(ov_execution_context *context, statement st, bool keep = false) {
    // The engine takes these eleven values by position, so their order must not change.
    std::vector<ov_value> arguments = {st.source,         ov_value_string(st.kind),
                                       ov_value_string(st.selector), st.n,
                                       st.s,              ov_value_string(st.unit),
                                       st.plan,           ov_value_string(st.flags),
                                       st.limit,          st.marker,
                                       ov_value_string(st.operation)};
    zarno_regex_error error;
    zarno_regex_error_init(&error);
    ov_value value = ov_value_null();
    const bool ok =
        zarno_find_builtin_invoke(context, arguments.data(), arguments.size(), &value, &error);
    // Released on success and failure alike, as the call leaves its arguments to the caller.
    for (ov_value &argument : arguments) {
        ov_value_release(&argument);
    }
    // With keep set, the caller reads the outcome's value and must release it.
    return regex_call::finish(ok, error, value, keep);
}

}  // namespace find_call
