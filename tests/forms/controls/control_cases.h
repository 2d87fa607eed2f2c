// Table-driven calls of the form control entry points: a control MAP and the arguments written
// as JSON, the answer expected as JSON text (or an error code), and a member of the control
// to check afterwards (STRING members compared as raw text, others as JSON).
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "forms/controls/form_control.h"
#include "runtime/json.h"
#include "runtime/value.h"

namespace zt {

inline constexpr const char *kNotMine = "<not mine>";

struct control_case {
    const char *label;
    const char *control;    // JSON object
    const char *name;       // member or method
    const char *arguments;  // JSON array for a method call; nullptr reads the member
    const char *expected;   // JSON of the result, kNotMine, or an error code ("ZFC...")
    const char *after_member = nullptr;
    const char *after = nullptr;    // expected raw text (STRING) or JSON of the member afterwards
    const char *message = nullptr;  // expected error message, when given
};

inline ov_value decode(const char *json) {
    ov_value value = ov_value_null();
    char *error = nullptr;
    EXPECT_TRUE(ov_json_decode_value(json, &value, &error)) << json << ": " << (error ? error : "");
    std::free(error);
    return value;
}

inline std::string encode(const ov_value &value) {
    char *text = nullptr;
    char *error = nullptr;
    EXPECT_TRUE(ov_json_encode_value(&value, &text, &error));
    std::string result = text != nullptr ? text : "";
    std::free(text);
    std::free(error);
    return result;
}

inline std::string member_text(const ov_value &map, const char *key) {
    const ov_value *member = ov_map_get_text(&map, key);
    if (member == nullptr) {
        return "<absent>";
    }
    if (member->kind == OV_VALUE_STRING) {
        return std::string(ov_value_string_data(member), ov_value_string_length(member));
    }
    return encode(*member);
}

// A text as the inside of a JSON string literal.
inline std::string escape_json(const std::string &text) {
    std::string out;
    for (char c : text) {
        if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else {
            out += c;
        }
    }
    return out;
}

// Runs one case on `control` (kept by the caller, so a case may continue another's state).
inline void run_case_on(ov_value &control, const control_case &c) {
    SCOPED_TRACE(c.label);
    ov_value result = ov_value_null();
    zarno_form_control_error error{};
    int answer = 0;
    if (c.arguments == nullptr) {
        answer = zarno_form_control_get_member(&control, c.name, &result, &error);
    } else {
        ov_value arguments = decode(c.arguments);
        answer = zarno_form_control_invoke(&control, c.name, ov_array_at(&arguments, 0),
                                           ov_array_count(&arguments), &result, &error);
        ov_value_release(&arguments);
    }
    const std::string expected = c.expected;
    if (expected == kNotMine) {
        EXPECT_EQ(answer, ZARNO_FORM_CONTROL_NOT_MINE);
    } else if (expected.rfind("ZFC", 0) == 0 || expected.rfind("ZGR", 0) == 0) {
        EXPECT_EQ(answer, ZARNO_FORM_CONTROL_FAILED);
        EXPECT_STREQ(error.code, c.expected) << error.message;
        if (c.message != nullptr) {
            EXPECT_STREQ(error.message, c.message);
        }
    } else {
        EXPECT_EQ(answer, ZARNO_FORM_CONTROL_DONE) << error.code << " " << error.message;
        EXPECT_EQ(encode(result), expected);
    }
    if (c.after_member != nullptr) {
        EXPECT_EQ(member_text(control, c.after_member), c.after);
    }
    ov_value_release(&result);
}

inline void run_case(const control_case &c) {
    ov_value control = decode(c.control);
    run_case_on(control, c);
    ov_value_release(&control);
}

}  // namespace zt
