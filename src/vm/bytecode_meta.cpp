// Rules about module metadata that the reader, the writer and the verifier
// share: printable names, export resolution, the ABI a module needs, default
// module names, and case-insensitive name indices.
//
// Every check here may run over a crafted image with 100,000 imports, exports
// or functions, so none of them compares every name with every other: names
// are sorted once (ASCII case-insensitively, ties in table order) and then
// found by binary search, which keeps the work at O(n log n) whatever the
// names are.
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <vector>

#include "runtime/diag.h"
#include "runtime/platform/platform.h"
#include "vm/builtins.h"
#include "vm/bytecode.h"
#include "vm/bytecode_format.h"
#include "vm/ir_verify.h"
#include "vm/types.h"

// Applies the metadata and naming rules for bytecode modules: which texts are printable, which
// built-in or export a name refers to, which ABI minor the IR needs, and what a module is called
// by default. Name lookups share one pattern, where entries are sorted case-insensitively and a
// binary search then lands on the first of several equal names. The built-in index is made on
// first use and kept, while ov_bytecode_name_index needs build after the last add and before any
// query. ov_bytecode_export_resolver bundles four such indices, and ov_bytecode_verify_ir turns a
// verifier finding into an error record.
bool ov_bytecode_printable(const char *text) {
    if (text == nullptr || text[0] == '\0') {
        return false;
    }
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(text); *p != 0; ++p) {
        // Bytes are read as unsigned, so a UTF-8 byte such as 0xC3 counts as 195 and fails the
        // upper bound.
        if (*p < 32 || *p > 126) {
            return false;
        }
    }
    return true;
}

// Narrows the total record limit to 32 bits by clamping instead of truncating: the default
// 10000000 passes unchanged, while 0x100000000 becomes 0xFFFFFFFF, where a plain cast would give
// 0.
uint32_t ov_bytecode_member_limit(const ov_bytecode_limits &limits) {
    return limits.max_total_records < 0xFFFFFFFFu ? static_cast<uint32_t>(limits.max_total_records)
                                                  : 0xFFFFFFFFu;
}

// ---- built-in ids ----

namespace {

struct builtin_entry {
    const char *name;
    uint32_t id;
};

// The table's names sorted ASCII case-insensitively; among equal names the
// lowest id first, so the search gives the row a scan in table order would.
const std::vector<builtin_entry> &builtin_index() {
    // A function-local static is built once, on the first call, and C++ makes that initialisation
    // safe when several threads arrive together.
    static const std::vector<builtin_entry> index = [] {
        std::vector<builtin_entry> entries;
        entries.reserve(OV_BUILTIN_COUNT);
        for (uint32_t i = 0; i < OV_BUILTIN_COUNT; ++i) {
            // Ids are the table row plus one, which leaves 0 free to mean that no built-in has the
            // name.
            entries.push_back({ov_builtin_definitions[i].name, i + 1});
        }
        // The sort has to be stable: entries go in by rising id, and keeping that order among
        // equal names puts the lowest id first.
        std::stable_sort(entries.begin(), entries.end(),
                         [](const builtin_entry &a, const builtin_entry &b) {
                             return ov_ascii_casecmp(a.name, b.name) < 0;
                         });
        return entries;
    }();
    return index;
}

}  // namespace

uint32_t ov_bytecode_builtin_id(const char *name) {
    if (name == nullptr) {
        return 0;
    }
    const std::vector<builtin_entry> &index = builtin_index();
    auto at = std::lower_bound(index.begin(), index.end(), name,
                               [](const builtin_entry &entry, const char *key) {
                                   return ov_ascii_casecmp(entry.name, key) < 0;
                               });
    // lower_bound returns the first entry not less than the name, which may be a different name or
    // the end, so equality is checked before the id is used.
    if (at != index.end() && ov_ascii_casecmp(at->name, name) == 0) {
        return at->id;
    }
    return 0;
}

// An unknown or null name becomes id 0, and the answer for it is whatever the by-id function gives
// for 0.
uint32_t ov_bytecode_builtin_required_minor(const char *name) {
    return ov_builtin_required_vm_minor_for_id(ov_bytecode_builtin_id(name));
}

// Takes the highest minor needed by any call.builtin instruction, starting from the base of 4.
// Calls needing 4, 9 and 6 give 9; a null module or one without such calls gives 4.
uint32_t rest_required_vm_minor(const ov_ir_module *module) {
    uint32_t minor = kOvbAbiMinorBase;
    if (module == nullptr) {
        return minor;
    }
    for (size_t f = 0; f < module->function_count; ++f) {
        const ov_ir_function &function = module->functions[f];
        for (size_t b = 0; b < function.block_count; ++b) {
            const ov_ir_block &block = function.blocks[b];
            for (size_t i = 0; i < block.instruction_count; ++i) {
                const ov_ir_instruction &instruction = block.instructions[i];
                if (instruction.opcode == OV_IR_CALL_BUILTIN) {
                    uint32_t need = ov_bytecode_builtin_required_minor(instruction.text);
                    minor = need > minor ? need : minor;
                }
            }
        }
    }
    return minor;
}

// ---- name indices ----

void ov_bytecode_name_index::add(const char *name, uint32_t id) {
    // The size before the push is the entry's position in adding order. It breaks ties in build
    // and lets later_duplicates report by original position after sorting.
    entries_.push_back({name, id, entries_.size()});
}

// Equal names are ordered by when they were added, so std::sort, which is not stable, still gives
// one fixed result.
void ov_bytecode_name_index::build() {
    std::sort(entries_.begin(), entries_.end(), [](const entry &a, const entry &b) {
        int order = ov_ascii_casecmp(a.name, b.name);
        return order != 0 ? order < 0 : a.order < b.order;
    });
}

// Requires build. Because ties sort by adding order, the lower bound is the earliest entry among
// equal names, the same one a front-to-back scan would meet first. OV_IR_NONE is the not-found
// value, so it cannot serve as a real id.
uint32_t ov_bytecode_name_index::first(const char *name) const {
    if (name == nullptr) {
        return OV_IR_NONE;
    }
    auto at = std::lower_bound(
        entries_.begin(), entries_.end(), name,
        [](const entry &item, const char *key) { return ov_ascii_casecmp(item.name, key) < 0; });
    if (at != entries_.end() && at->name != nullptr && ov_ascii_casecmp(at->name, name) == 0) {
        return at->id;
    }
    return OV_IR_NONE;
}

// Requires build, since it compares only neighbours. The result is indexed by adding order: for
// "Foo", "bar", "foo" the sorted run is bar, Foo, foo, and the flags come out as true, false,
// false.
std::vector<bool> ov_bytecode_name_index::later_duplicates() const {
    std::vector<bool> flagged(entries_.size(), false);
    // Within a run of equal names (sorted by adding order), every entry but the
    // last has a later twin.
    for (size_t i = 0; i + 1 < entries_.size(); ++i) {
        const entry &here = entries_[i];
        const entry &next = entries_[i + 1];
        if (here.name != nullptr && next.name != nullptr &&
            ov_ascii_casecmp(here.name, next.name) == 0) {
            flagged[here.order] = true;
        }
    }
    return flagged;
}

// ---- export resolution ----

ov_bytecode_export_resolver::ov_bytecode_export_resolver(const ov_ir_module *module) {
    // With a null module the four indices stay empty, so each later resolve fails instead of
    // reading the module.
    if (module == nullptr) {
        return;
    }
    for (size_t i = 0; i < module->function_count; ++i) {
        const ov_ir_function &function = module->functions[i];
        // Functions and procedures go into separate indices, so an export of one kind cannot match
        // a name of the other. Functions of other kinds are left out and cannot be export targets.
        if (function.kind == OV_IR_FUNCTION) {
            functions_.add(function.name, function.id);
        } else if (function.kind == OV_IR_PROCEDURE) {
            procedures_.add(function.name, function.id);
        }
    }
    for (size_t i = 0; i < module->class_count; ++i) {
        classes_.add(module->classes[i].name, module->classes[i].id);
    }
    // A global's id is its index, which must fit in 32 bits; later globals can
    // never be found.
    size_t globals = module->global_count < OV_IR_NONE ? module->global_count : OV_IR_NONE;
    for (size_t i = 0; i < globals; ++i) {
        globals_.add(module->global_names[i], static_cast<uint32_t>(i));
    }
    functions_.build();
    procedures_.build();
    classes_.build();
    globals_.build();
}

// Picks the index that matches the symbol kind and looks the target up there. An unknown kind, a
// null target or a missing name gives false and leaves *id_out untouched; a null id_out only asks
// whether the target exists.
bool ov_bytecode_export_resolver::resolve(uint32_t kind, const char *target,
                                          uint32_t *id_out) const {
    const ov_bytecode_name_index *index = nullptr;
    switch (kind) {
        case OV_MODULE_SYMBOL_FUNCTION:
            index = &functions_;
            break;
        case OV_MODULE_SYMBOL_PROCEDURE:
            index = &procedures_;
            break;
        case OV_MODULE_SYMBOL_CLASS:
            index = &classes_;
            break;
        case OV_MODULE_SYMBOL_GLOBAL:
            index = &globals_;
            break;
        default:
            return false;
    }
    uint32_t id = index->first(target);
    if (id == OV_IR_NONE) {
        return false;
    }
    if (id_out != nullptr) {
        *id_out = id;
    }
    return true;
}

// Answers the same question as ov_bytecode_export_resolver::resolve by scanning the module's
// tables, with no index to build first. That suits a single lookup, but the cost grows with the
// table on each call. The first match in table order wins, so duplicate names must keep resolving
// alike in both versions.
bool resolve_export_target(const ov_ir_module *module, uint32_t kind, const char *target,
                           uint32_t *id_out) {
    if (module == nullptr || target == nullptr) {
        return false;
    }
    switch (kind) {
        case OV_MODULE_SYMBOL_FUNCTION:
        case OV_MODULE_SYMBOL_PROCEDURE: {
            uint32_t wanted = kind == OV_MODULE_SYMBOL_FUNCTION ? OV_IR_FUNCTION : OV_IR_PROCEDURE;
            for (size_t i = 0; i < module->function_count; ++i) {
                const ov_ir_function &function = module->functions[i];
                if (function.kind == wanted && ov_ascii_iequal(function.name, target)) {
                    if (id_out != nullptr) {
                        *id_out = function.id;
                    }
                    return true;
                }
            }
            return false;
        }
        case OV_MODULE_SYMBOL_CLASS:
            for (size_t i = 0; i < module->class_count; ++i) {
                if (ov_ascii_iequal(module->classes[i].name, target)) {
                    if (id_out != nullptr) {
                        *id_out = module->classes[i].id;
                    }
                    return true;
                }
            }
            return false;
        case OV_MODULE_SYMBOL_GLOBAL:
            // Stopping below OV_IR_NONE keeps the cast to 32 bits exact and keeps the not-found
            // value from being returned as an index.
            for (size_t i = 0; i < module->global_count && i < OV_IR_NONE; ++i) {
                if (ov_ascii_iequal(module->global_names[i], target)) {
                    if (id_out != nullptr) {
                        *id_out = static_cast<uint32_t>(i);
                    }
                    return true;
                }
            }
            return false;
        default:
            return false;
    }
}

// ---- module names ----

char *default_module_name(const char *source_name) {
    if (source_name == nullptr || source_name[0] == '\0') {
        return ov_xstrdup("module");
    }
    const char *base = source_name;
    for (const char *p = source_name; *p != '\0'; ++p) {
        // Both separators count on every platform, so "lib\tools/my app.v2.src" leaves "my
        // app.v2.src" as the base.
        if (*p == '/' || *p == '\\') {
            base = p + 1;
        }
    }
    size_t length = strlen(base);
    const char *dot = strrchr(base, '.');
    // Only the last extension is dropped, giving "my app.v2". A dot in first place is kept, so
    // ".config" does not shrink to an empty name.
    if (dot != nullptr && dot != base) {
        length = static_cast<size_t>(dot - base);
    }
    // The base is empty when the source name ends in a separator, as in "src/".
    if (length == 0) {
        return ov_xstrdup("module");
    }
    char *name = ov_xstrndup(base, length);
    for (size_t i = 0; i < length; ++i) {
        unsigned char c = static_cast<unsigned char>(name[i]);
        // Replacement works byte by byte, so "my app.v2" becomes "my_app.v2" and a character of
        // two UTF-8 bytes becomes two underscores. The length does not change, which lets the copy
        // be edited in place.
        if (!ov_ascii_is_alnum(c) && c != '-' && c != '.' && c != '_') {
            name[i] = '_';
        }
    }
    return name;
}

// ---- IR verification for the loader and the encoder ----

bool ov_bytecode_verify_ir(const ov_ir_module *module, ov_bytecode_error *error, const char *code,
                           const char *prefix) {
    ov_diag diag;
    ov_diag_init(&diag);
    // Only the first finding is reported, so the verifier may stop there:
    // a crafted module can otherwise have a finding per pair of names.
    bool passed = ov_ir_verify_limited(module, &diag, 1) && diag.error_count == 0;
    if (!passed) {
        const ov_diag_entry *first = diag.count > 0 ? &diag.entries[0] : nullptr;
        // The finding's parts are joined as "prefix: CODE message"; without a finding the four
        // later strings are empty and the prefix stands alone. The offset is 0 because a finding
        // concerns the decoded IR, not a byte position in the image.
        bytecode_error_set(error, OV_BYTECODE_VERIFICATION_FAILED, 0, code, "%s%s%s%s%s", prefix,
                           first != nullptr ? ": " : "", first != nullptr ? first->code : "",
                           first != nullptr ? " " : "",
                           first != nullptr && first->message != nullptr ? first->message : "");
    }
    // Freed only after the error is recorded, because first points into diag's entries and its
    // texts are read while the message is formatted.
    ov_diag_free(&diag);
    return passed;
}
