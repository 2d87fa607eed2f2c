// Recursive fib(N) on the interpreter: the module is built with the test IR builder exactly as
// lowering would shape it (one parameter slot, loads from the slot, a branch on "<", two direct
// calls), run through ov_vm_execute without an instruction budget. Prints the result and the
// best processor time of a few runs in seconds (the clock bench/fib.lua reads, os.clock).
#include <stdio.h>
#include <stdlib.h>

#include <ctime>

#include "runtime/platform/platform.h"
#include "vm/bytecode.h"
#include "vm/support/ir_builder.h"
#include "vm/vm.h"

int main(int argc, char **argv) {
    const int64_t n = argc > 1 ? atoll(argv[1]) : 30;
    const int runs = argc > 2 ? atoi(argv[2]) : 3;

    zt::ir_builder b("fib.zs");
    zt::fn_builder fib = b.function("Fib");
    uint32_t slot = fib.param("n", "INTEGER");
    fib.returns("INTEGER");
    uint32_t entry = fib.block("entry"), base = fib.block("base"), recurse = fib.block("recurse");
    fib.at(entry);
    fib.branch(fib.binary("<", fib.load(slot), fib.integer(2)), base, recurse);
    fib.at(base);
    fib.ret(fib.load(slot));
    fib.at(recurse);
    zt::reg left = fib.call(fib.id(), {fib.binary("-", fib.load(slot), fib.integer(1))});
    zt::reg right = fib.call(fib.id(), {fib.binary("-", fib.load(slot), fib.integer(2))});
    fib.ret(fib.binary("+", left, right));
    zt::fn_builder main_fn = b.function("Main");
    main_fn.at(main_fn.block("entry"));
    main_fn.ret(main_fn.call(fib.id(), {main_fn.integer(n)}));

    ov_bytecode_error error;
    ov_bytecode_error_init(&error);
    ov_bytecode_module *module = ov_bytecode_from_ir(b.module(), nullptr, nullptr, &error);
    if (module == nullptr) {
        fprintf(stderr, "fib_vm: %s\n", error.message != nullptr ? error.message : "load failed");
        return 1;
    }
    ov_vm_config config;
    ov_vm_config_init(&config);
    config.instruction_budget = OV_VM_NO_INSTRUCTION_BUDGET;
    config.call_depth_limit = 1000;
    ov_status status = OV_STATUS_OK;
    ov_vm *vm = ov_vm_create(&config, &status);
    double best = 1e30;
    for (int i = 0; i < runs; ++i) {
        const std::clock_t start = std::clock();
        ov_vm_execution_result result = ov_vm_execute(vm, module, "Main");
        const double seconds = static_cast<double>(std::clock() - start) / CLOCKS_PER_SEC;
        if (result.ok != 1 || result.value.kind != OV_VALUE_INTEGER) {
            fprintf(stderr, "fib_vm: run failed\n");
            return 1;
        }
        if (i == 0) {
            printf("result %lld instructions %llu\n",
                   static_cast<long long>(result.value.as.integer),
                   static_cast<unsigned long long>(result.instructions));
        }
        ov_vm_execution_result_free(&result);
        best = seconds < best ? seconds : best;
    }
    printf("seconds %.4f\n", best);
    ov_bytecode_module_free(module);
    ov_bytecode_error_free(&error);
    return ov_vm_destroy(vm) == OV_STATUS_OK ? 0 : 1;
}
