// Test helpers for bytecode images: encoding IR built with the IR builder,
// patching header and payload fields (with the CRC made right again), laying
// out older format minors, and owning modules and error records.
#ifndef ZARNO_TESTS_VM_SUPPORT_BYTECODE_IMAGES_H
#define ZARNO_TESTS_VM_SUPPORT_BYTECODE_IMAGES_H

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "runtime/support/capture_stream.h"
#include "vm/bytecode.h"
#include "vm/ir.h"

namespace zt {

using bytes = std::vector<uint8_t>;

// An error record that frees itself.
struct bc_error {
    ov_bytecode_error record;
    bc_error() { ov_bytecode_error_init(&record); }
    ~bc_error() { ov_bytecode_error_free(&record); }
    bc_error(const bc_error &) = delete;
    bc_error &operator=(const bc_error &) = delete;
    ov_bytecode_error *get() { return &record; }
    std::string code() const { return record.code; }
    std::string message() const { return record.message != nullptr ? record.message : ""; }
};

struct module_deleter {
    void operator()(ov_bytecode_module *module) const { ov_bytecode_module_free(module); }
};
using module_ptr = std::unique_ptr<ov_bytecode_module, module_deleter>;

// Import and export specifications with their size words set.
ov_bytecode_import_spec import_spec(const char *module, const char *symbol, uint32_t kind,
                                    const char *local_name = nullptr,
                                    const char *constraint = nullptr);
ov_bytecode_export_spec export_spec(const char *symbol, uint32_t kind,
                                    const char *target = nullptr);

// Encodes `module` (options null: defaults); fails the current test and
// returns an empty image when the writer refuses.
bytes encode(const ov_ir_module *module, const ov_bytecode_write_options *options = nullptr);

// Loads `image` with `options` (null: defaults).
module_ptr load(const bytes &image, ov_bytecode_error *error,
                const ov_bytecode_load_options *options = nullptr);

// A small valid module: procedure Main returning 1 through a local, with a
// function Twice(x) it calls, a global and a class with one method.
ov_ir_module *sample_module();

// Little-endian field access.
uint32_t get_u32(const bytes &image, size_t offset);
void put_u16(bytes &image, size_t offset, uint16_t value);
void put_u32(bytes &image, size_t offset, uint32_t value);
void put_u64(bytes &image, size_t offset, uint64_t value);

// Sets both size fields from the image's length and recomputes the CRC.
void refresh_header(bytes &image);

// Payload offsets of one image: where the metadata section starts and ends
// (both equal for format minor 0) and where each metadata table count sits.
struct payload_layout {
    size_t metadata_begin;
    size_t metadata_end;
    size_t import_count_at;  // 0 for minor 0
    size_t export_count_at;  // 0 for minor 0
};
payload_layout layout_of(const bytes &image);

// The same module laid out as format minor 0: no metadata section, header
// minor 0, sizes and CRC recomputed.
bytes without_metadata(const bytes &image);

// Writes payload fields one by one, for images no writer would make. finish()
// puts a valid header (format 1.minor, spans kept, ABI 1.abi) in front.
class raw_payload {
public:
    raw_payload &u8(uint8_t value);
    raw_payload &u16(uint16_t value);
    raw_payload &u32(uint32_t value);
    raw_payload &u64(uint64_t value);
    raw_payload &str(const std::string &text);
    raw_payload &span();  // "m.zs", offset 0, line 1, column 1, length 1
    // IR format 1, source "m.zs", and (minor >= 1) name "m", version "1", no
    // capabilities; the import and export tables and the signature follow.
    raw_payload &preamble(bool metadata = true);
    raw_payload &no_signature();  // "", "", empty blob
    // One function `name` of kind function: no slots, one register, block
    // "entry.0" holding const.integer 7 into %0 and return %0.
    raw_payload &function(uint32_t id, const std::string &name, uint16_t flags = 0);
    size_t size() const { return bytes_.size(); }  // payload offset of the next field
    bytes finish(uint16_t minor = 3, uint16_t abi = 4) const;

private:
    bytes bytes_;
};

// A fresh directory, removed with everything in it at the end of its scope.
class scratch_dir {
public:
    scratch_dir();
    ~scratch_dir();
    scratch_dir(const scratch_dir &) = delete;
    scratch_dir &operator=(const scratch_dir &) = delete;
    const std::string &path() const { return path_; }
    std::string at(const std::string &name) const { return path_ + "/" + name; }
    std::vector<std::string> entries() const;  // names in the directory, sorted

private:
    std::string path_;
};

// The smallest valid module: no imports, exports, globals, classes or functions.
bytes empty_module_image();

}  // namespace zt

#endif  // ZARNO_TESTS_VM_SUPPORT_BYTECODE_IMAGES_H
