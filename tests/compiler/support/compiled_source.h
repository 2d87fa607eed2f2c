// A source compiled through the whole front end (compiler/compile.h) and, on
// request, written as a bytecode module and run by the virtual machine, so
// that tests compare IR listings, diagnostics and program output as text.
#ifndef ZARNO_TESTS_COMPILER_COMPILED_SOURCE_H
#define ZARNO_TESTS_COMPILER_COMPILED_SOURCE_H

#include <stdint.h>

#include <string>
#include <vector>

#include "compiler/compile.h"
#include "runtime/diag.h"
#include "vm/bytecode.h"

// Compiles on construction and keeps every stage until destroyed.
class compiled_source {
public:
    explicit compiled_source(const std::string &source, const char *name = "t");
    ~compiled_source();
    compiled_source(const compiled_source &) = delete;
    compiled_source &operator=(const compiled_source &) = delete;

    bool ok() const { return ok_; }
    const ov_compile_unit &unit() const { return unit_; }
    // ov_ir_print of the module; "" when it did not compile.
    std::string listing() const;
    // Every diagnostic, one "<source>:line:col: severity CODE: text" line each.
    std::string diagnostics() const;
    // The module encoded with the write options of its semantic model and
    // loaded back (one reference, caller frees); null with `error` filled.
    ov_bytecode_module *load(std::string *error) const;

private:
    std::string source_;
    ov_diag diagnostics_;
    ov_compile_unit unit_{};
    bool ok_ = false;
};

struct program_run {
    std::string compile_errors;  // diagnostics, or the writer's refusal
    std::string output;          // what PRINT wrote
    bool ok = false;             // Main returned
    int32_t exit_code = -1;
    std::string error_code;  // of the ERROR a failed run ended with
    std::string error_message;
};

// Compiles `source` and runs its Main in a new virtual machine whose runtime
// is destroyed afterwards (a value left alive fails the current test). A
// non-zero `instruction_budget` replaces the default one (UINT64_MAX: none).
program_run run_program(const std::string &source, uint64_t instruction_budget = 0);

// One source of a linked program, with the name its diagnostics use.
struct program_source {
    const char *name;
    std::string text;
};

// Compiles every source, links the modules and runs Main of the module named
// `entry_module` (the MODULE name) through a link image, as run_program does.
program_run run_linked_program(const std::vector<program_source> &sources,
                               const char *entry_module);

#endif  // ZARNO_TESTS_COMPILER_COMPILED_SOURCE_H
