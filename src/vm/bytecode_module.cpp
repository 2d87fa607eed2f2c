// Loaded bytecode modules: reference counting and read-only accessors.
//
// A module is immutable once the loader returns it, so the accessors take no
// lock; only the reference count changes, atomically.
#include <stdlib.h>
#include <string.h>

#include "runtime/sha256.h"
#include "vm/bytecode.h"
#include "vm/bytecode_format.h"
#include "vm/bytecode_prepared.h"

// Keeps a loaded module alive by reference count and answers questions about it from fields the
// loader has filled. Each retain must be paired with one ov_bytecode_module_free, and the last of
// these releases the texts, tables, image, IR and prepared image together. Most accessors accept a
// null module and give zero, null, false or a fixed text for it. Pointers they return from the
// module's own fields stay valid only while the caller holds a reference.
ov_bytecode_module *ov_bytecode_module_retain(ov_bytecode_module *module) {
    if (module != nullptr) {
        module->refcount.fetch_add(1);
    }
    return module;
}

// Drops one reference. fetch_sub returns the count before the subtraction, so 1 marks the last
// holder: from 2 the call returns at once, from 1 it goes on to release everything. It also
// disposes of a half-decoded module after a failed load.
void ov_bytecode_module_free(ov_bytecode_module *module) {
    if (module == nullptr || module->refcount.fetch_sub(1) != 1) {
        return;
    }
    // The prepared image holds pointers into the IR, so it goes before the IR does.
    ov_bytecode_prepared_module_free(module->prepared);
    free(module->name);
    free(module->version);
    for (size_t i = 0; i < module->import_count; ++i) {
        const ov_bytecode_import &row = module->imports[i];
        // The row's texts are const for readers, but the module owns them as heap strings; hence
        // the casts.
        free(const_cast<char *>(row.module));
        free(const_cast<char *>(row.constraint));
        free(const_cast<char *>(row.symbol));
        free(const_cast<char *>(row.local_name));
    }
    free(module->imports);
    for (size_t i = 0; i < module->export_count; ++i) {
        free(const_cast<char *>(module->exports[i].symbol));
        free(const_cast<char *>(module->exports[i].target));
    }
    free(module->exports);
    free(module->signature_algorithm);
    free(module->signer_name);
    free(module->signature);
    free(module->image);
    free(module->origin);
    ov_ir_module_free(module->ir);
    // The module was built by placement new in malloc-style memory, so its destructor is run by
    // hand and the memory then goes back through free, not delete.
    module->~ov_bytecode_module();
    free(module);
}

const ov_ir_module *ov_bytecode_ir_module(const ov_bytecode_module *module) {
    return module != nullptr ? module->ir : nullptr;
}

uint32_t ov_bytecode_module_format_major(const ov_bytecode_module *module) {
    return module != nullptr ? module->format_major : 0;
}

// A 0 here may mean a null module or a real format minor 0, the format without metadata.
uint32_t ov_bytecode_module_format_minor(const ov_bytecode_module *module) {
    return module != nullptr ? module->format_minor : 0;
}

uint32_t ov_bytecode_module_vm_abi_major(const ov_bytecode_module *module) {
    return module != nullptr ? module->abi_major : 0;
}

uint32_t ov_bytecode_module_vm_abi_minor(const ov_bytecode_module *module) {
    return module != nullptr ? module->abi_minor : 0;
}

// These are the flags from the image header, plus OV_BYTECODE_FLAG_VERIFIED when the loader ran
// the verifier with success.
uint32_t ov_bytecode_module_flags(const ov_bytecode_module *module) {
    return module != nullptr ? module->flags : 0;
}

// Returns the CRC field as the header states it, also when the load was told not to compare it
// with the payload.
uint32_t ov_bytecode_module_checksum(const ov_bytecode_module *module) {
    return module != nullptr ? module->checksum : 0;
}

uint64_t ov_bytecode_module_image_size(const ov_bytecode_module *module) {
    return module != nullptr ? module->image_size : 0;
}

uint64_t ov_bytecode_module_required_capabilities(const ov_bytecode_module *module) {
    return module != nullptr ? module->required_capabilities : 0;
}

const char *ov_bytecode_module_origin(const ov_bytecode_module *module) {
    return module != nullptr && module->origin != nullptr ? module->origin : "<memory>";
}

const char *ov_bytecode_module_name(const ov_bytecode_module *module) {
    return module != nullptr && module->name != nullptr ? module->name : "<module>";
}

const char *ov_bytecode_module_version(const ov_bytecode_module *module) {
    return module != nullptr && module->version != nullptr ? module->version : "0.0.0";
}

const char *ov_bytecode_module_source_name(const ov_bytecode_module *module) {
    return ov_ir_module_source_name(module != nullptr ? module->ir : nullptr);
}

size_t ov_bytecode_module_function_count(const ov_bytecode_module *module) {
    return module != nullptr ? ov_ir_module_function_count(module->ir) : 0;
}

size_t ov_bytecode_module_class_count(const ov_bytecode_module *module) {
    return module != nullptr ? ov_ir_module_class_count(module->ir) : 0;
}

size_t ov_bytecode_module_import_count(const ov_bytecode_module *module) {
    return module != nullptr ? module->import_count : 0;
}

size_t ov_bytecode_module_export_count(const ov_bytecode_module *module) {
    return module != nullptr ? module->export_count : 0;
}

// Copies the row but not its texts: the strings in `out` still belong to the module and must not
// be freed by the caller. On false, `out` is left untouched.
bool ov_bytecode_module_import_at(const ov_bytecode_module *module, size_t index,
                                  ov_bytecode_import *out) {
    if (module == nullptr || out == nullptr || index >= module->import_count) {
        return false;
    }
    *out = module->imports[index];
    return true;
}

// As with imports, the copied row borrows its strings from the module.
bool ov_bytecode_module_export_at(const ov_bytecode_module *module, size_t index,
                                  ov_bytecode_export *out) {
    if (module == nullptr || out == nullptr || index >= module->export_count) {
        return false;
    }
    *out = module->exports[index];
    return true;
}

const char *ov_bytecode_module_signature_algorithm(const ov_bytecode_module *module) {
    return module != nullptr && module->signature_algorithm != nullptr ? module->signature_algorithm
                                                                       : "";
}

const char *ov_bytecode_module_signer_name(const ov_bytecode_module *module) {
    return module != nullptr && module->signer_name != nullptr ? module->signer_name : "";
}

// The length is written even for a null module, as 0. An unsigned module gives null with length 0.
const uint8_t *ov_bytecode_module_signature(const ov_bytecode_module *module, size_t *length_out) {
    if (length_out != nullptr) {
        *length_out = module != nullptr ? module->signature_length : 0;
    }
    return module != nullptr ? module->signature : nullptr;
}

const uint8_t *ov_bytecode_module_id(const ov_bytecode_module *module) {
    return module != nullptr ? module->id : nullptr;
}

// `out` needs room for OV_SHA256_HEX_SIZE characters. A null module yields an empty string, so the
// caller can print the buffer either way.
void ov_bytecode_module_id_hex(const ov_bytecode_module *module, char *out) {
    if (out == nullptr) {
        return;
    }
    if (module == nullptr) {
        out[0] = '\0';
        return;
    }
    ov_hex_encode(module->id, sizeof module->id, out, OV_SHA256_HEX_SIZE);
}

namespace {

// Builds the value byte by byte, first byte highest, so the result does not depend on the host's
// byte order or on alignment. Bytes 0, 0, 0, 0, 0, 0, 1, 2 give 0x0102.
uint64_t big_endian64(const uint8_t *bytes) {
    uint64_t value = 0;
    for (int i = 0; i < 8; ++i) {
        value = value << 8 | bytes[i];
    }
    return value;
}

}  // namespace

uint64_t ov_bytecode_module_id_high64(const ov_bytecode_module *module) {
    return module != nullptr ? big_endian64(module->id) : 0;
}

// Takes bytes 8 to 15 of the id, the ones right after those of the high half, not the last eight
// of the 32-byte digest.
uint64_t ov_bytecode_module_id_low64(const ov_bytecode_module *module) {
    return module != nullptr ? big_endian64(module->id + 8) : 0;
}
