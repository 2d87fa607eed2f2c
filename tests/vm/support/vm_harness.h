// Running IR built with the test IR builder through the virtual machine, with the output
// captured in memory and the runtime destroyed at the end so that any leaked value fails the
// test.
#ifndef ZARNO_TESTS_VM_SUPPORT_VM_HARNESS_H
#define ZARNO_TESTS_VM_SUPPORT_VM_HARNESS_H

#include <stdint.h>
#include <stdio.h>

#include <string>
#include <vector>

#include "vm/bytecode.h"
#include "vm/support/ir_builder.h"
#include "vm/vm.h"

namespace zt {

// A loaded module; `verify` false loads IR the verifier would refuse (for the interpreter's own
// integrity checks).
class loaded_module {
public:
    explicit loaded_module(const ir_builder &builder, bool verify = true);
    // A compiled module read from `path` (a .zbc file), verified.
    explicit loaded_module(const std::string &path);
    ~loaded_module();
    loaded_module(const loaded_module &) = delete;
    loaded_module &operator=(const loaded_module &) = delete;
    const ov_bytecode_module *get() const { return module_; }
    std::string load_error;

private:
    ov_bytecode_module *module_ = nullptr;
};

// A virtual machine with its own runtime, writing PRINT output to memory.
class vm_harness {
public:
    // `configure` may change the configuration before the machine is created.
    explicit vm_harness(void (*configure)(ov_vm_config *) = nullptr);
    ~vm_harness();  // destroys the machine; a failure (live values) fails the test
    vm_harness(const vm_harness &) = delete;
    vm_harness &operator=(const vm_harness &) = delete;

    ov_vm_config config;
    ov_vm *vm = nullptr;

    // Runs `entry` of the module once; the result is kept in `result` (freed on the next run).
    const ov_vm_execution_result &run(const loaded_module &module, const char *entry = "Main");
    // Everything PRINT and the trace wrote so far.
    std::string output();
    std::string errors();
    // The result's value as text ("" for none), and the error code when it failed.
    std::string text() const;
    std::string code() const;
    std::string message() const;
    // "routine@line" for each call-stack frame of the failed result, innermost first.
    std::vector<std::string> frames() const;

    ov_vm_execution_result result{};

private:
    FILE *out_ = nullptr;
    FILE *err_ = nullptr;
    char *out_buffer_ = nullptr;
    size_t out_size_ = 0;
    char *err_buffer_ = nullptr;
    size_t err_size_ = 0;
};

// The value's text form as a std::string.
std::string value_text(const ov_value &value);

}  // namespace zt

#endif  // ZARNO_TESTS_VM_SUPPORT_VM_HARNESS_H
