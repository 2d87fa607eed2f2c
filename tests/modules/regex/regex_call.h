// Calls of the regular-expression module's built-ins and methods from tests (ZARNOFIND too):
// the outcome keeps the error record's fields and the result's text form.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "modules/regex/regex.h"
#include "modules/regex/regex_budget.h"
#include "runtime/value.h"

namespace regex_call {

struct outcome {
    bool ok = false;
    uint32_t status = 0;
    std::string code;
    int32_t engine_code = 0;
    uint64_t offset = 0;
    std::string message;
    std::string shown;  // the result's text form ("[\"a\", \"b\"]", ".T.", "NULL"), or "error <code>"
    ov_value value = ov_value_null();  // kept only when asked for
};

inline std::string shown_of(const ov_value &value) {
    char *text = ov_value_to_string(&value);
    std::string shown = text;
    ov_value_string_free(text);
    return shown;
}

inline outcome finish(bool ok, zarno_regex_error &error, ov_value &value, bool keep) {
    outcome result;
    result.ok = ok;
    if (ok) {
        result.shown = shown_of(value);
    } else {
        EXPECT_EQ(value.kind, OV_VALUE_NULL);
        result.status = error.status;
        result.code = error.code;
        result.engine_code = error.engine_code;
        result.offset = error.offset;
        result.message = error.message != nullptr ? error.message : "";
        result.shown = "error " + result.code;
    }
    if (keep) {
        result.value = value;
    } else {
        ov_value_release(&value);
    }
    zarno_regex_error_free(&error);
    return result;
}

// What an entry point reports when its call's execution limit is spent (PCRE2's match limit,
// or the time budget, which ends a match as that limit does): the code, status and message.
struct spent {
    const char *code;
    uint32_t status;
    std::string message;
};

inline spent spent_limit(const std::string &entry) {
    const std::string limit = " exceeded the configured RegEx execution limit";
    const std::string pcre2 = " failed with PCRE2 code " + std::to_string(PCRE2_ERROR_MATCHLIMIT);
    if (entry == "REGEXMATCH" || entry == "IsMatch" || entry == "Test") {
        return {"ZRG1702", ZARNO_REGEX_LIMIT_EXCEEDED, "REGEXMATCH()" + limit};
    }
    if (entry == "REGEXFIND" || entry == "Find") {
        return {"ZRG1702", ZARNO_REGEX_LIMIT_EXCEEDED, "REGEXFIND()" + limit};
    }
    if (entry == "REGEXREPLACE" || entry == "Replace") {
        return {"ZRG1300", ZARNO_REGEX_REPLACE_ERROR, "REGEXREPLACE() failed: match limit exceeded"};
    }
    if (entry == "FIND COUNT MATCHES" || entry == "FIND INTO MATCHES" || entry == "ITERATE") {
        return {"ZRG1400", ZARNO_REGEX_MATCH_ERROR, "FIND MATCHES" + pcre2};
    }
    if (entry == "REPLACE" || entry == "SPLIT") {
        return {"ZRG1400", ZARNO_REGEX_MATCH_ERROR, "Natural Pattern matching" + pcre2};
    }
    if (entry == "FIND INTO LINES" || entry == "FIND COUNT LINES" || entry == "VALIDATE") {
        return {"ZRG1400", ZARNO_REGEX_MATCH_ERROR, "regular-expression matching" + pcre2};
    }
    // REGEXFINDALL, REGEXSPLIT, FindAll, Split
    return {"ZRG1702", ZARNO_REGEX_LIMIT_EXCEEDED, "regular-expression matching" + limit};
}

// A built-in; the arguments are released.
inline outcome builtin(ov_execution_context *context, const char *name,
                       std::vector<ov_value> arguments, bool keep = false) {
    zarno_regex_error error;
    zarno_regex_error_init(&error);
    ov_value value = ov_value_null();
    const bool ok = zarno_regex_builtin_invoke(context, name, arguments.data(), arguments.size(),
                                               &value, &error);
    for (ov_value &argument : arguments) {
        ov_value_release(&argument);
    }
    return finish(ok, error, value, keep);
}

// A method of a REGEX value (borrowed); the arguments are released.
inline outcome method(ov_execution_context *context, const ov_value &regex, const char *name,
                      std::vector<ov_value> arguments) {
    zarno_regex_error error;
    zarno_regex_error_init(&error);
    ov_value value = ov_value_null();
    const bool ok = zarno_regex_invoke(context, &regex, name, arguments.data(), arguments.size(),
                                       &value, &error);
    for (ov_value &argument : arguments) {
        ov_value_release(&argument);
    }
    return finish(ok, error, value, false);
}

inline ov_value str(const std::string &bytes) {
    return ov_value_string_n(bytes.data(), bytes.size());
}

// Lowers the time a call may take while it lives, so that hostile work ends soon in tests.
struct time_limit {
    explicit time_limit(uint64_t milliseconds) {
        zarno_regex_time_limit_set(milliseconds * 1000 * 1000);
    }
    ~time_limit() { zarno_regex_time_limit_set(0); }
    time_limit(const time_limit &) = delete;
    time_limit &operator=(const time_limit &) = delete;
};

}  // namespace regex_call
