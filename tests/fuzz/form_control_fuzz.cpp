// The grid text of a TableView and the state of a PropertyGrid come back from the browser. The
// input is "<kind byte><columns>\n<text>": an even kind byte makes a TableView whose captions are
// the "|"-separated columns line and whose "Rows" is the text; an odd one a PropertyGrid whose
// "Properties" is the text. A fixed round of members and methods then runs through the two
// entry points, with arguments taken from the kind byte. Every failure must carry a code; every
// success that writes must leave the state in its written form (a grid of at most 10000 rows
// without carriage returns or empty lines; a PropertyGrid state that is a JSON ARRAY); and no
// value may outlive the round.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "forms/controls/form_control.h"
#include "fuzz_runtime.h"
#include "runtime/json.h"
#include "runtime/value.h"

namespace {

// A member read (arguments NULL) or a method call whose arguments are spelled one letter each:
// r a row index, c a column index or name, v a cell value, n a name, s a text.
struct call {
    const char *name;
    const char *arguments;
};

ov_value text(const char *bytes, size_t length) {
    return ov_value_string_n(bytes, length);
}

// One argument of the given letter, varied by the kind byte.
ov_value argument(char letter, uint8_t seed) {
    switch (letter) {
        case 'r':
            return ov_value_integer(static_cast<int64_t>(seed >> 3) - 2);
        case 'c':
            return (seed & 2) != 0 ? ov_value_integer(seed % 5) : ov_value_string("a");
        case 'v':
            return (seed & 4) != 0 ? ov_value_string(" cell ") : ov_value_integer(seed);
        case 'n':
            return ov_value_string((seed & 8) != 0 ? "Width" : "a");
        default:
            return ov_value_string("General");
    }
}

void check_grid(const ov_value &control) {
    const ov_value *rows = ov_map_get_text(&control, "Rows");
    if (rows == nullptr || rows->kind != OV_VALUE_STRING) {
        __builtin_trap();
    }
    const char *data = ov_value_string_data(rows);
    const uint64_t length = ov_value_string_length(rows);
    uint64_t count = length != 0 ? 1 : 0;
    for (uint64_t i = 0; i < length; ++i) {
        if (data[i] == '\r' ||
            (data[i] == '\n' && (i == 0 || i + 1 == length || data[i - 1] == '\n'))) {
            __builtin_trap();
        }
        count += data[i] == '\n' ? 1 : 0;
    }
    if (count > 10000) {
        __builtin_trap();
    }
}

void check_properties(const ov_value &control) {
    const ov_value *properties = ov_map_get_text(&control, "Properties");
    ov_value state = ov_value_null();
    if (properties == nullptr || properties->kind != OV_VALUE_STRING ||
        !ov_json_decode_value(ov_value_string_data(properties), &state, nullptr) ||
        state.kind != OV_VALUE_ARRAY) {
        __builtin_trap();
    }
    ov_value_release(&state);
}

void run(ov_value &control, bool grid, uint8_t seed) {
    static const call kGridCalls[] = {
        {"RowCount", nullptr}, {"ColumnCount", nullptr}, {"SelectedRow", nullptr},
        {"GetCell", "rc"},     {"SetCell", "rcv"},       {"AddRow", "vvv"},
        {"AddRow", "v"},       {"UpdateRow", "rv"},      {"RemoveRow", "r"},
        {"GetCell", "rc"},     {"AddColumn", "nssr"},    {"RemoveColumn", "c"},
        {"AddColumn", "n"},    {"ClearRows", ""},        {"ClearColumns", ""},
    };
    static const call kPropertyCalls[] = {
        {"PropertyCount", nullptr}, {"GetValue", "n"},       {"SetValue", "nv"},
        {"AddProperty", "snsv"},    {"RemoveProperty", "n"}, {"GetValue", "n"},
        {"PropertyCount", nullptr}, {"Clear", ""},
    };
    const call *calls = grid ? kGridCalls : kPropertyCalls;
    const size_t count = grid ? sizeof(kGridCalls) / sizeof(kGridCalls[0])
                              : sizeof(kPropertyCalls) / sizeof(kPropertyCalls[0]);
    for (size_t i = 0; i < count; ++i) {
        ov_value result = ov_value_null();
        zarno_form_control_error error;
        int answer = 0;
        if (calls[i].arguments == nullptr) {
            answer = zarno_form_control_get_member(&control, calls[i].name, &result, &error);
        } else {
            ov_value arguments[4];
            const size_t n = strlen(calls[i].arguments);
            for (size_t k = 0; k < n; ++k) {
                arguments[k] = argument(calls[i].arguments[k], static_cast<uint8_t>(seed + k));
            }
            answer =
                zarno_form_control_invoke(&control, calls[i].name, arguments, n, &result, &error);
            for (size_t k = 0; k < n; ++k) {
                ov_value_release(&arguments[k]);
            }
        }
        if (answer == ZARNO_FORM_CONTROL_FAILED && error.code[0] == '\0') {
            __builtin_trap();
        }
        // A method that answered and did not say FALSE has written the state back.
        const bool wrote = answer == ZARNO_FORM_CONTROL_DONE && calls[i].arguments != nullptr &&
                           strcmp(calls[i].name, "GetCell") != 0 &&
                           strcmp(calls[i].name, "GetValue") != 0 &&
                           !(result.kind == OV_VALUE_LOGICAL && result.as.logical == 0);
        if (wrote) {
            grid ? check_grid(control) : check_properties(control);
        }
        ov_value_release(&result);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0 || size > (1u << 20)) {
        return 0;
    }
    ov_runtime *runtime = zarno_fuzz_runtime();
    const uint64_t live_before = zarno_fuzz_live_values(runtime);
    const uint8_t seed = data[0];
    const char *rest = reinterpret_cast<const char *>(data + 1);
    const size_t rest_size = size - 1;
    const char *feed = static_cast<const char *>(memchr(rest, '\n', rest_size));
    const size_t head = feed != nullptr ? static_cast<size_t>(feed - rest) : 0;
    const char *body = feed != nullptr ? feed + 1 : rest;
    const size_t body_size = rest_size - (feed != nullptr ? head + 1 : 0);

    ov_value control = ov_value_map();
    const bool grid = (seed & 1) == 0;
    bool ok = true;
    if (grid) {
        ov_value columns = ov_value_array();
        size_t start = 0;
        for (size_t i = 0; i <= head && head != 0; ++i) {
            if (i == head || rest[i] == '|') {
                ok = ok && ov_array_append(&columns, text(rest + start, i - start));
                start = i + 1;
            }
        }
        ok = ok && ov_map_set_text(&control, "Type", ov_value_string("TableView")) &&
             ov_map_set_text(&control, "Columns", columns) &&
             ov_map_set_text(&control, "Rows", text(body, body_size)) &&
             ov_map_set_text(&control, "SelectedRow", ov_value_integer(0));
    } else {
        ok = ov_map_set_text(&control, "Type", ov_value_string("PropertyGrid")) &&
             ov_map_set_text(&control, "Properties", text(body, body_size));
    }
    if (!ok) {
        __builtin_trap();
    }
    run(control, grid, seed);
    ov_value_release(&control);
    if (ov_runtime_collect_cycles(runtime, nullptr) != OV_STATUS_OK) {
        __builtin_trap();
    }
    if (zarno_fuzz_live_values(runtime) != live_before) {
        __builtin_trap();
    }
    return 0;
}
