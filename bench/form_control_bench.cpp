// TableView row methods on a grid at its row limit: AddRow onto 9,999 rows and GetCell of the
// last of 10,000. Both must stay one scan and one write of the grid text: a step that grows
// with the square of the rows, or arrays built per row, shows here as a jump in time.
#include <stdio.h>
#include <stdlib.h>

#include <string>

#include <benchmark/benchmark.h>

#include "forms/controls/form_control.h"
#include "runtime/runtime.h"
#include "runtime/value.h"

namespace {

[[noreturn]] void die(const char *what) {
    fprintf(stderr, "form_control_bench: %s\n", what);
    exit(1);
}

ov_execution_context *entered_context() {
    static ov_execution_context *context = [] {
        ov_status status = OV_STATUS_OK;
        ov_runtime *runtime = ov_runtime_create(nullptr, &status);
        ov_execution_context *made = ov_execution_context_create(runtime, &status);
        if (made == nullptr || ov_execution_context_enter(made) != OV_STATUS_OK) {
            die("cannot enter a runtime");
        }
        return made;
    }();
    return context;
}

// A TableView of three columns and `rows` rows of short cells.
ov_value grid(int rows, ov_value *text_out) {
    entered_context();
    std::string text;
    for (int i = 0; i < rows; ++i) {
        text += (i == 0 ? "" : "\n") + std::to_string(i) + "|name " + std::to_string(i) + "|x";
    }
    ov_value control = ov_value_map();
    ov_value columns = ov_value_array();
    for (const char *caption : {"Id", "Name", "Flag"}) {
        if (!ov_array_append(&columns, ov_value_string(caption))) {
            die("cannot build the columns");
        }
    }
    *text_out = ov_value_string_n(text.data(), text.size());
    if (!ov_map_set_text(&control, "Type", ov_value_string("TableView")) ||
        !ov_map_set_text(&control, "Columns", columns) ||
        !ov_map_set_text(&control, "Rows", ov_value_copy(*text_out))) {
        die("cannot build the control");
    }
    return control;
}

void call(ov_value *control, const char *method, const ov_value *arguments, uint64_t count) {
    ov_value result = ov_value_null();
    zarno_form_control_error error;
    if (zarno_form_control_invoke(control, method, arguments, count, &result, &error) !=
        ZARNO_FORM_CONTROL_DONE) {
        die(error.message);
    }
    ov_value_release(&result);
}

void BM_TableAddRow(benchmark::State &state) {
    ov_value rows;
    ov_value control = grid(9999, &rows);
    ov_value arguments[] = {ov_value_integer(10000), ov_value_string("new"), ov_value_logical(1)};
    for (auto _ : state) {
        // Back to 9,999 rows: the grid text is shared, not rebuilt.
        if (!ov_map_set_text(&control, "Rows", ov_value_copy(rows))) {
            die("cannot reset the rows");
        }
        call(&control, "AddRow", arguments, 3);
    }
    for (ov_value &argument : arguments) {
        ov_value_release(&argument);
    }
    ov_value_release(&rows);
    ov_value_release(&control);
}
BENCHMARK(BM_TableAddRow)->Unit(benchmark::kMicrosecond);

void BM_TableGetCell(benchmark::State &state) {
    ov_value rows;
    ov_value control = grid(10000, &rows);
    ov_value arguments[] = {ov_value_integer(9999), ov_value_string("flag")};
    for (auto _ : state) {
        call(&control, "GetCell", arguments, 2);
    }
    for (ov_value &argument : arguments) {
        ov_value_release(&argument);
    }
    ov_value_release(&rows);
    ov_value_release(&control);
}
BENCHMARK(BM_TableGetCell)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
