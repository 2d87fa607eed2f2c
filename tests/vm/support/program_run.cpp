#include "vm/support/program_run.h"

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

}  // namespace zt
