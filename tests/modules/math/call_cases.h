// Calls of the math and statistics entry points written as script text, for tables of cases:
//
//   {"ROUND(1234.5, -2)", "1200.0"}
//   {"MOD(5, 0)", 3, "OVR3005", "MOD() divisor cannot be zero"}
//
// Literals: an integer is an INTEGER, a number with a point or an exponent (and inf, -inf,
// nan) is a NUMBER, a trailing m makes a DECIMAL, 'text' is a STRING, TRUE and FALSE are
// LOGICAL, NULL, and [a, b] an ARRAY. An expected result is one literal; NUMBERs compare bit for
// bit, so "0.0" also checks that a zero is positive, and DECIMALs by their text.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "modules/math/math.h"
#include "runtime/decimal.h"
#include "runtime/support/entered_runtime.h"
#include "runtime/value.h"

namespace call_cases {

using entry_point = uint32_t (*)(const char *, const ov_value *, uint64_t, ov_value *,
                                 zarno_math_error *);

struct success_case {
    std::string call;
    std::string result;
};

struct failure_case {
    std::string call;
    uint32_t status;
    const char *code;
    std::string message;
};

// The values of one parsed call; released with it.
struct values {
    std::vector<ov_value> items;
    values() = default;
    values(const values &) = delete;
    values &operator=(const values &) = delete;
    ~values() {
        for (ov_value &v : items) {
            ov_value_release(&v);
        }
    }
};

class literal_reader {
public:
    explicit literal_reader(const std::string &text) : text_(text) {}

    bool at_end() {
        skip_space();
        return pos_ >= text_.size();
    }
    bool take(char c) {
        skip_space();
        if (pos_ < text_.size() && text_[pos_] == c) {
            ++pos_;
            return true;
        }
        return false;
    }
    std::string name() {
        skip_space();
        const size_t start = pos_;
        while (pos_ < text_.size() && text_[pos_] != '(') {
            ++pos_;
        }
        return text_.substr(start, pos_ - start);
    }

    // One literal; a parse failure fails the test and answers NULL.
    ov_value literal() {
        skip_space();
        if (take('[')) {
            ov_value array = ov_value_array();
            if (!take(']')) {
                do {
                    EXPECT_TRUE(ov_array_append(&array, literal())) << text_;
                } while (take(','));
                EXPECT_TRUE(take(']')) << "missing ] in " << text_;
            }
            return array;
        }
        if (take('\'')) {
            const size_t end = text_.find('\'', pos_);
            const std::string s = text_.substr(pos_, end - pos_);
            pos_ = end + 1;
            return ov_value_string(s.c_str());
        }
        const size_t start = pos_;
        while (pos_ < text_.size() && text_[pos_] != ',' && text_[pos_] != ')' &&
               text_[pos_] != ']' && text_[pos_] != ' ') {
            ++pos_;
        }
        return scalar(text_.substr(start, pos_ - start));
    }

private:
    void skip_space() {
        while (pos_ < text_.size() && text_[pos_] == ' ') {
            ++pos_;
        }
    }

    ov_value scalar(const std::string &word) {
        if (word == "NULL") {
            return ov_value_null();
        }
        if (word == "TRUE" || word == "FALSE") {
            return ov_value_logical(word == "TRUE");
        }
        if (!word.empty() && word.back() == 'm') {
            bool ok = false;
            ov_value d = ov_value_decimal(word.c_str(), &ok);
            EXPECT_TRUE(ok) << "bad DECIMAL " << word.substr(0, 40);
            return d;
        }
        char *end = nullptr;
        if (word.find_first_of(".eEn") != std::string::npos) {
            const double number = std::strtod(word.c_str(), &end);
            EXPECT_EQ(*end, '\0') << "bad NUMBER " << word;
            return ov_value_number(number);
        }
        const long long integer = std::strtoll(word.c_str(), &end, 10);
        EXPECT_TRUE(!word.empty() && *end == '\0') << "bad INTEGER " << word;
        return ov_value_integer(integer);
    }

    const std::string &text_;
    size_t pos_ = 0;
};

inline std::string describe(const ov_value &value) {
    std::string text = ov_value_kind_name(value.kind);
    if (value.kind == OV_VALUE_NUMBER) {
        char buffer[40];
        std::snprintf(buffer, sizeof buffer, " %.17g", value.as.number);
        return text + buffer;
    }
    if (value.kind == OV_VALUE_NULL) {
        return text;
    }
    char *shown = ov_value_to_string(&value);
    text += " ";
    text += std::string(shown).substr(0, 60);
    ov_value_string_free(shown);
    return text;
}

inline bool same_value(const ov_value &expected, const ov_value &actual) {
    if (expected.kind != actual.kind) {
        return false;
    }
    switch (expected.kind) {
        case OV_VALUE_NUMBER:
            return std::memcmp(&expected.as.number, &actual.as.number, sizeof(double)) == 0;
        case OV_VALUE_DECIMAL: {
            char *a = ov_decimal_to_string(&expected);
            char *b = ov_decimal_to_string(&actual);
            const bool same = std::strcmp(a, b) == 0;
            std::free(a);
            std::free(b);
            return same;
        }
        default:
            return ov_value_equal(&expected, &actual);
    }
}

// Parses "NAME(arguments)" and calls `invoke`; the result (owned by the caller) and the status.
inline uint32_t call(entry_point invoke, const std::string &text, ov_value *out,
                     zarno_math_error *error) {
    literal_reader reader(text);
    const std::string name = reader.name();
    values arguments;
    EXPECT_TRUE(reader.take('(')) << text;
    if (!reader.take(')')) {
        do {
            arguments.items.push_back(reader.literal());
        } while (reader.take(','));
        EXPECT_TRUE(reader.take(')')) << "missing ) in " << text;
    }
    return invoke(name.c_str(), arguments.items.data(), arguments.items.size(), out, error);
}

// Runs one call and hands status, result and record to `check`. The calling test holds the
// runtime (EnteredRuntime), which fails on any value a case leaks.
template <typename Check>
void with_call(entry_point invoke, const std::string &text, Check check) {
    SCOPED_TRACE(text.substr(0, 80));
    zarno_math_error error;
    zarno_math_error_init(&error);
    ov_value out = ov_value_null();
    const uint32_t status = call(invoke, text, &out, &error);
    check(status, out, error);
    ov_value_release(&out);
    zarno_math_error_free(&error);
}

inline void expect_successes(entry_point invoke, const std::vector<success_case> &cases) {
    for (const success_case &c : cases) {
        with_call(invoke, c.call,
                  [&](uint32_t status, const ov_value &out, const zarno_math_error &error) {
                      EXPECT_EQ(status, 0u) << (error.message != nullptr ? error.message : "");
                      literal_reader reader(c.result);
                      ov_value expected = reader.literal();
                      EXPECT_TRUE(same_value(expected, out))
                          << "expected " << describe(expected) << ", got " << describe(out);
                      ov_value_release(&expected);
                  });
    }
}

inline void expect_failures(entry_point invoke, const std::vector<failure_case> &cases) {
    for (const failure_case &c : cases) {
        with_call(invoke, c.call,
                  [&](uint32_t status, const ov_value &out, const zarno_math_error &error) {
                      EXPECT_EQ(status, c.status);
                      EXPECT_EQ(error.status, c.status);
                      EXPECT_STREQ(error.code, c.code);
                      EXPECT_EQ(error.message != nullptr ? error.message : "<none>", c.message);
                      EXPECT_EQ(out.kind, OV_VALUE_NULL) << describe(out);
                  });
    }
}

}  // namespace call_cases
