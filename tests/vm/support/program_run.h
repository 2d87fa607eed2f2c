// Runs a module built with the IR builder and keeps what the tests compare: the result's text
// (or the error's code and message), the error's location line and the PRINT output. The
// virtual machine and its runtime are destroyed before the call returns, so a leaked value
// fails the test.
#ifndef ZARNO_TESTS_VM_SUPPORT_PROGRAM_RUN_H
#define ZARNO_TESTS_VM_SUPPORT_PROGRAM_RUN_H

#include <stdint.h>

#include <string>
#include <vector>

#include "vm/support/ir_builder.h"
#include "vm/vm.h"

namespace zt {

struct program_result {
    bool ok = false;
    uint32_t kind = 0;  // kind of the returned value (ERROR when the run failed)
    std::string text;   // the returned or thrown value's text form; an ERROR's message
    std::string code;   // the error's code, "" on success
    int32_t line = 0;   // the error's line
    std::vector<std::string> frames;  // "routine@line", innermost first
    std::string output;               // PRINT output
};

// `verify` false skips the load-time and run-time verifier (for deliberately broken IR).
program_result run_program(const ir_builder &builder, bool verify = true,
                           void (*configure)(ov_vm_config *) = nullptr);

// One row of a table of small programs: Main returns what `make` computes.
struct main_row {
    const char *name;
    reg (*make)(fn_builder &);
    const char *code;  // "" when the program succeeds
    const char *text;  // the result's text form, or the error's message
};

// Runs each row and compares code and text; an error must carry Main's one call-stack frame.
void expect_main_rows(const main_row *rows, size_t count);

template <size_t N>
void expect_main_rows(const main_row (&rows)[N]) {
    expect_main_rows(rows, N);
}

}  // namespace zt

#endif  // ZARNO_TESTS_VM_SUPPORT_PROGRAM_RUN_H
