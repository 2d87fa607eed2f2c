// Structural verification of a loaded module: its identity, import, export and
// signature metadata, then the IR verifier. It only reads the module, so it
// may run again on a module that other threads use.
#include <vector>

#include "vm/bytecode.h"
#include "vm/bytecode_format.h"
#include "vm/types.h"

namespace {

// Checks the decoded tables of a module in a fixed order: identity text, imports, exports,
// signature names and last the IR. The first check that fails records its error and ends the run
// with false. The import and export checks both work in two passes: they first gather one name per
// row into an index, then walk the rows in table order, so the error describes the lowest failing
// row.
bool valid_kind(uint32_t kind) {
    return kind >= OV_MODULE_SYMBOL_FUNCTION && kind <= OV_MODULE_SYMBOL_BUILTIN;
}

bool fail(ov_bytecode_error *error, const char *code, const char *format, ...)
    __attribute__((format(printf, 3, 4)));

// Returns false in all cases, so a check can record its message and give up in one return
// statement.
bool fail(ov_bytecode_error *error, const char *code, const char *format, ...) {
    va_list args;
    va_start(args, format);
    ov_bytecode_error_setv(error, OV_BYTECODE_VERIFICATION_FAILED, 0, code, format, args);
    va_end(args);
    return false;
}

bool verify_imports(const ov_bytecode_module *module, ov_bytecode_error *error) {
    ov_bytecode_name_index locals;
    for (size_t i = 0; i < module->import_count; ++i) {
        // Adds a name for each row, even one that is refused below, so that duplicated[i] lines up
        // with row i.
        locals.add(module->imports[i].local_name, 0);
    }
    locals.build();
    std::vector<bool> duplicated = locals.later_duplicates();
    for (size_t i = 0; i < module->import_count; ++i) {
        const ov_bytecode_import &row = module->imports[i];
        if (!ov_bytecode_printable(row.module) || !ov_bytecode_printable(row.symbol) ||
            !ov_bytecode_printable(row.local_name) || !valid_kind(row.kind)) {
            return fail(error, "OVB5202", "import %zu has invalid metadata", i);
        }
        // Tested after the printable checks of the same row, so the name quoted in the message is
        // printable.
        if (duplicated[i]) {
            return fail(error, "OVB5202", "duplicate import local name '%s'", row.local_name);
        }
    }
    return true;
}

bool verify_exports(const ov_bytecode_module *module, ov_bytecode_error *error) {
    ov_bytecode_export_resolver resolver(module->ir);
    ov_bytecode_name_index symbols;
    for (size_t i = 0; i < module->export_count; ++i) {
        symbols.add(module->exports[i].symbol, 0);
    }
    symbols.build();
    std::vector<bool> duplicated = symbols.later_duplicates();
    for (size_t i = 0; i < module->export_count; ++i) {
        const ov_bytecode_export &row = module->exports[i];
        uint32_t id = OV_IR_NONE;
        // The lookup runs once both names and the kind are valid. The stored id must also match: a
        // target that resolves to id 3 in a row that declares id 5 is refused.
        if (!ov_bytecode_printable(row.symbol) || !ov_bytecode_printable(row.target) ||
            !valid_kind(row.kind) || !resolver.resolve(row.kind, row.target, &id) ||
            id != row.target_id) {
            return fail(error, "OVB5203",
                        "export %zu does not resolve to its declared local target", i);
        }
        if (duplicated[i]) {
            return fail(error, "OVB5203", "duplicate export symbol '%s'", row.symbol);
        }
    }
    return true;
}

}  // namespace

bool ov_bytecode_verify(const ov_bytecode_module *module, ov_bytecode_error *error) {
    if (module == nullptr || module->ir == nullptr) {
        bytecode_error_set(error, OV_BYTECODE_INVALID_ARGUMENT, 0, "OVB5001",
                           "bytecode verification requires a loaded module");
        return false;
    }
    if (!ov_bytecode_printable(module->name) || !ov_bytecode_printable(module->version)) {
        return fail(error, "OVB5201", "bytecode module has invalid identity metadata");
    }
    if (!verify_imports(module, error) || !verify_exports(module, error)) {
        return false;
    }
    // An unsigned module, with signature length 0, may leave both names out.
    if (module->signature_length > 0 && (!ov_bytecode_printable(module->signature_algorithm) ||
                                         !ov_bytecode_printable(module->signer_name))) {
        return fail(error, "OVB5204", "module signature metadata is incomplete");
    }
    return ov_bytecode_verify_ir(module->ir, error, "OVB5101",
                                 "decoded bytecode failed structural verification");
}
