// The service guard module. A bundle that starts a service carries it so that
// every host linking the bundle must provide VM ABI 1.11 and the built-in
// APPARGUMENTS: an older host refuses the module before any service code
// runs. The module is written down here as IR and encoded by the bytecode
// writer with source spans kept; its image is exactly 620 bytes (a 64-byte
// header and a 556-byte payload), and the bundle builder checks the loaded
// image's properties before it packs it.
//
//   FUNCTION ReservedServiceAbiGuard() AS INTEGER   (service_guard.zarno 4:1)
//     RETURN 0                                     (return 5:2, constant 5:9)
#include <stdlib.h>

#include "host/bundle_internal.h"
#include "vm/bytecode.h"
#include "vm/ir.h"
#include "vm/types.h"

namespace {

constexpr char kSource[] = "service_guard.zarno";

ov_ir_module *guard_ir() {
    ov_ir_module *module = ov_ir_module_new(kSource);
    module->import_count = 1;
    ov_ir_function *function =
        ov_ir_module_add_function(module, OV_IR_FUNCTION, "ReservedServiceAbiGuard");
    ov_ir_set_text(&function->return_type, "INTEGER");
    ov_ir_span_set(&function->span, kSource, 134, 4, 1, 23);
    ov_ir_block *block = ov_ir_function_add_block(function, "entry.0");
    function->register_count = 1;

    ov_ir_instruction *constant = ov_ir_block_add_instruction(block, OV_IR_CONST_INTEGER);
    constant->result = 0;
    constant->integer = 0;
    ov_ir_span_set(&constant->span, kSource, 186, 5, 9, 1);

    ov_ir_instruction *ret = ov_ir_block_add_instruction(block, OV_IR_RETURN);
    ret->a = 0;
    ov_ir_span_set(&ret->span, kSource, 179, 5, 2, 1);
    return module;
}

}  // namespace

bool ov_service_guard_image(uint8_t **image_out, uint64_t *size_out) {
    ov_ir_module *module = guard_ir();
    ov_bytecode_import_spec import;
    ov_bytecode_import_spec_init(&import);
    import.module = "zarno.core";
    import.symbol = "APPARGUMENTS";
    import.local_name = "ReservedServiceAbiRequirement";
    import.kind = OV_MODULE_SYMBOL_BUILTIN;
    ov_bytecode_write_options options;
    ov_bytecode_write_options_init(&options);
    options.flags = OV_BYTECODE_WRITE_SPANS;
    options.module_name = OV_SERVICE_GUARD_MODULE_NAME;
    options.module_version = "1.11.0";
    options.imports = &import;
    options.import_count = 1;
    options.no_default_exports = 1;
    ov_bytecode_error error;
    ov_bytecode_error_init(&error);
    bool encoded = encode_ir_image(module, &options, image_out, size_out, &error);
    ov_bytecode_error_free(&error);
    ov_ir_module_free(module);
    return encoded;
}
