// Structural checks of the IR verifier: module header, globals, classes and,
// per function, header, slots, blocks with their instructions and value
// definitions. The checks run in that order and never stop at the first
// finding (unless the caller's bound is reached), so the order of findings is
// part of the interface.
//
// Duplicate names are found by sorting, not by comparing every pair: a module
// with n globals costs O(n log n) plus one step per finding.
#include "vm/ir_verify.h"

#include <stdarg.h>
#include <stdio.h>

#include <algorithm>
#include <numeric>
#include <unordered_set>
#include <vector>

#include "runtime/platform/platform.h"
#include "vm/ir_verify_internal.h"

namespace {

// Findings keep at most 767 characters of their message, a bound their readers rely on.
constexpr size_t kMessageBuffer = 768;

// The verifier's test for required text: null and the empty string both count as missing.
bool has_text(const char *text) {
    return text != nullptr && text[0] != '\0';
}

// Lets a finding print a name that may itself be the missing piece, since %s must not receive
// null.
const char *or_empty(const char *text) {
    return text != nullptr ? text : "";
}

const char *class_label(const ov_ir_class &klass) {
    return has_text(klass.name) ? klass.name : "<class>";
}

// For each of `count` names, the index of the next later name that equals it
// ASCII case-insensitively (the equality of ov_ascii_iequal, null equal to
// null), or SIZE_MAX. Walking these links from i visits exactly the pairs
// (i, j > i) of equal names in ascending j.
template <typename NameAt>
std::vector<size_t> next_equal_names(size_t count, NameAt name_at) {
    // Sorts indices instead of names, so the table stays untouched and each link can refer to a
    // position in it.
    std::vector<size_t> order(count);
    std::iota(order.begin(), order.end(), size_t{0});
    // Stability matters: equal names keep their index order, so every link points forward and the
    // walks in verify_globals and verify_slots end.
    std::stable_sort(order.begin(), order.end(), [&](size_t x, size_t y) {
        return ov_ascii_casecmp(name_at(x), name_at(y)) < 0;
    });
    // Equal names are now neighbours, so one pass links each to its successor. For "b", "A", "a",
    // "B" the order is 1, 2, 0, 3, which gives next[1] = 2 and next[0] = 3 and leaves the other
    // two at SIZE_MAX.
    std::vector<size_t> next(count, SIZE_MAX);
    for (size_t k = 1; k < count; ++k) {
        if (ov_ascii_casecmp(name_at(order[k - 1]), name_at(order[k])) == 0) {
            next[order[k - 1]] = order[k];
        }
    }
    return next;
}

// Neither finding ends the verification; the later checks still run on a module with another
// format version, unless the bound on findings is reached.
void verify_module_header(ov_ir_verifier &v) {
    const ov_ir_module &module = *v.module;
    if (module.format_version != OV_IR_FORMAT_VERSION) {
        verify_error(v, "OVI4101", nullptr, "unsupported IR format version %u; expected %u",
                     module.format_version, OV_IR_FORMAT_VERSION);
    }
    if (!has_text(module.source_name)) {
        verify_error(v, "OVI4102", nullptr, "IR module has no source name");
    }
}

void verify_globals(ov_ir_verifier &v) {
    const ov_ir_module &module = *v.module;
    auto name_at = [&](size_t i) { return module.global_names[i]; };
    std::vector<size_t> next = next_equal_names(module.global_count, name_at);
    for (size_t i = 0; i < module.global_count && !v.stopped(); ++i) {
        if (!has_text(module.global_names[i]) || !has_text(module.global_types[i])) {
            verify_error(v, "OVI4102", nullptr, "global table entry %zu has incomplete metadata",
                         i);
        }
        // Reports one finding per pair, not per name: three equal names at 0, 1 and 2 give two
        // findings from entry 0 and one from entry 1. Two entries without a name also count as
        // equal, and or_empty prints them as ''.
        for (size_t j = next[i]; j != SIZE_MAX && !v.stopped(); j = next[j]) {
            verify_error(v, "OVI4102", nullptr, "global name '%s' appears more than once",
                         or_empty(module.global_names[i]));
        }
    }
}

// `classes_by_name` must hold the indices of all classes in the order verify_classes sorts them,
// because the base-class lookup searches it.
void verify_class(ov_ir_verifier &v, const ov_ir_class &klass, size_t index,
                  const std::vector<size_t> &classes_by_name) {
    const ov_ir_module &module = *v.module;
    // The stored ID must equal the table position, because the rest of the verifier addresses
    // classes by index.
    if (klass.id != index || !has_text(klass.name)) {
        verify_error(v, "OVI4120", &klass.span, "class table entry %zu has invalid metadata",
                     index);
    }
    if (has_text(klass.base_name)) {
        // The list holds indices but the key is a name, so SIZE_MAX stands in for the key.
        // binary_search passes the key as either argument, hence the test on both sides, and the
        // comparison has to be the one used for sorting or the search could miss a class that is
        // there.
        bool known = std::binary_search(
            classes_by_name.begin(), classes_by_name.end(), SIZE_MAX, [&](size_t x, size_t y) {
                const char *left = x == SIZE_MAX ? klass.base_name : module.classes[x].name;
                const char *right = y == SIZE_MAX ? klass.base_name : module.classes[y].name;
                return ov_ascii_casecmp(left, right) < 0;
            });
        if (!known) {
            verify_error(v, "OVI4120", &klass.span, "class '%s' extends unknown class '%s'",
                         class_label(klass), klass.base_name);
        }
    }
    for (size_t i = 0; i < klass.property_count && !v.stopped(); ++i) {
        const ov_ir_property &property = klass.properties[i];
        if (!has_text(property.name) || !has_text(property.type_name)) {
            verify_error(v, "OVI4120", &property.span,
                         "class '%s' has incomplete property metadata", class_label(klass));
        }
        // OV_IR_NONE means the property has no initializer. With 5 functions, the indices 0 to 4
        // pass and 5 is reported.
        if (property.initializer != OV_IR_NONE && property.initializer >= module.function_count) {
            verify_error(v, "OVI4120", &property.span,
                         "property '%s.%s' references invalid initializer @%u", class_label(klass),
                         or_empty(property.name), property.initializer);
        }
    }
    for (size_t i = 0; i < klass.method_count && !v.stopped(); ++i) {
        const ov_ir_method &method = klass.methods[i];
        if (!has_text(method.name) || method.function_id >= module.function_count) {
            verify_error(v, "OVI4120", &method.span, "class '%s' has invalid method metadata",
                         class_label(klass));
            // The function index may be out of range at this point, so the lookup below must not
            // run for this method.
            continue;
        }
        const ov_ir_function &target = module.functions[method.function_id];
        // The link has to agree from both ends: the class names the function, and the function
        // must be of the method kind and name this class as its owner, ignoring ASCII case.
        if (target.kind != OV_IR_METHOD || !ov_ascii_iequal(target.owner_class, klass.name)) {
            verify_error(v, "OVI4120", &method.span,
                         "method '%s.%s' references a mismatched function @%u", class_label(klass),
                         method.name, method.function_id);
        }
    }
}

// The sorted index is built once and shared by the checks of all classes. Only indices move, so
// findings still come in table order.
void verify_classes(ov_ir_verifier &v) {
    const ov_ir_module &module = *v.module;
    // Sorted by name so that each base-class lookup is a binary search.
    std::vector<size_t> by_name(module.class_count);
    std::iota(by_name.begin(), by_name.end(), size_t{0});
    std::sort(by_name.begin(), by_name.end(), [&](size_t x, size_t y) {
        return ov_ascii_casecmp(module.classes[x].name, module.classes[y].name) < 0;
    });
    for (size_t i = 0; i < module.class_count && !v.stopped(); ++i) {
        verify_class(v, module.classes[i], i, by_name);
    }
}

// Definedness marks, one per register. Register counts come from outside
// input and may be far larger than the function, so a count out of proportion
// to the instructions gets a hash set instead of one byte per register.
class value_marks {
public:
    // The byte array is used up to 65536 registers or 16 per instruction, whichever is larger. A
    // function with 10,000 instructions therefore stays dense up to 160,000 registers, while one
    // with 10 instructions and a million registers uses the set.
    value_marks(uint32_t register_count, size_t instruction_count)
        : dense_(register_count <= std::max<size_t>(size_t{1} << 16, instruction_count * 16)) {
        if (dense_) {
            marks_.assign(register_count, 0);
        }
    }

    // Marks `value`; false when it was marked already.
    bool mark(uint32_t value) {
        if (dense_) {
            if (marks_[value] != 0) {
                return false;
            }
            marks_[value] = 1;
            return true;
        }
        // insert reports whether the element was new, which is the same answer the dense branch
        // gives.
        return set_.insert(value).second;
    }

    // The marked values in ascending order.
    std::vector<uint32_t> sorted() const {
        std::vector<uint32_t> out;
        if (dense_) {
            for (size_t i = 0; i < marks_.size(); ++i) {
                if (marks_[i] != 0) {
                    out.push_back(static_cast<uint32_t>(i));
                }
            }
        } else {
            out.assign(set_.begin(), set_.end());
            std::sort(out.begin(), out.end());
        }
        return out;
    }

private:
    // Fixed by the constructor. It tells which of the two containers below is in use; the other
    // stays empty.
    bool dense_;
    std::vector<uint8_t> marks_;
    std::unordered_set<uint32_t> set_;
};

// What the checks of one function share. It holds references and borrowed pointers only, so it
// must not outlive the verify_function call that builds it.
struct function_scope {
    ov_ir_verifier &v;
    const ov_ir_function &function;
    // Used in messages only; it comes from ov_verify_function_name and is never null, though it
    // may be empty.
    const char *name;
    // One set of marks serves all blocks, so a register defined in two different blocks is
    // reported as defined twice.
    value_marks &marks;
};

// A rule that names none of the three fields yields OV_IR_NONE. That suits the kinds which look at
// the texts or the operand list and ignore this value.
uint32_t field_of(const ov_ir_instruction &instruction, ov_ir_field field) {
    switch (field) {
        case OV_IR_FIELD_A:
            return instruction.a;
        case OV_IR_FIELD_B:
            return instruction.b;
        case OV_IR_FIELD_C:
            return instruction.c;
        default:
            return OV_IR_NONE;
    }
}

// Checks one operand by the kind its rule gives. `rule.role` is normally the subject of the
// message, but for the handler, text and pair-list kinds it is the whole message, and it is then
// passed through "%s" so that its characters are not read as a format.
void verify_rule(function_scope &s, const ov_ir_instruction &instruction, const char *opname,
                 const ov_ir_operand_rule &rule) {
    ov_ir_verifier &v = s.v;
    const ov_ir_module &module = *v.module;
    const ov_ir_function &function = s.function;
    const ov_ir_span *span = &instruction.span;
    uint32_t x = field_of(instruction, rule.field);
    switch (rule.kind) {
        case OV_IR_OPERAND_NONE:
            return;
        case OV_IR_OPERAND_VALUE:
            // OV_IR_NONE is rejected by name as well as by range, so an absent operand never
            // counts as a value, whatever register count the function declares.
            if (x == OV_IR_NONE || x >= function.register_count) {
                verify_error(v, "OVI4109", span,
                             "%s in %s references invalid value %%%u in function '%s'", rule.role,
                             opname, x, s.name);
            }
            return;
        case OV_IR_OPERAND_SLOT:
            if (x >= function.slot_count) {
                verify_error(v, "OVI4110", span,
                             "%s in %s references invalid slot $%u in function '%s'", rule.role,
                             opname, x, s.name);
            }
            return;
        case OV_IR_OPERAND_SLOT_OPTIONAL:
            // Absence is allowed for the optional kinds, so the range test applies only when an
            // index is present.
            if (x != OV_IR_NONE && x >= function.slot_count) {
                verify_error(v, "OVI4110", span,
                             "%s in %s references invalid optional slot $%u in function '%s'",
                             rule.role, opname, x, s.name);
            }
            return;
        case OV_IR_OPERAND_BLOCK:
            if (x >= function.block_count) {
                verify_error(v, "OVI4111", span,
                             "%s in %s references invalid block bb%u in function '%s'", rule.role,
                             opname, x, s.name);
            }
            return;
        case OV_IR_OPERAND_BLOCK_OPTIONAL:
            if (x != OV_IR_NONE && x >= function.block_count) {
                verify_error(v, "OVI4111", span,
                             "%s in %s references invalid optional block bb%u in function '%s'",
                             rule.role, opname, x, s.name);
            }
            return;
        case OV_IR_OPERAND_FUNCTION:
            if (x >= module.function_count) {
                verify_error(v, "OVI4115", span, "%s references invalid function @%u", rule.role,
                             x);
            }
            return;
        case OV_IR_OPERAND_CLOSURE: {
            if (x >= module.function_count) {
                verify_error(v, "OVI4115", span, "%s references invalid function @%u", rule.role,
                             x);
                // The target's kind and capture count are read from the function table next, which
                // needs a valid index.
                return;
            }
            const ov_ir_function &target = module.functions[x];
            if (target.kind != OV_IR_CLOSURE) {
                verify_error(v, "OVI4117", span, "%s target @%u is not a closure function",
                             rule.role, x);
            }
            // Each operand of the closure instruction supplies one capture, so supplying 2 to a
            // target that expects 3 is a finding. It is tested even when the target's kind was
            // wrong, so one instruction can yield both.
            if (instruction.operand_count != target.capture_count) {
                verify_error(v, "OVI4117", span, "%s supplies %zu captures but @%u expects %zu",
                             rule.role, instruction.operand_count, x,
                             static_cast<size_t>(target.capture_count));
            }
            return;
        }
        case OV_IR_OPERAND_CLASS:
            if (x >= module.class_count) {
                verify_error(v, "OVI4116", span, "%s references invalid class @%u", rule.role, x);
            }
            return;
        case OV_IR_OPERAND_ITERATOR:
            if (x >= function.iterator_count) {
                verify_error(v, "OVI4118", span, "%s references invalid iterator %u", rule.role, x);
            }
            return;
        case OV_IR_OPERAND_IMPORT:
            if (x >= module.import_count) {
                verify_error(v, "OVI4126", span,
                             "%s references invalid import @%u (module has %zu imports)", rule.role,
                             x, static_cast<size_t>(module.import_count));
            }
            return;
        case OV_IR_OPERAND_HANDLER_DEPTH:
            // Tests only that a depth is present; no range is applied to it here.
            if (x == OV_IR_NONE) {
                verify_error(v, "OVI4124", span, "%s", rule.role);
            }
            return;
        case OV_IR_OPERAND_TEXT:
            if (!has_text(instruction.text)) {
                verify_error(v, "OVI4113", span, "%s", rule.role);
            }
            return;
        case OV_IR_OPERAND_TEXT_PAIR:
            if (!has_text(instruction.text) || !has_text(instruction.text2)) {
                verify_error(v, "OVI4113", span, "%s", rule.role);
            }
            return;
        case OV_IR_OPERAND_PAIR_LIST:
            // Elements come in twos, so a count of 3 leaves one without a partner. The fallthrough
            // then checks every element as a value, so an odd list gets this finding and any for
            // its elements.
            if (instruction.operand_count % 2 != 0) {
                verify_error(v, "OVI4114", span, "%s", rule.role);
            }
            [[fallthrough]];
        case OV_IR_OPERAND_VALUE_LIST:
            // The bound is tested on every step, so a long list of bad operands ends as soon as
            // the caller's limit is reached.
            for (size_t k = 0; k < instruction.operand_count && !v.stopped(); ++k) {
                uint32_t value = instruction.operands[k];
                if (value == OV_IR_NONE || value >= function.register_count) {
                    verify_error(v, "OVI4109", span,
                                 "operand %zu in %s references invalid value %%%u in function '%s'",
                                 k, opname, value, s.name);
                }
            }
            return;
        case OV_IR_OPERAND_SLOT_LIST:
            for (size_t k = 0; k < instruction.operand_count && !v.stopped(); ++k) {
                uint32_t slot = instruction.operands[k];
                if (slot >= function.slot_count) {
                    verify_error(v, "OVI4110", span,
                                 "%s in %s references invalid slot $%u in function '%s'", rule.role,
                                 opname, slot, s.name);
                }
            }
            return;
        case OV_IR_OPERAND_HANDLER_TARGETS:
            // Looks at a and b together instead of the single field chosen by the rule: either
            // target may be absent, but not both.
            if (instruction.a == OV_IR_NONE && instruction.b == OV_IR_NONE) {
                verify_error(v, "OVI4119", span, "%s", rule.role);
            }
            return;
    }
}

// One instruction, the `position`-th of its block: a known opcode with its canonical flags, a
// source span, a result defined exactly once when the opcode defines one (and none when it
// does not), then each operand by its rule. Findings come in that order.
void verify_instruction(function_scope &s, const ov_ir_instruction &instruction, size_t position) {
    ov_ir_verifier &v = s.v;
    const ov_ir_function &function = s.function;
    const ov_ir_span *span = &instruction.span;
    const ov_ir_opcode_info *info = ov_ir_opcode_info_for(instruction.opcode);
    if (info == nullptr) {
        verify_error(v, "OVI4108", span, "instruction %zu has invalid opcode value %u", position,
                     instruction.opcode);
        // Without table information there are no canonical flags, no result rule and no operand
        // rules to check against.
        return;
    }
    // Only reported, not corrected. The result check below follows the table's flags, whereas
    // verify_block reads the instruction's own flags to find terminators.
    if (instruction.flags != info->flags) {
        verify_error(v, "OVI4108", span, "%s has flags 0x%x but canonical flags are 0x%x",
                     info->name, instruction.flags, info->flags);
    }
    if (instruction.span.source == nullptr || instruction.span.line == 0 ||
        instruction.span.column == 0) {
        verify_error(v, "OVI4107", span, "%s is missing a valid source span", info->name);
    }
    if ((info->flags & OV_IR_FLAG_DEFINES) != 0) {
        // The range test comes before the marking, which uses the result as an index. An invalid
        // result is therefore never marked, and the marks hold only registers the function
        // declares.
        if (instruction.result == OV_IR_NONE || instruction.result >= function.register_count) {
            verify_error(v, "OVI4109", span, "%s defines invalid result value %%%u", info->name,
                         instruction.result);
        } else if (!s.marks.mark(instruction.result)) {
            verify_error(v, "OVI4112", span,
                         "value %%%u is defined more than once in function '%s'",
                         instruction.result, s.name);
        }
    } else if (instruction.result != OV_IR_NONE) {
        verify_error(v, "OVI4109", span, "%s must not define result value %%%u", info->name,
                     instruction.result);
    }
    for (const ov_ir_operand_rule &rule : info->rules) {
        if (v.stopped()) {
            return;
        }
        verify_rule(s, instruction, info->name, rule);
    }
}

void verify_block(function_scope &s, const ov_ir_block &block, size_t index) {
    ov_ir_verifier &v = s.v;
    const ov_ir_span *fspan = &s.function.span;
    if (block.id != index) {
        verify_error(v, "OVI4105", fspan, "block table entry %zu has noncanonical ID bb%u", index,
                     block.id);
    }
    if (!has_text(block.name)) {
        verify_error(v, "OVI4105", fspan, "block bb%zu has no name", index);
    }
    if (block.instruction_count == 0) {
        verify_error(v, "OVI4105", fspan, "block bb%zu in function '%s' is empty", index, s.name);
        // Ends here so that an empty block is not also reported as lacking a terminator.
        return;
    }
    bool terminated = false;
    for (size_t i = 0; i < block.instruction_count && !v.stopped(); ++i) {
        const ov_ir_instruction &instruction = block.instructions[i];
        // Every instruction behind the first terminator gets this finding and is still verified in
        // full. In a block of four with its only terminator at position 1, that position is
        // reported as not last and positions 2 and 3 as coming after it.
        if (terminated) {
            verify_error(v, "OVI4105", &instruction.span,
                         "instruction appears after a terminator in bb%zu", index);
        }
        verify_instruction(s, instruction, i);
        if ((instruction.flags & OV_IR_FLAG_TERMINATOR) != 0) {
            if (i + 1 != block.instruction_count) {
                verify_error(v, "OVI4105", &instruction.span,
                             "terminator %s is not the last instruction in bb%zu",
                             ov_ir_opcode_name(instruction.opcode), index);
            }
            terminated = true;
        }
    }
    // If the loop ended early because of the bound, no terminator may have been seen yet;
    // verify_error ignores the call in that case, so no false finding is recorded.
    if (!terminated) {
        verify_error(v, "OVI4105", fspan, "block bb%zu in function '%s' has no terminator", index,
                     s.name);
    }
}

// Covers what can be judged without walking the blocks. The findings do not exclude each other, so
// one function can collect several.
void verify_function_header(ov_ir_verifier &v, const ov_ir_function &function, size_t index,
                            const char *name) {
    const ov_ir_span *span = &function.span;
    // Calls, closures, methods and initializers refer to functions by table position, so the
    // stored ID has to match it.
    if (function.id != index) {
        verify_error(v, "OVI4103", span, "function table entry %zu has noncanonical ID @%u", index,
                     function.id);
    }
    if (!has_text(function.name) || !has_text(function.display_name) ||
        !has_text(function.return_type)) {
        verify_error(v, "OVI4104", span, "function @%zu has incomplete metadata", index);
    }
    // Later stages switch on the kind; an out-of-range kind from a crafted file
    // must not get that far.
    if (function.kind > OV_IR_PROPERTY_INITIALIZER) {
        verify_error(v, "OVI4104", span, "function '%s' has invalid kind %u", name, function.kind);
    }
    if ((function.flags & ~OV_IR_FUNCTION_ASYNC) != 0) {
        verify_error(v, "OVI4104", span, "function '%s' contains unknown flag bits 0x%08x", name,
                     function.flags & ~OV_IR_FUNCTION_ASYNC);
    }
    // Closures and property initializers may not carry the async flag; the other kinds may.
    if ((function.flags & OV_IR_FUNCTION_ASYNC) != 0 &&
        (function.kind == OV_IR_CLOSURE || function.kind == OV_IR_PROPERTY_INITIALIZER)) {
        verify_error(v, "OVI4104", span,
                     "function '%s' uses ASYNC on an unsupported IR function kind", name);
    }
    if (function.block_count == 0 || function.entry_block >= function.block_count) {
        verify_error(v, "OVI4105", span, "function '%s' has no valid entry block", name);
    }
    // Written without the sum, which hostile 64-bit counts could wrap.
    if (function.parameter_count > function.slot_count ||
        function.capture_count > function.slot_count - function.parameter_count) {
        verify_error(v, "OVI4106", span,
                     "function '%s' parameter/capture counts exceed its slot count", name);
    }
    // OV_IR_NONE means the function has no receiver. The range test must precede the storage test,
    // which reads the slot at that index.
    if (function.receiver_slot != OV_IR_NONE &&
        (function.receiver_slot >= function.slot_count ||
         function.slots[function.receiver_slot].storage != OV_IR_STORAGE_RECEIVER)) {
        verify_error(v, "OVI4106", span, "function '%s' has an invalid receiver slot", name);
    }
}

void verify_slots(ov_ir_verifier &v, const ov_ir_function &function, const char *name) {
    auto name_at = [&](size_t i) { return function.slots[i].name; };
    std::vector<size_t> next = next_equal_names(function.slot_count, name_at);
    for (size_t i = 0; i < function.slot_count && !v.stopped(); ++i) {
        const ov_ir_slot &slot = function.slots[i];
        // Instructions name slots by table position, so the stored ID must equal the index.
        if (slot.id != i) {
            verify_error(v, "OVI4106", &slot.span, "slot table entry %zu has noncanonical ID $%u",
                         i, slot.id);
        }
        if (!has_text(slot.name) || !has_text(slot.type_name)) {
            verify_error(v, "OVI4106", &slot.span, "slot $%zu has incomplete metadata", i);
        }
        // The engine binds slots by storage class; an unknown one must not reach it.
        if (slot.storage > OV_IR_STORAGE_TEMPORARY) {
            verify_error(v, "OVI4106", &slot.span, "slot $%zu has invalid storage %u", i,
                         slot.storage);
        }
        // As with the globals, each pair of equal names gives one finding. It is placed at the
        // later slot, where the name is repeated.
        for (size_t j = next[i]; j != SIZE_MAX && !v.stopped(); j = next[j]) {
            verify_error(v, "OVI4106", &function.slots[j].span,
                         "function '%s' contains duplicate slot name '%s'", name,
                         or_empty(slot.name));
        }
    }
}

// Registers the function declares but no instruction defines: known only once every block has
// been read, and reported in register order.
void verify_undefined_values(ov_ir_verifier &v, const ov_ir_function &function, const char *name,
                             const value_marks &marks) {
    std::vector<uint32_t> defined = marks.sorted();
    size_t next_defined = 0;
    // Walks the registers and the sorted definitions together. With 4 registers and definitions of
    // 0 and 2, the second list advances at 0 and 2, while 1 and 3 are reported. This relies on the
    // list being ascending, free of repeats and within the register count, which value_marks and
    // the range test before marking provide.
    for (uint64_t value = 0; value < function.register_count && !v.stopped(); ++value) {
        if (next_defined < defined.size() && defined[next_defined] == value) {
            ++next_defined;
            continue;
        }
        verify_error(v, "OVI4112", &function.span,
                     "function '%s' declares value %%%zu but no instruction defines it", name,
                     static_cast<size_t>(value));
    }
}

// The order is fixed by data as well as by the interface: the blocks must all be read before
// undefined registers can be named, and the flow check comes last.
void verify_function(ov_ir_verifier &v, const ov_ir_function &function, size_t index) {
    const char *name = ov_verify_function_name(function);
    verify_function_header(v, function, index, name);
    if (v.stopped()) {
        return;
    }
    verify_slots(v, function, name);
    // Needed before the marks are built, since their storage form depends on how many instructions
    // the function has.
    size_t instruction_count = 0;
    for (size_t i = 0; i < function.block_count; ++i) {
        instruction_count += function.blocks[i].instruction_count;
    }
    value_marks marks(function.register_count, instruction_count);
    function_scope scope{v, function, name, marks};
    for (size_t i = 0; i < function.block_count && !v.stopped(); ++i) {
        verify_block(scope, function.blocks[i], i);
    }
    // Without registers there is nothing left to define, so both value checks below are skipped.
    if (v.stopped() || function.register_count == 0) {
        return;
    }
    verify_undefined_values(v, function, name, marks);
    // The definition analysis is called only with an entry block that exists. A missing or
    // out-of-range one was already reported by the header check.
    if (!v.stopped() && function.block_count > 0 && function.entry_block < function.block_count) {
        ov_verify_definite_definition(v, function);
    }
}

}  // namespace

void verify_error(ov_ir_verifier &verifier, const char *code, const ov_ir_span *span,
                  const char *format, ...) {
    // Makes a call after the bound harmless, so callers need not test stopped() before every
    // finding.
    if (verifier.stopped()) {
        return;
    }
    // Counts before comparing, so the finding that passes the bound is counted but not recorded.
    // At most `max_findings` therefore reach the diagnostics, and the final result still reflects
    // the extra one.
    ++verifier.found;
    if (verifier.found > verifier.max_findings) {
        return;
    }
    char message[kMessageBuffer];
    va_list args;
    va_start(args, format);
    // vsnprintf cuts a longer message to fit and still terminates it, so a very long name shortens
    // the text and cannot overrun the buffer.
    vsnprintf(message, sizeof message, format, args);
    va_end(args);
    // Findings about the module as a whole have no span; they go out with a zeroed location and
    // length 1.
    ov_source_location location{};
    uint64_t length = 1;
    if (span != nullptr) {
        location.source_name = span->source;
        location.offset = span->offset;
        location.line = span->line;
        location.column = span->column;
        // A span of length zero is widened to 1, so every finding covers at least one position.
        length = span->length > 0 ? span->length : 1;
    }
    // The finished message is passed as an argument, not as the format, because names from the
    // module may contain percent signs.
    ov_diag_add_ex(verifier.diag, OV_DIAG_ERROR, code, &location, length, "%s", message);
}

// Prefers the display name, falls back to the internal name and then to an empty string, so the
// result can always go to %s.
const char *ov_verify_function_name(const ov_ir_function &function) {
    return has_text(function.display_name) ? function.display_name : or_empty(function.name);
}

bool ov_ir_verify_limited(const ov_ir_module *module, ov_diag *diag, uint64_t max_findings) {
    // Without a place for findings nothing is checked, and the answer is false even for a correct
    // module.
    if (diag == nullptr) {
        return false;
    }
    ov_ir_verifier v{module, diag, max_findings, 0};
    if (module == nullptr) {
        verify_error(v, "OVI4100", nullptr, "cannot verify a null IR module");
        return false;
    }
    verify_module_header(v);
    if (!v.stopped()) {
        verify_globals(v);
    }
    if (!v.stopped()) {
        verify_classes(v);
    }
    // Functions come last and in table order. Each is checked on its own, even when the header,
    // globals or classes had findings.
    for (size_t i = 0; i < module->function_count && !v.stopped(); ++i) {
        verify_function(v, module->functions[i], i);
    }
    // True only if no finding was raised at all; those dropped by the bound count too.
    return v.found == 0;
}

bool ov_ir_verify(const ov_ir_module *module, ov_diag *diag) {
    // The largest 64-bit count serves as the bound, so in practice every finding is recorded.
    return ov_ir_verify_limited(module, diag, UINT64_MAX);
}
