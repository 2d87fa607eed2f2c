// The page sends lists and tables as line texts. Each input is split every way the web form
// runtime splits one; the lists must stop one entry past their limit, hold no empty entry and
// no line feed, trimmed entries no ASCII whitespace at either end, and every value must be
// released again.
#include <stddef.h>
#include <stdint.h>

#include <string>

#include "fuzz_runtime.h"
#include "runtime/value.h"
#include "web/form/web_form_internal.h"

namespace {

bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

void check_entry(const ov_value *entry, bool trimmed) {
    const char *bytes = ov_value_string_data(entry);
    const uint64_t length = ov_value_string_length(entry);
    if (entry->kind != OV_VALUE_STRING || bytes == nullptr ||
        std::string(bytes, length).find('\n') != std::string::npos) {
        __builtin_trap();
    }
    if (trimmed && (length == 0 || is_space(bytes[0]) || is_space(bytes[length - 1]))) {
        __builtin_trap();
    }
}

void check_list(const char *text, bool indent) {
    ov_value list = wf_string_array_from_text(text, indent);
    if (list.kind != OV_VALUE_ARRAY || ov_array_count(&list) > 10001) {
        __builtin_trap();
    }
    for (uint64_t i = 0; i < ov_array_count(&list); ++i) {
        check_entry(ov_array_at(&list, i), !indent);
    }
    ov_value_release(&list);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    ov_runtime *runtime = zarno_fuzz_runtime();
    const uint64_t live = zarno_fuzz_live_values(runtime);
    const std::string text(reinterpret_cast<const char *>(data), size);
    check_list(text.c_str(), false);
    check_list(text.c_str(), true);
    ov_value table = wf_table_value_from_rows_text(text.c_str());
    if (table.kind != OV_VALUE_ARRAY) {
        __builtin_trap();
    }
    for (uint64_t r = 0; r < ov_array_count(&table); ++r) {
        const ov_value *row = ov_array_at(&table, r);
        if (row->kind != OV_VALUE_ARRAY || ov_array_count(row) == 0) {
            __builtin_trap();
        }
        for (uint64_t c = 0; c < ov_array_count(row); ++c) {
            const ov_value *cell = ov_array_at(row, c);
            const uint64_t length = ov_value_string_length(cell);
            check_entry(cell, false);
            if (length > 0 && (is_space(ov_value_string_data(cell)[0]) ||
                               is_space(ov_value_string_data(cell)[length - 1]))) {
                __builtin_trap();
            }
        }
    }
    ov_value_release(&table);
    if (zarno_fuzz_live_values(runtime) != live) {
        __builtin_trap();
    }
    return 0;
}
