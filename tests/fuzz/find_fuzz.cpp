// The find engine over hostile plans and texts. The input is "<choices><plan JSON>\0<flags>\0
// <text>": two bytes of choices (selector, unit, count, LIMIT), a condition plan decoded from
// JSON, a flag text and the TEXT source. Each of the six operations runs on it; every failure
// must be a recorded one. MATCHES WITH DETAILS is checked against a direct recount: each
// occurrence's Line and Column must be those of its Start counted from the start of the text.
// Every operation runs twice, with the direct search of literal leaves and with PCRE2 for every
// match, and both must answer alike: the same result, or the same failure.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "fuzz_context.h"
#include "modules/find/find.h"
#include "modules/find/find_internal.h"
#include "runtime/json.h"
#include "runtime/runtime.h"
#include "runtime/value.h"

namespace {

const ov_value *member(const ov_value *map, const char *key) {
    for (uint64_t i = 0; i < ov_map_count(map); ++i) {
        const ov_map_entry *entry = ov_map_entry_at(map, i);
        if (entry->key.kind == OV_VALUE_STRING && strcmp(ov_value_string_data(&entry->key), key) == 0) {
            return &entry->value;
        }
    }
    return nullptr;
}

// Line and column of byte `at`, counted from the start: LF, CR LF and a lone CR end a line;
// a column counts the bytes that are not UTF-8 continuation bytes.
void recount(const std::string &text, uint64_t at, int64_t *line, int64_t *column) {
    *line = 1;
    *column = 1;
    for (uint64_t i = 0; i < at; ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c == '\n' || c == '\r') {
            if (c == '\r' || i == 0 || text[i - 1] != '\r') {
                ++*line;
            }
            *column = 1;
        } else if ((c & 0xC0) != 0x80) {
            ++*column;
        }
    }
}

void check_details(const ov_value &result, const std::string &text) {
    for (uint64_t i = 0; i < ov_array_count(&result); ++i) {
        const ov_value *detail = ov_array_at(&result, i);
        const ov_value *start = member(detail, "Start");
        const ov_value *line = member(detail, "Line");
        const ov_value *column = member(detail, "Column");
        if (start == nullptr || line == nullptr || column == nullptr ||
            static_cast<uint64_t>(start->as.integer) > text.size()) {
            abort();
        }
        int64_t expected_line = 0;
        int64_t expected_column = 0;
        recount(text, static_cast<uint64_t>(start->as.integer), &expected_line, &expected_column);
        if (line->as.integer != expected_line || column->as.integer != expected_column) {
            abort();
        }
    }
}

bool run_once(const ov_value &plan, const std::string &flags, const std::string &text,
              const char *selector, int64_t n, const char *unit, int64_t limit, ov_value marker,
              const char *operation, ov_value *out, std::string *failure) {
    ov_value arguments[11] = {
        ov_value_string_n(text.data(), text.size()), ov_value_string("TEXT"),
        ov_value_string(selector), ov_value_integer(n), ov_value_integer(1 + n % 3),
        ov_value_string(unit), ov_value_copy(plan), ov_value_string_n(flags.data(), flags.size()),
        ov_value_integer(limit), marker, ov_value_string(operation)};
    zarno_regex_error error;
    zarno_regex_error_init(&error);
    *out = ov_value_null();
    const bool ok = zarno_find_builtin_invoke(fuzz_entered_context(), arguments, 11, out, &error);
    if (!ok && (out->kind != OV_VALUE_NULL || error.status == 0 || error.code[0] == '\0' ||
                error.message == nullptr)) {
        abort();
    }
    *failure = ok ? std::string() : std::string(error.code) + " " + error.message;
    zarno_regex_error_free(&error);
    for (ov_value &argument : arguments) {
        ov_value_release(&argument);
    }
    return ok;
}

bool run(const ov_value &plan, const std::string &flags, const std::string &text,
         const char *selector, int64_t n, const char *unit, int64_t limit, ov_value marker,
         const char *operation, ov_value *out) {
    std::string failure;
    std::string plain_failure;
    ov_value plain = ov_value_null();
    zf_literal_search_enable(false);
    const bool plain_ok = run_once(plan, flags, text, selector, n, unit, limit,
                                   ov_value_copy(marker), operation, &plain, &plain_failure);
    zf_literal_search_enable(true);
    const bool ok =
        run_once(plan, flags, text, selector, n, unit, limit, marker, operation, out, &failure);
    if (ok != plain_ok || failure != plain_failure || !ov_value_equal(out, &plain)) {
        abort();
    }
    ov_value_release(&plain);
    return ok;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 2 || size > 1 << 16) {
        return 0;
    }
    const std::string input(reinterpret_cast<const char *>(data + 2), size - 2);
    const size_t first = input.find('\0');
    const size_t second = first == std::string::npos ? first : input.find('\0', first + 1);
    if (second == std::string::npos) {
        return 0;
    }
    const std::string json = input.substr(0, first);
    const std::string flags = input.substr(first + 1, second - first - 1);
    const std::string text = input.substr(second + 1);
    fuzz_entered_context();
    ov_value plan = ov_value_null();
    char *message = nullptr;
    if (!ov_json_decode_value(json.c_str(), &plan, &message)) {
        ov_value_string_free(message);
        return 0;
    }
    static const char *const kSelectors[] = {"ALL", "FIRST", "LAST", "ALTERNATE", "EXCEPT_FIRST",
                                             "EXCEPT_LAST"};
    static const char *const kUnits[] = {"LINES", "WORDS", "MATCHES", "TEXT"};
    const char *selector = kSelectors[data[0] % 6];
    const char *unit = kUnits[(data[0] / 6) % 4];
    const int64_t n = 1 + data[1] % 4;
    const int64_t limit = data[1] >= 128 ? -1 : 1 + data[1] % 8;
    ov_value out = ov_value_null();
    run(plan, flags, text, selector, n, unit, limit, ov_value_logical(data[0] & 1), "INTO", &out);
    ov_value_release(&out);
    run(plan, flags, text, selector, n, unit, limit, ov_value_logical(0), "COUNT", &out);
    ov_value_release(&out);
    run(plan, flags, text, selector, n, "MATCHES", limit, ov_value_string("<$&>${1}"), "REPLACE",
        &out);
    ov_value_release(&out);
    run(plan, flags, text, selector, n, "MATCHES", limit, ov_value_logical(1), "SPLIT", &out);
    ov_value_release(&out);
    run(plan, flags, text, selector, n, "TEXT", limit, ov_value_logical(0), "VALIDATE", &out);
    ov_value_release(&out);
    if (run(plan, flags, text, "ALL", 0, "MATCHES", -1, ov_value_logical(1), "ITERATE", &out)) {
        check_details(out, text);
    }
    ov_value_release(&out);
    ov_value_release(&plan);
    return 0;
}
