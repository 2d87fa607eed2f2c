/*
 * Loads a built module, runs it in a new vm_harness and copies the outcome into a program_result
 * that the test can read after the harness is gone. expect_main_rows() does this for a table of
 * small programs, each with its own builder, so rows share no module.
 */
#include "vm/support/program_run.h"

#include <gtest/gtest.h>

#include "vm/support/vm_harness.h"

namespace zt {

namespace {
void no_verify(ov_vm_config *config) {
    config->verify_before_execute = 0;
}
}  // namespace

program_result run_program(const ir_builder &builder, bool verify,
                           void (*configure)(ov_vm_config *)) {
    program_result out;
    loaded_module module(builder, verify);
    if (module.get() == nullptr) {
        out.code = "load failed: " + module.load_error;
        return out;
    }
    // A configure from the caller wins; without one, verify true passes null and verify false
    // passes no_verify.
    vm_harness h(configure != nullptr ? configure : verify ? nullptr : no_verify);
    h.run(module);
    out.ok = h.result.ok == 1;
    out.kind = h.result.value.kind;
    out.code = h.code();
    out.text = out.code.empty() ? h.text() : h.message();
    if (const ov_error_node *error = ov_value_as_error(&h.result.value)) {
        out.line = error->location.line;
    }
    out.frames = h.frames();
    out.output = h.output();
    return out;
}

void expect_main_rows(const main_row *rows, size_t count) {
    for (size_t i = 0; i < count; ++i) {
        const main_row &r = rows[i];
        SCOPED_TRACE(r.name);
        ir_builder b;
        fn_builder f = b.function("Main");
        f.at(f.block("entry"));
        // make() emits its code first, and the return then goes to whichever block it left
        // current, so a row may add blocks and switch between them.
        f.ret(r.make(f));
        program_result result = run_program(b);
        EXPECT_EQ(result.code, r.code) << result.text;
        EXPECT_EQ(result.text, r.text);
        if (r.code[0] != '\0') {
            EXPECT_EQ(result.frames.size(), 1u);
        }
    }
}

}  // namespace zt
