/*
 * Wraps loaded bytecode and a virtual machine in objects that report load, creation and leak
 * problems as test failures. A loaded_module comes from IR or from a file and is passed to
 * vm_harness::run, whose result stays in the harness for text, code, message and frames to read.
 * Those four see the last run only, whereas output and errors return what the two memory streams
 * have gathered since construction.
 */
#include "vm/support/vm_harness.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace zt {

loaded_module::loaded_module(const ir_builder &builder, bool verify) {
    ov_bytecode_load_options options;
    ov_bytecode_load_options_init(&options);
    options.verify = verify ? 1 : 0;
    ov_bytecode_error error;
    ov_bytecode_error_init(&error);
    module_ = ov_bytecode_from_ir(builder.module(), nullptr, &options, &error);
    if (module_ == nullptr) {
        // Copied into a std::string because the error is freed at the end of the constructor.
        load_error = std::string(error.code) + ": " + (error.message ? error.message : "");
        ADD_FAILURE() << "module did not load: " << load_error;
    }
    ov_bytecode_error_free(&error);
}

loaded_module::loaded_module(const std::string &path) {
    ov_bytecode_error error;
    ov_bytecode_error_init(&error);
    module_ = ov_bytecode_load_file(path.c_str(), nullptr, &error);
    if (module_ == nullptr) {
        load_error = std::string(error.code) + ": " + (error.message ? error.message : "");
        ADD_FAILURE() << "module did not load: " << load_error;
    }
    ov_bytecode_error_free(&error);
}

loaded_module::~loaded_module() {
    ov_bytecode_module_free(module_);
}

vm_harness::vm_harness(void (*configure)(ov_vm_config *)) {
    // The stream keeps the addresses of these two members and updates them on a flush or close, so
    // the harness must not move while it is open.
    out_ = open_memstream(&out_buffer_, &out_size_);
    err_ = open_memstream(&err_buffer_, &err_size_);
    ov_vm_config_init(&config);
    config.output = out_;
    config.error = err_;
    // Comes after the defaults and streams are set, so it can replace them, and before creation,
    // which takes the finished configuration.
    if (configure != nullptr) {
        configure(&config);
    }
    ov_status status = OV_STATUS_INTERNAL_ERROR;
    vm = ov_vm_create(&config, &status);
    EXPECT_EQ(status, OV_STATUS_OK);
}

vm_harness::~vm_harness() {
    // The result can hold a runtime value, so it must go before the destroy check below. The
    // buffers are freed last because fclose can still update their pointers.
    ov_vm_execution_result_free(&result);
    EXPECT_EQ(ov_vm_destroy(vm), OV_STATUS_OK) << "the runtime still holds values";
    fclose(out_);
    fclose(err_);
    free(out_buffer_);
    free(err_buffer_);
}

const ov_vm_execution_result &vm_harness::run(const loaded_module &module, const char *entry) {
    ov_vm_execution_result_free(&result);
    result = ov_vm_execute(vm, module.get(), entry);
    return result;
}

std::string vm_harness::output() {
    // The buffer pointer and size are current only after a flush.
    fflush(out_);
    return std::string(out_buffer_ != nullptr ? out_buffer_ : "", out_size_);
}

std::string vm_harness::errors() {
    fflush(err_);
    return std::string(err_buffer_ != nullptr ? err_buffer_ : "", err_size_);
}

std::string value_text(const ov_value &value) {
    char *text = ov_value_to_string(&value);
    std::string copy = text;
    ov_value_string_free(text);
    return copy;
}

std::string vm_harness::text() const {
    return value_text(result.value);
}

std::string vm_harness::code() const {
    const ov_error_node *error = ov_value_as_error(&result.value);
    return error != nullptr ? error->code : "";
}

std::string vm_harness::message() const {
    const ov_error_node *error = ov_value_as_error(&result.value);
    return error != nullptr && error->message != nullptr ? error->message : "";
}

std::vector<std::string> vm_harness::frames() const {
    std::vector<std::string> out;
    const ov_error_node *error = ov_value_as_error(&result.value);
    if (error == nullptr) {
        return out;
    }
    for (uint64_t i = 0; i < error->frame_count; ++i) {
        const ov_error_frame &frame = error->frames[i];
        out.push_back(std::string(frame.routine != nullptr ? frame.routine : "<routine>") + "@" +
                      std::to_string(frame.location.line));
    }
    return out;
}

}  // namespace zt
