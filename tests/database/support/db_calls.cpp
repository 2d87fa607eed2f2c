/*
 * Turns the outcome of a database call into one string, so a test can compare success and failure
 * in the same way. Results are encoded to JSON before they are released, and failures take their
 * text from the caller's error record.
 */
#include "database/support/db_calls.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "runtime/json.h"

std::string zt_json(const ov_value &value) {
    char *text = nullptr;
    // The encoder allocates the text, which is copied and then freed here.
    if (!ov_json_encode_value(&value, &text, nullptr)) {
        return "<unencodable>";
    }
    std::string out = text;
    std::free(text);
    return out;
}

ov_value zt_decoded(const std::string &json) {
    ov_value v = ov_value_null();
    // A bad literal fails the test without stopping it, and the value is still returned.
    EXPECT_TRUE(ov_json_decode_value(json.c_str(), &v, nullptr)) << json;
    return v;
}

ov_value zt_array(std::vector<ov_value> items) {
    ov_value a = ov_value_array();
    for (ov_value &v : items) {
        EXPECT_TRUE(ov_array_append(&a, v));
    }
    return a;
}

std::string zt_call(ov_execution_context *context, ov_value *db, const char *name,
                    std::vector<ov_value> args, zarno_database_error *error) {
    ov_value result = ov_value_null();
    const bool ok =
        zarno_database_invoke(context, db, name, args.data(), args.size(), &result, error);
    // Released after success and failure alike, once the call no longer needs them.
    for (ov_value &v : args) {
        ov_value_release(&v);
    }
    std::string out =
        ok ? zt_json(result) : "error: " + std::string(error->message ? error->message : "");
    ov_value_release(&result);
    return out;
}

std::string zt_member(ov_value *db, const char *name, zarno_database_error *error) {
    ov_value result = ov_value_null();
    if (!zarno_database_get_member(db, name, &result, error)) {
        return "error: " + std::string(error->message ? error->message : "");
    }
    std::string out = zt_json(result);
    ov_value_release(&result);
    return out;
}
