// The bytecode listing: comment lines describing the header and metadata, the
// import and export tables, then the IR listing (vm/ir_print.h). Every line
// before the IR begins with ";" so the header reads as comments above it.
#include <stdio.h>

#include "runtime/sha256.h"
#include "vm/bytecode.h"
#include "vm/bytecode_format.h"
#include "vm/ir_print.h"
#include "vm/types.h"

// Writes a text listing of a loaded module to a stream. One fprintf produces the header block from
// the module's fields and accessor functions, the import and export rows are then read straight
// from the module's arrays, and ov_ir_print finishes with module->ir. A null stream means stdout,
// chosen before the module is checked so that the invalid-module line has somewhere to go too.
int ov_bytecode_disassemble(const ov_bytecode_module *module, FILE *stream) {
    if (stream == nullptr) {
        stream = stdout;
    }
    // Both the source name in the header block and the final IR listing are taken from module->ir,
    // so a module without IR stops here.
    if (module == nullptr || module->ir == nullptr) {
        return fputs("<invalid Zarno bytecode module>\n", stream);
    }
    char id[OV_SHA256_HEX_SIZE];
    ov_bytecode_module_id_hex(module, id);
    // The signature's length decides, not its texts: with bytes present the line reads "algorithm
    // by signer", with none it reads "none" and the other two fields print empty.
    const bool signed_module = module->signature_length > 0;
    fprintf(stream,
            "; Zarno portable bytecode %u.%u\n; VM ABI %u.%u\n; module: %s\n; module-version: %s\n"
            "; module-id: %s\n; required-capabilities: 0x%016llx\n; imports: %zu\n; exports: %zu\n"
            "; signature: %s%s%s\n; origin: %s\n; source: %s\n; image-size: %zu bytes\n"
            "; payload-crc32: %08x\n; flags: 0x%08x\n\n",
            module->format_major, module->format_minor, module->abi_major, module->abi_minor,
            ov_bytecode_module_name(module), ov_bytecode_module_version(module), id,
            static_cast<unsigned long long>(module->required_capabilities), module->import_count,
            module->export_count,
            signed_module ? ov_bytecode_module_signature_algorithm(module) : "none",
            signed_module ? " by " : "",
            signed_module ? ov_bytecode_module_signer_name(module) : "",
            ov_bytecode_module_origin(module), ov_ir_module_source_name(module->ir),
            static_cast<size_t>(module->image_size), module->checksum, module->flags);
    if (module->import_count > 0) {
        fputs("; import table\n", stream);
        for (size_t i = 0; i < module->import_count; ++i) {
            const ov_bytecode_import &row = module->imports[i];
            // A null or empty constraint both mean no version clause. With "2.1" the row ends in
            // "as name version 2.1", without one it ends after the local name.
            const bool constrained = row.constraint != nullptr && row.constraint[0] != '\0';
            fprintf(stream, ";   %s %s::%s as %s%s%s\n", ov_bytecode_symbol_kind_name(row.kind),
                    row.module, row.symbol, row.local_name, constrained ? " version " : "",
                    constrained ? row.constraint : "");
        }
    }
    if (module->export_count > 0) {
        fputs("; export table\n", stream);
        for (size_t i = 0; i < module->export_count; ++i) {
            const ov_bytecode_export &row = module->exports[i];
            fprintf(stream, ";   %s %s -> %s #%u\n", ov_bytecode_symbol_kind_name(row.kind),
                    row.symbol, row.target, row.target_id);
        }
    }
    fputs("\n", stream);
    return ov_ir_print(module->ir, stream);
}
