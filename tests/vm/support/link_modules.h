// Linkable test modules: IR built with the IR builder, encoded with a module name, version,
// capabilities, imports, exports and an optional signature, and loaded back; plus owners for
// linkers and link error records.
#ifndef ZARNO_TESTS_VM_SUPPORT_LINK_MODULES_H
#define ZARNO_TESTS_VM_SUPPORT_LINK_MODULES_H

#include <stdint.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "vm/bytecode.h"
#include "vm/linker.h"
#include "vm/support/bytecode_images.h"
#include "vm/support/ir_builder.h"

namespace zt {

struct import_row {
    import_row(std::string module_, std::string symbol_, uint32_t kind_ = OV_MODULE_SYMBOL_FUNCTION,
               std::string constraint_ = "", bool optional_ = false, std::string local_ = "")
        : module(std::move(module_)),
          symbol(std::move(symbol_)),
          kind(kind_),
          constraint(std::move(constraint_)),
          optional(optional_),
          local(std::move(local_)) {}
    std::string module;
    std::string symbol;
    uint32_t kind;
    std::string constraint;
    bool optional;
    std::string local;  // empty: the symbol
};

struct export_row {
    export_row(std::string symbol_, uint32_t kind_ = OV_MODULE_SYMBOL_FUNCTION,
               std::string target_ = "")
        : symbol(std::move(symbol_)), kind(kind_), target(std::move(target_)) {}
    std::string symbol;
    uint32_t kind;
    std::string target;  // empty: the symbol
};

// What goes into a module's metadata. With no export rows every function, procedure and
// class is exported unless `export_nothing` is set.
struct module_spec {
    std::string name;
    std::string version = "1.0.0";
    uint64_t capabilities = 0;
    std::vector<import_row> imports;
    std::vector<export_row> exports;
    bool export_nothing = false;
    std::vector<uint8_t> signature;  // non-empty: signed
};

// Sets the IR's import count from the import records, encodes and loads; fails the current test and
// returns null when the writer or the loader refuses.
module_ptr link_module(ir_builder &builder, const module_spec &spec);

// A module named `name` whose procedure Main returns `value`; nothing else.
module_ptr trivial_module(const std::string &name, int64_t value = 0);

// A module `name` whose function Main calls each import once (by its local name, else its
// symbol) and returns 0; it exports nothing.
module_ptr importer(const std::string &name, const std::vector<import_row> &imports);

// A link error record that frees itself.
struct link_error {
    ov_vm_link_error record;
    link_error() { ov_vm_link_error_init(&record); }
    ~link_error() { ov_vm_link_error_free(&record); }
    link_error(const link_error &) = delete;
    link_error &operator=(const link_error &) = delete;
    ov_vm_link_error *get() { return &record; }
    std::string code() const { return record.code; }
    std::string message() const { return record.message != nullptr ? record.message : ""; }
};

struct linker_deleter {
    void operator()(ov_vm_linker *linker) const { ov_vm_linker_destroy(linker); }
};
using linker_ptr = std::unique_ptr<ov_vm_linker, linker_deleter>;

// A linker with `config` (null: defaults); fails the test when creation fails.
linker_ptr new_linker(const ov_vm_linker_config *config = nullptr);

// Adds every module in order and links; returns the first non-zero status (0 on success).
uint32_t add_and_link(ov_vm_linker *linker, const std::vector<const module_ptr *> &modules,
                      ov_vm_link_error *error);

}  // namespace zt

#endif  // ZARNO_TESTS_VM_SUPPORT_LINK_MODULES_H
