/*
 * Turns IR into loaded bytecode modules for linker tests and drives a linker over them.
 * link_module() is the common path: it turns the spec's rows into writer records, encodes the
 * builder's module to bytes and loads those bytes again, so tests link what the loader produced
 * and not the IR itself. trivial_module() and importer() build a small Main and go through it;
 * add_and_link() feeds loaded modules to a linker such as one from new_linker().
 */
#include "vm/support/link_modules.h"

#include <gtest/gtest.h>

namespace zt {

module_ptr link_module(ir_builder &builder, const module_spec &spec) {
    builder.imports(spec.imports.size());
    std::vector<ov_bytecode_import_spec> imports;
    for (const import_row &row : spec.imports) {
        ov_bytecode_import_spec import =
            import_spec(row.module.c_str(), row.symbol.c_str(), row.kind,
                        row.local.empty() ? nullptr : row.local.c_str(), row.constraint.c_str());
        import.optional = row.optional ? 1 : 0;
        imports.push_back(import);
    }
    std::vector<ov_bytecode_export_spec> exports;
    for (const export_row &row : spec.exports) {
        exports.push_back(export_spec(row.symbol.c_str(), row.kind,
                                      row.target.empty() ? nullptr : row.target.c_str()));
    }
    ov_bytecode_write_options options;
    ov_bytecode_write_options_init(&options);
    options.module_name = spec.name.c_str();
    options.module_version = spec.version.c_str();
    options.required_capabilities = spec.capabilities;
    // The data() pointers are taken only after both vectors are complete, since push_back can move
    // their storage. The vectors and the spec must stay unchanged until encode() returns.
    options.imports = imports.data();
    options.import_count = imports.size();
    options.exports = exports.data();
    options.export_count = exports.size();
    options.no_default_exports = spec.export_nothing ? 1 : 0;
    // The signature bytes are passed on as the test gave them; nothing is computed from the module
    // here.
    if (!spec.signature.empty()) {
        options.signature_algorithm = "ed25519";
        options.signer_name = "tests";
        options.signature = spec.signature.data();
        options.signature_length = spec.signature.size();
    }
    bytes image = encode(builder.module(), &options);
    if (image.empty()) {
        return nullptr;
    }
    bc_error error;
    module_ptr module = load(image, error.get());
    if (module == nullptr) {
        ADD_FAILURE() << "loading " << spec.name << " failed: " << error.code() << " "
                      << error.message();
    }
    return module;
}

module_ptr trivial_module(const std::string &name, int64_t value) {
    ir_builder b((name + ".zs").c_str());
    fn_builder main = b.function("Main", OV_IR_PROCEDURE);
    main.at(main.block("entry"));
    main.ret(main.integer(value));
    module_spec spec;
    spec.name = name;
    return link_module(b, spec);
}

module_ptr importer(const std::string &name, const std::vector<import_row> &imports) {
    ir_builder b((name + ".zs").c_str());
    fn_builder main = b.function("Main");
    main.at(main.block("entry"));
    for (size_t i = 0; i < imports.size(); ++i) {
        const import_row &row = imports[i];
        // The index i refers to row i of spec.imports, so the calls and the spec must use the same
        // order. A second row with symbol "Add" and local name "Plus" gives call_import(1, "Plus",
        // "function").
        main.call_import(static_cast<uint32_t>(i),
                         (row.local.empty() ? row.symbol : row.local).c_str(), "function");
    }
    main.ret(main.integer(0));
    module_spec spec;
    spec.name = name;
    spec.imports = imports;
    spec.export_nothing = true;
    return link_module(b, spec);
}

linker_ptr new_linker(const ov_vm_linker_config *config) {
    link_error error;
    linker_ptr linker(ov_vm_linker_create(config, error.get()));
    if (linker == nullptr) {
        // ADD_FAILURE does not stop the test, so the caller still receives the null pointer.
        ADD_FAILURE() << "linker creation failed: " << error.code() << " " << error.message();
    }
    return linker;
}

uint32_t add_and_link(ov_vm_linker *linker, const std::vector<const module_ptr *> &modules,
                      ov_vm_link_error *error) {
    for (const module_ptr *module : modules) {
        // The first refusal ends the call: later modules are not added and nothing is linked, and
        // this function does not take the earlier ones out again.
        uint32_t status = ov_vm_linker_add_module(linker, module->get(), error);
        if (status != OV_VM_LINK_OK) {
            return status;
        }
    }
    return ov_vm_linker_link(linker, error);
}

}  // namespace zt
