// Bytecode images come from files, bundles and packages written by others.
// Each input is loaded three ways: as given; with its size fields and CRC made
// right (so the fuzzer reaches the payload decoder); and that again without
// verification. Whatever loads must list, verify again, and encode back: a
// verified module of the newest format minor that declares exactly the ABI it
// needs, with its spans kept, must encode to the very bytes it was loaded from.
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "runtime/crc32.h"
#include "vm/bytecode.h"
#include "vm/bytecode_prepared.h"

namespace {

void put(std::vector<uint8_t> &image, size_t offset, uint64_t value, int width) {
    for (int i = 0; i < width; ++i) {
        image[offset + i] = static_cast<uint8_t>(value >> (8 * i));
    }
}

// Encodes the module's IR with its own metadata and compares the bytes.
void check_reencoding(const ov_bytecode_module *module, const uint8_t *image, size_t size) {
    const size_t imports = ov_bytecode_module_import_count(module);
    const size_t exports = ov_bytecode_module_export_count(module);
    std::vector<ov_bytecode_import_spec> import_specs(imports);
    std::vector<ov_bytecode_export_spec> export_specs(exports);
    for (size_t i = 0; i < imports; ++i) {
        ov_bytecode_import row{};
        if (!ov_bytecode_module_import_at(module, i, &row)) {
            abort();
        }
        ov_bytecode_import_spec_init(&import_specs[i]);
        import_specs[i].module = row.module;
        import_specs[i].constraint = row.constraint;
        import_specs[i].symbol = row.symbol;
        import_specs[i].local_name = row.local_name;
        import_specs[i].kind = row.kind;
        import_specs[i].optional = row.optional;
    }
    for (size_t i = 0; i < exports; ++i) {
        ov_bytecode_export row{};
        if (!ov_bytecode_module_export_at(module, i, &row)) {
            abort();
        }
        ov_bytecode_export_spec_init(&export_specs[i]);
        export_specs[i].symbol = row.symbol;
        export_specs[i].target = row.target;
        export_specs[i].kind = row.kind;
    }
    ov_bytecode_write_options options;
    ov_bytecode_write_options_init(&options);
    options.flags = ov_bytecode_module_flags(module) & OV_BYTECODE_FLAG_SPANS;
    options.module_name = ov_bytecode_module_name(module);
    options.module_version = ov_bytecode_module_version(module);
    options.required_capabilities = ov_bytecode_module_required_capabilities(module);
    options.imports = import_specs.data();
    options.import_count = imports;
    options.exports = export_specs.data();
    options.export_count = exports;
    options.no_default_exports = exports == 0 ? 1 : 0;
    options.signature_algorithm = ov_bytecode_module_signature_algorithm(module);
    options.signer_name = ov_bytecode_module_signer_name(module);
    options.signature = ov_bytecode_module_signature(module, &options.signature_length);

    ov_bytecode_error error;
    ov_bytecode_error_init(&error);
    uint8_t *encoded = nullptr;
    uint64_t encoded_size = 0;
    if (!encode_ir_image(ov_bytecode_ir_module(module), &options, &encoded, &encoded_size,
                         &error)) {
        fprintf(stderr, "re-encoding failed: %s %s\n", error.code, error.message);
        abort();
    }
    // Without kept spans every span is written "<stripped>", 0, 1, 1, 1
    // whatever the image held, so only images with spans are compared.
    const bool canonical = ov_bytecode_module_format_minor(module) == 3 &&
                           (ov_bytecode_module_flags(module) & OV_BYTECODE_FLAG_SPANS) != 0 &&
                           encoded_size >= 64 && encoded[58] == image[58] &&
                           encoded[59] == image[59];
    if (canonical && (encoded_size != size || memcmp(encoded, image, size) != 0)) {
        abort();
    }
    free(encoded);
    ov_bytecode_error_free(&error);
}

void load(const uint8_t *data, size_t size, bool verify) {
    ov_bytecode_load_options options;
    ov_bytecode_load_options_init(&options);
    options.verify = verify ? 1 : 0;
    ov_bytecode_error error;
    ov_bytecode_error_init(&error);
    ov_bytecode_module *module = ov_bytecode_load_memory(data, size, "fuzz", &options, &error);
    if (module == nullptr) {
        if (error.status == 0 || error.message == nullptr) {
            abort();
        }
        ov_bytecode_error_free(&error);
        return;
    }
    FILE *sink = fopen("/dev/null", "w");
    if (sink != nullptr) {
        (void)ov_bytecode_disassemble(module, sink);
        fclose(sink);
    }
    (void)ov_bytecode_find_method(module, "A", "B", nullptr);
    if (verify) {
        if (!ov_bytecode_verify(module, &error)) {
            abort();
        }
        check_reencoding(module, data, size);
    }
    ov_bytecode_module_free(module);
    ov_bytecode_error_free(&error);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    load(data, size, true);
    if (size < 64) {
        return 0;
    }
    std::vector<uint8_t> fixed(data, data + size);
    put(fixed, 24, size, 8);
    put(fixed, 40, size - 64, 8);
    put(fixed, 48, ov_crc32(fixed.data() + 64, size - 64), 4);
    load(fixed.data(), size, true);
    load(fixed.data(), size, false);
    return 0;
}
