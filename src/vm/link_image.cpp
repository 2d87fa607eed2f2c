// The link image builder and the one-shot run of a linked program.
//
// Per linker module, in the linker's order, a placement records the bases of that module in
// the joined tables: the numbers of functions, classes and globals of all earlier modules.
// Function i of a module becomes function base + i of the joined module, and so on; ids stay
// equal to table positions because every loaded module's ids already are.
#include "vm/link_image.h"

#include <cstdarg>
#include <cstdlib>
#include <cstring>

#include "runtime/platform/platform.h"
#include "runtime/text_format.h"
#include "vm/bytecode.h"
#include "vm/linker.h"
#include "vm/types.h"

namespace {

// The bases are running totals, so three modules with 3, 2 and 4 functions get function bases 0, 3
// and 5, and function 1 of the third becomes 6. They are 64 bits wide so that rebase can test a
// sum before it is narrowed to an id. The pointers are borrowed from the linker's modules; only
// the array of placements is owned.
struct placement {
    const ov_bytecode_module *module;
    const ov_ir_module *ir;
    const char *name;  // the module's name, "<module>" when it has none
    uint64_t function_base;
    uint64_t class_base;
    uint64_t global_base;
};

// The state of one build, handed to each step. link_image_build_internal creates it zeroed,
// releases `modules` and `joined` at the end on success and failure alike, and passes `error` to
// its caller or frees it.
struct image_builder {
    const ov_vm_linker *linker;
    const ov_bytecode_module *entry_module;
    const char *entry_routine;  // run variant only
    bool with_entry;
    placement *modules;
    size_t module_count;
    ov_ir_module *joined;
    char *error;  // the first failure's message
};

// Declared apart from its definition because the attribute cannot follow the declarator of a
// definition. Argument 2 is the format and the checked values start at argument 3, since `b`
// counts as the first.
bool fail(image_builder &b, const char *format, ...) __attribute__((format(printf, 2, 3)));

// The result is always false, so a step can record its message and stop in one return statement.
// The old message is freed before the new one is formatted, so no argument may point into b.error.
bool fail(image_builder &b, const char *format, ...) {
    std::free(b.error);
    va_list args;
    va_start(args, format);
    b.error = ov_text_vformat("cannot build linked OVM image", format, args);
    va_end(args);
    return false;
}

bool has_text(const char *text) {
    return text != nullptr && text[0] != '\0';
}

// The result is either the module's own text or a literal, so it is never freed. It serves for
// messages and as the prefix of qualified names alike.
const char *module_label(const ov_bytecode_module *module) {
    const char *name = ov_bytecode_module_name(module);
    return has_text(name) ? name : "<module>";
}

// module "::" name, as a new heap text.
char *qualify(const char *module_name, const char *name) {
    // For "app" and "Main" the buffer takes 3 + 2 + 4 + 1 = 10 bytes and holds "app::Main". A null
    // name counts as empty and gives "app::"; module_name itself must not be null. The caller owns
    // the result.
    const size_t module_length = std::strlen(module_name);
    const size_t name_length = name != nullptr ? std::strlen(name) : 0;
    char *text = static_cast<char *>(ov_xmalloc(module_length + 2 + name_length + 1));
    std::memcpy(text, module_name, module_length);
    text[module_length] = ':';
    text[module_length + 1] = ':';
    // The test keeps a null name away from memcpy, which does not permit a null pointer even for
    // zero bytes.
    if (name_length > 0) {
        std::memcpy(text + module_length + 2, name, name_length);
    }
    text[module_length + 2 + name_length] = '\0';
    return text;
}

// Only a null text takes the fallback; an empty text is copied as empty. The caller owns the copy
// in both cases.
char *copy_or(const char *text, const char *fallback) {
    return ov_xstrdup(text != nullptr ? text : fallback);
}

// Replaces a null source name by "<source>"; an empty one passes through as it is. Offsets and
// lines stay those of the original source, as joining does not move any source text.
void copy_span(ov_ir_span *out, const ov_ir_span &span) {
    ov_ir_span_set(out, span.source != nullptr ? span.source : "<source>", span.offset, span.line,
                   span.column, span.length);
}

// Adds a base to an id without leaving the 32-bit id space (OV_IR_NONE is never an id).
bool rebase(uint32_t id, uint64_t base, uint32_t *out) {
    // The addition is done in 64 bits, so it cannot wrap as a 32-bit sum would. Base 5 with id 2
    // gives 7, while a sum equal to or above OV_IR_NONE is refused. The output is written only on
    // success, and since the id comes in by value, a caller may pass the same field as input and
    // output.
    const uint64_t joined = base + id;
    if (joined >= OV_IR_NONE) {
        return false;
    }
    *out = static_cast<uint32_t>(joined);
    return true;
}

// Modules are compared by pointer, not by name, so the argument must be the very object the linker
// holds. A module without a placement gives null, which rewrite_import reports as an unresolvable
// import.
const placement *placement_of(const image_builder &b, const ov_bytecode_module *module) {
    for (size_t i = 0; i < b.module_count; ++i) {
        if (b.modules[i].module == module) {
            return &b.modules[i];
        }
    }
    return nullptr;
}

// Works in two passes: it first fixes the bases of all modules, then sizes the joined tables from
// the totals. Imports may point to a module that comes later in the order, so no instruction can
// be rewritten before this has finished. The join steps append without growing the tables and rely
// on these capacities.
bool place_modules(image_builder &b) {
    b.module_count = ov_vm_linker_module_count(b.linker);
    // One spare record keeps the request above zero bytes when the linker holds no modules.
    b.modules = static_cast<placement *>(ov_xcalloc(b.module_count + 1, sizeof(placement)));
    uint64_t functions = 0;
    uint64_t classes = 0;
    uint64_t globals = 0;
    for (size_t i = 0; i < b.module_count; ++i) {
        placement &p = b.modules[i];
        p.module = ov_vm_linker_module_at(b.linker, i);
        p.ir = ov_bytecode_ir_module(p.module);
        p.name = module_label(p.module);
        // The later steps read p.ir without a test, so a module without usable IR has to end the
        // build here.
        if (p.ir == nullptr) {
            return fail(b, "linked module '%s' is invalid or too large%s", p.name, "");
        }
        // The bases are stored before the module's own counts are added, which gives the first
        // module zero for all three.
        p.function_base = functions;
        p.class_base = classes;
        p.global_base = globals;
        functions += p.ir->function_count;
        classes += p.ir->class_count;
        globals += p.ir->global_count;
        // Testing after each module lets the message name the one that crossed the limit. Since a
        // total must stay below OV_IR_NONE, the id of the last item does too.
        if (functions >= OV_IR_NONE || classes >= OV_IR_NONE || globals >= OV_IR_NONE) {
            return fail(b, "linked module '%s' is invalid or too large%s", p.name, "");
        }
    }
    ov_ir_module *joined = b.joined;
    // The tables start zeroed and their counts at their initial values, so a build that stops
    // halfway leaves empty pointers rather than garbage in the unfilled entries. The extra entry
    // again avoids a request for zero bytes.
    joined->functions =
        static_cast<ov_ir_function *>(ov_xcalloc(functions + 1, sizeof(ov_ir_function)));
    joined->function_capacity = functions + 1;
    joined->classes = static_cast<ov_ir_class *>(ov_xcalloc(classes + 1, sizeof(ov_ir_class)));
    joined->class_capacity = classes + 1;
    // Names and types are parallel arrays that share one count and one capacity; index i in both
    // describes the same global.
    joined->global_names = static_cast<char **>(ov_xcalloc(globals + 1, sizeof(char *)));
    joined->global_types = static_cast<char **>(ov_xcalloc(globals + 1, sizeof(char *)));
    joined->global_capacity = globals + 1;
    return true;
}

// Runs before anything is joined, so a wrong routine name fails without copying a single function.
// Names are compared without regard to ASCII case, as joined_function_name does when it gives out
// the entry name.
bool check_entry(image_builder &b) {
    const ov_ir_module *ir = ov_bytecode_ir_module(b.entry_module);
    // Null IR skips the loop and so ends in the same "not found" failure as a missing name.
    for (size_t i = 0; ir != nullptr && i < ir->function_count; ++i) {
        if (ov_ascii_iequal(ir->functions[i].name, b.entry_routine)) {
            return true;
        }
    }
    return fail(b, "entry routine '%s' was not found in module '%s'", b.entry_routine,
                module_label(b.entry_module));
}

// Called in module order, so global i lands at position global_base + i without using the base.
// The count moves on only after both the name and the type are stored, which keeps the two arrays
// in step.
void join_globals(image_builder &b, const placement &p) {
    ov_ir_module *joined = b.joined;
    for (size_t i = 0; i < p.ir->global_count; ++i) {
        joined->global_names[joined->global_count] = qualify(p.name, p.ir->global_names[i]);
        joined->global_types[joined->global_count] = copy_or(p.ir->global_types[i], "ANY");
        ++joined->global_count;
    }
}

// Rewrites one call through an import by the linker's resolution of that import.
bool rewrite_import(image_builder &b, const placement &p, ov_ir_instruction &insn) {
    // Zeroed at the start, so the resolution holds no garbage whatever the lookup answers.
    ov_vm_link_resolution resolution{};
    // This points into the instruction's own text, which the messages and the missing-import text
    // still need. For that reason insn.text must not be freed before the end of this function.
    const char *old_text = insn.text;
    // Until now operand `a` is the index of the import in the importing module's table; below it
    // becomes an id of the joined module, or 0 where the new instruction needs none.
    const bool resolved = ov_vm_linker_resolve_import(b.linker, p.module, insn.a, &resolution);
    uint32_t opcode = OV_IR_MISSING_IMPORT;
    uint32_t a = 0;
    char *text = nullptr;
    char *text2 = nullptr;
    if (!resolved) {
        // An optional import left unresolved: calling it throws OVR3024 at run time.
        text = ov_xstrdup(has_text(old_text) ? old_text : "<optional-import>");
        // Only this path clears `b` and `c`; a resolved import keeps the values its instruction
        // already had.
        insn.b = 0;
        insn.c = 0;
    } else {
        switch (resolution.kind) {
            case OV_MODULE_SYMBOL_FUNCTION:
            case OV_MODULE_SYMBOL_PROCEDURE:
            case OV_MODULE_SYMBOL_CLASS: {
                // Classes and routines share the lookup and the overflow test and differ in the
                // table searched and the base added.
                const bool is_class = resolution.kind == OV_MODULE_SYMBOL_CLASS;
                const placement *exporter = placement_of(b, resolution.module);
                // The id in the resolution counts within the exporter, so it is looked up in the
                // exporter's IR and not in the joined module, whose table may not hold that
                // function yet. The function itself is needed later for its async flag.
                const ov_ir_function *target =
                    exporter != nullptr && !is_class
                        ? ov_ir_function_by_id(exporter->ir, resolution.target_id)
                        : nullptr;
                const bool known = exporter != nullptr &&
                                   (is_class ? resolution.target_id < exporter->ir->class_count
                                             : target != nullptr);
                // The order matters: `known` proves that exporter is not null before its base is
                // read. With target id 1 and function base 5, `a` becomes 6. No new text exists at
                // this point, so returning leaves the instruction as it was and leaks nothing.
                if (!known ||
                    !rebase(resolution.target_id,
                            is_class ? exporter->class_base : exporter->function_base, &a)) {
                    return fail(b,
                                is_class
                                    ? "cannot resolve linked class import '%s' from module '%s'"
                                    : "cannot resolve linked function import '%s' from "
                                      "module '%s'",
                                old_text != nullptr ? old_text : "", p.name);
                }
                if (is_class) {
                    opcode = OV_IR_NEW_OBJECT;
                    // The prefix is the exporter's name and not the importer's, because
                    // join_classes qualifies each class with the module that defines it.
                    text = qualify(exporter->name, resolution.target_name);
                } else {
                    // Whether the call is asynchronous is read from the target function's flags,
                    // not from the import or its instruction.
                    opcode = (target->flags & OV_IR_FUNCTION_ASYNC) != 0 ? OV_IR_CALL_ASYNC_DIRECT
                                                                         : OV_IR_CALL_DIRECT;
                    text = ov_xstrdup(resolution.symbol);
                }
                break;
            }
            case OV_MODULE_SYMBOL_BUILTIN:
                opcode = OV_IR_CALL_BUILTIN;
                // The name the runtime knows wins over the name the program imported; the latter
                // serves when the binding gave no runtime name.
                text = ov_xstrdup(has_text(resolution.runtime_symbol) ? resolution.runtime_symbol
                                                                      : resolution.symbol);
                break;
            case OV_MODULE_SYMBOL_NATIVE:
                opcode = OV_IR_CALL_NATIVE;
                // A native call carries two texts: the runtime module here and the runtime symbol
                // in text2. Each falls back on its own to the imported name.
                text = ov_xstrdup(has_text(resolution.runtime_module_name)
                                      ? resolution.runtime_module_name
                                      : resolution.module_name);
                text2 = ov_xstrdup(has_text(resolution.runtime_symbol) ? resolution.runtime_symbol
                                                                       : resolution.symbol);
                break;
            default:
                return fail(b, "unsupported executable import '%s' in module '%s'",
                            old_text != nullptr ? old_text : "", p.name);
        }
    }
    // The operand list stays: the import's arguments become the new call's arguments.
    insn.opcode = opcode;
    // The flags belong to the opcode and must be taken again, or the instruction would keep those
    // of the import it replaces.
    insn.flags = ov_ir_opcode_flags(opcode);
    insn.a = a;
    // Freed only now, after the last use of old_text. The instruction then owns the new texts;
    // text2 is null unless the import was native.
    std::free(insn.text);
    std::free(insn.text2);
    insn.text = text;
    insn.text2 = text2;
    return true;
}

// Works on the joined module's own copy of an instruction and changes what depends on the module:
// function ids, class ids, global names and imports. Opcodes outside the listed cases keep their
// operands.
bool rewrite_instruction(image_builder &b, const placement &p, ov_ir_instruction &insn) {
    switch (insn.opcode) {
        case OV_IR_CALL_DIRECT:
        case OV_IR_MAKE_CLOSURE:
        case OV_IR_CALL_ASYNC_DIRECT:
            if (!rebase(insn.a, p.function_base, &insn.a)) {
                return fail(b, "function ID overflow while linking module '%s'%s", p.name, "");
            }
            return true;
        // Creating an object names its class twice, by id and by text, so both must move to the
        // joined numbering and spelling together.
        case OV_IR_NEW_OBJECT: {
            if (!rebase(insn.a, p.class_base, &insn.a)) {
                return fail(b, "class ID overflow while linking module '%s'%s", p.name, "");
            }
            // The new text is built from the old one, so the old one can be freed only afterwards.
            char *text = qualify(p.name, insn.text);
            std::free(insn.text);
            insn.text = text;
            return true;
        }
        // Only the text changes here: "count" in module "app" becomes "app::count", the spelling
        // join_globals gives the global itself.
        case OV_IR_LOAD_GLOBAL:
        case OV_IR_STORE_GLOBAL: {
            char *text = qualify(p.name, insn.text);
            std::free(insn.text);
            insn.text = text;
            return true;
        }
        // The opcode before linking does not decide the new one; rewrite_import chooses it from
        // the kind the linker resolved.
        case OV_IR_CALL_IMPORT:
        case OV_IR_NEW_IMPORT_OBJECT:
            return rewrite_import(b, p, insn);
        default:
            return true;
    }
}

// A deep copy, because rewrite_instruction frees and replaces texts and the joined module is
// released apart from the linker's modules. `out` must arrive zeroed, since the operand fields are
// left alone when there are no operands.
void copy_instruction(ov_ir_instruction &out, const ov_ir_instruction &in) {
    out.opcode = in.opcode;
    out.flags = in.flags;
    out.result = in.result;
    out.a = in.a;
    out.b = in.b;
    out.c = in.c;
    out.integer = in.integer;
    out.number = in.number;
    out.logical = in.logical;
    out.text = ov_xstrdup(in.text);
    out.text2 = ov_xstrdup(in.text2);
    if (in.operand_count > 0) {
        out.operands = static_cast<uint32_t *>(ov_xmalloc(in.operand_count * sizeof(uint32_t)));
        std::memcpy(out.operands, in.operands, in.operand_count * sizeof(uint32_t));
        out.operand_count = in.operand_count;
        out.operand_capacity = in.operand_count;
    }
    copy_span(&out.span, in.span);
}

// The name a function takes in the joined module.
char *joined_function_name(const image_builder &b, const placement &p, const ov_ir_function &fn) {
    // The kind is tested before the name, so a method or closure that shares the entry routine's
    // name keeps its own.
    if (fn.kind == OV_IR_METHOD || fn.kind == OV_IR_CLOSURE ||
        fn.kind == OV_IR_PROPERTY_INITIALIZER) {
        // Reached only through their class or their make.closure, never by name.
        return copy_or(fn.name, "");
    }
    // Just the entry module is considered: with entry "Main" in "app", a routine Main of module
    // "lib" still becomes "lib::Main". In a session image with_entry is false and this case does
    // not arise.
    if (b.with_entry && p.module == b.entry_module && ov_ascii_iequal(fn.name, b.entry_routine)) {
        return ov_xstrdup(OV_LINK_ENTRY_NAME);
    }
    return qualify(p.name, fn.name);
}

// Slot ids are copied unchanged because they count within one function. The array is sized exactly
// once, and `out` must be zeroed, as a function without slots returns before touching it.
void copy_slots(ov_ir_function &out, const ov_ir_function &in, const placement &p) {
    if (in.slot_count == 0) {
        return;
    }
    out.slots = static_cast<ov_ir_slot *>(ov_xcalloc(in.slot_count, sizeof(ov_ir_slot)));
    out.slot_capacity = in.slot_count;
    for (size_t s = 0; s < in.slot_count; ++s) {
        const ov_ir_slot &slot = in.slots[s];
        ov_ir_slot &copy = out.slots[out.slot_count++];
        copy.id = slot.id;
        // A PUBLIC slot binds to the module global of its name, so it takes the global's
        // qualified name: both must reach one cell.
        copy.name = slot.storage == OV_IR_STORAGE_PUBLIC ? qualify(p.name, slot.name)
                                                         : copy_or(slot.name, "");
        copy.type_name = copy_or(slot.type_name, "ANY");
        copy.storage = slot.storage;
        copy_span(&copy.span, slot.span);
    }
}

// Block ids stay as they are, since they count within the function. On false the function is left
// half filled, and the builder's cleanup takes care of the whole joined module.
bool copy_blocks(image_builder &b, const placement &p, ov_ir_function &out,
                 const ov_ir_function &in) {
    if (in.block_count == 0) {
        return true;
    }
    out.blocks = static_cast<ov_ir_block *>(ov_xcalloc(in.block_count, sizeof(ov_ir_block)));
    out.block_capacity = in.block_count;
    for (size_t k = 0; k < in.block_count; ++k) {
        const ov_ir_block &block = in.blocks[k];
        ov_ir_block &copy = out.blocks[out.block_count++];
        copy.id = block.id;
        copy.name = ov_xstrdup(block.name);
        // An empty block still gets its record, so later blocks keep their positions.
        if (block.instruction_count == 0) {
            continue;
        }
        copy.instructions = static_cast<ov_ir_instruction *>(
            ov_xcalloc(block.instruction_count, sizeof(ov_ir_instruction)));
        copy.instruction_capacity = block.instruction_count;
        for (size_t i = 0; i < block.instruction_count; ++i) {
            // Counted before it is filled, so that after a failed rewrite the count already
            // includes this instruction when the joined module is freed.
            ov_ir_instruction &insn = copy.instructions[copy.instruction_count++];
            // The copy must come first: rewriting frees texts and would otherwise damage the
            // linker's own module.
            copy_instruction(insn, block.instructions[i]);
            if (!rewrite_instruction(b, p, insn)) {
                return false;
            }
        }
    }
    return true;
}

// Functions are appended module by module, so the position in the joined table and the rebased id
// agree as long as ids equal positions in each source module.
bool join_functions(image_builder &b, const placement &p) {
    ov_ir_module *joined = b.joined;
    for (size_t i = 0; i < p.ir->function_count; ++i) {
        const ov_ir_function &in = p.ir->functions[i];
        uint32_t id = 0;
        // Tested before an entry is taken from the table, so a failure here adds no function.
        if (!rebase(in.id, p.function_base, &id)) {
            return fail(b, "function ID overflow in module '%s'%s", p.name, "");
        }
        ov_ir_function &out = joined->functions[joined->function_count++];
        out.id = id;
        out.kind = in.kind;
        out.flags = in.flags;
        out.name = joined_function_name(b, p, in);
        // Unlike the name, the display name is qualified for every kind of function and for the
        // entry as well: the entry Main of "app" is still shown as "app::Main". Without a display
        // name, the plain name is used.
        out.display_name = qualify(p.name, has_text(in.display_name) ? in.display_name : in.name);
        // Takes the same prefix as the class names in join_classes. A function without an owner
        // keeps an empty text, as "app::" would read as the name of a class.
        out.owner_class =
            has_text(in.owner_class) ? qualify(p.name, in.owner_class) : ov_xstrdup("");
        out.return_type = copy_or(in.return_type, "ANY");
        copy_span(&out.span, in.span);
        copy_slots(out, in, p);
        out.parameter_count = in.parameter_count;
        out.capture_count = in.capture_count;
        out.receiver_slot = in.receiver_slot;
        out.entry_block = in.entry_block;
        out.register_count = in.register_count;
        out.iterator_count = in.iterator_count;
        if (!copy_blocks(b, p, out, in)) {
            return false;
        }
    }
    return true;
}

// Runs over each module's classes and ties them to the joined functions through property
// initializers and methods, which both take the function base. Only the class's own id takes the
// class base.
bool join_classes(image_builder &b, const placement &p) {
    ov_ir_module *joined = b.joined;
    for (size_t i = 0; i < p.ir->class_count; ++i) {
        const ov_ir_class &in = p.ir->classes[i];
        uint32_t id = 0;
        if (!rebase(in.id, p.class_base, &id)) {
            return fail(b, "class ID overflow in module '%s'%s", p.name, "");
        }
        ov_ir_class &out = joined->classes[joined->class_count++];
        out.id = id;
        out.name = qualify(p.name, in.name);
        // A class without a base keeps an empty base name; qualifying it would turn it into
        // "app::" and make it look derived.
        out.base_name = has_text(in.base_name) ? qualify(p.name, in.base_name) : ov_xstrdup("");
        copy_span(&out.span, in.span);
        if (in.property_count > 0) {
            out.properties = static_cast<ov_ir_property *>(
                ov_xcalloc(in.property_count, sizeof(ov_ir_property)));
            out.property_capacity = in.property_count;
        }
        for (size_t k = 0; k < in.property_count; ++k) {
            const ov_ir_property &property = in.properties[k];
            ov_ir_property &copy = out.properties[out.property_count++];
            // Property names, like method names below, stay unqualified because they belong to a
            // class whose own name is already qualified.
            copy.name = copy_or(property.name, "");
            copy.type_name = copy_or(property.type_name, "ANY");
            // The value for "no initializer" is set first and must not go through rebase, which
            // would refuse it as too large and fail the whole build.
            copy.initializer = OV_IR_NONE;
            copy_span(&copy.span, property.span);
            if (property.initializer != OV_IR_NONE &&
                !rebase(property.initializer, p.function_base, &copy.initializer)) {
                return fail(b, "property initializer overflow in module '%s'%s", p.name, "");
            }
        }
        if (in.method_count > 0) {
            out.methods =
                static_cast<ov_ir_method *>(ov_xcalloc(in.method_count, sizeof(ov_ir_method)));
            out.method_capacity = in.method_count;
        }
        for (size_t k = 0; k < in.method_count; ++k) {
            const ov_ir_method &method = in.methods[k];
            ov_ir_method &copy = out.methods[out.method_count++];
            copy.name = copy_or(method.name, "");
            copy_span(&copy.span, method.span);
            // A method has no such exemption: each one must carry a real function id, and
            // OV_IR_NONE fails here.
            if (!rebase(method.function_id, p.function_base, &copy.function_id)) {
                return fail(b, "method ID overflow in module '%s'%s", p.name, "");
            }
        }
    }
    return true;
}

// The joined IR is turned into bytes and loaded as a fresh module, so the result does not depend
// on the builder's tables. The image is named after the joined IR, for example "linked::app", and
// takes its version from the entry module.
ov_bytecode_module *encode_joined(image_builder &b) {
    ov_bytecode_write_options options;
    ov_bytecode_write_options_init(&options);
    options.module_name = b.joined->source_name;
    options.module_version = ov_bytecode_module_version(b.entry_module);
    ov_bytecode_load_options load_options;
    ov_bytecode_load_options_init(&load_options);
    ov_bytecode_error error;
    ov_bytecode_error_init(&error);
    uint8_t *image = nullptr;
    uint64_t size = 0;
    ov_bytecode_module *module = nullptr;
    // Loading from memory under the entry module's origin, rather than the IR's source name,
    // keeps the origin that the VornDB built-ins read as their base path.
    if (encode_ir_image(b.joined, &options, &image, &size, &error)) {
        module = ov_bytecode_load_memory(image, size, ov_bytecode_module_origin(b.entry_module),
                                         &load_options, &error);
    }
    // The buffer goes in both outcomes and before the module is used; it is still null if encoding
    // gave nothing.
    std::free(image);
    // One test covers encoding and loading, since a failed encoding skips the load and leaves
    // `module` null. The message has to be formatted before ov_bytecode_error_free releases the
    // text it quotes.
    if (module == nullptr) {
        fail(b, "cannot create linked image: %s%s",
             error.message != nullptr ? error.message : "bytecode error", "");
    }
    ov_bytecode_error_free(&error);
    return module;
}

// Both variants take this path; `with_entry` decides whether a routine is required, checked and
// renamed. Placement must come first, while the joins below need only the bases and the source IR,
// not each other's results.
ov_bytecode_module *link_image_build_internal(const ov_vm_linker *linker,
                                              const ov_bytecode_module *module, const char *routine,
                                              bool with_entry, char **entry_name_out,
                                              char **error_out) {
    if (entry_name_out != nullptr) {
        *entry_name_out = nullptr;
    }
    if (error_out != nullptr) {
        *error_out = nullptr;
    }
    // Zeroed, so the cleanup at the end also works when the arguments are refused and nothing was
    // built.
    image_builder b{};
    b.linker = linker;
    b.entry_module = module;
    b.entry_routine = routine;
    b.with_entry = with_entry;
    ov_bytecode_module *image = nullptr;
    if (linker == nullptr || module == nullptr || (with_entry && !has_text(routine))) {
        fail(b, "%s", "invalid linked-image arguments");
    } else {
        char *source_name = qualify("linked", module_label(module));
        b.joined = ov_ir_module_new(source_name);
        std::free(source_name);
        // The short circuit skips the entry check if placement failed, which keeps the message of
        // the first failure.
        bool ok = place_modules(b) && (!with_entry || check_entry(b));
        // `ok` is part of each loop's condition, so no later step runs after a failure and
        // overwrites its message.
        for (size_t i = 0; ok && i < b.module_count; ++i) {
            join_globals(b, b.modules[i]);
        }
        for (size_t i = 0; ok && i < b.module_count; ++i) {
            ok = join_functions(b, b.modules[i]);
        }
        for (size_t i = 0; ok && i < b.module_count; ++i) {
            ok = join_classes(b, b.modules[i]);
        }
        if (ok) {
            image = encode_joined(b);
        }
    }
    // The loaded image stands on its own, so the IR it came from is released on success too.
    ov_ir_module_free(b.joined);
    std::free(b.modules);
    if (image != nullptr && with_entry && entry_name_out != nullptr) {
        *entry_name_out = ov_xstrdup(OV_LINK_ENTRY_NAME);
    }
    // After success b.error is null, so the caller sees no message. After a failure the caller
    // takes ownership of it, or it is freed here when nobody asked for it.
    if (error_out != nullptr) {
        *error_out = b.error;
    } else {
        std::free(b.error);
    }
    return image;
}

// Builds a result without a virtual machine, for failures that come before execution. The location
// can name only the module, as no routine has started.
ov_vm_execution_result linked_failure(const char *module_name, const char *message) {
    const ov_source_location location{has_text(module_name) ? module_name : "<module>", 0, 1, 1};
    ov_vm_execution_result result{};
    result.ok = 0;
    result.value = ov_value_error("OVR3023", &location, message);
    result.instructions = 0;
    result.exit_code = 1;
    return result;
}

}  // namespace

ov_bytecode_module *ov_link_image_build(const ov_vm_linker *linker,
                                        const ov_bytecode_module *entry_module,
                                        const char *entry_routine, char **entry_name_out,
                                        char **error_out) {
    return link_image_build_internal(linker, entry_module, entry_routine, true, entry_name_out,
                                     error_out);
}

// Passing false lets the null routine through the argument check and leaves each named routine
// under its qualified name.
ov_bytecode_module *ov_link_image_build_session(const ov_vm_linker *linker,
                                                const ov_bytecode_module *module,
                                                char **error_out) {
    return link_image_build_internal(linker, module, nullptr, false, nullptr, error_out);
}

ov_vm_execution_result ov_vm_execute_linked(ov_vm *vm, const ov_vm_linker *linker,
                                            const char *entry_module, const char *entry_routine) {
    // This test matters beyond its message: in an unlinked state ov_vm_linker_resolve_import
    // answers false for every import, and the builder would turn them all into missing imports.
    if (!ov_vm_linker_is_linked(linker)) {
        return linked_failure(entry_module, "module linker has not completed successfully");
    }
    const ov_bytecode_module *module =
        entry_module != nullptr ? ov_vm_linker_find_module(linker, entry_module) : nullptr;
    if (module == nullptr) {
        return linked_failure(entry_module, "linked entry module was not found");
    }
    const char *routine = has_text(entry_routine) ? entry_routine : "Main";
    char *entry_name = nullptr;
    char *error = nullptr;
    ov_bytecode_module *image = ov_link_image_build(linker, module, routine, &entry_name, &error);
    if (image == nullptr) {
        // The result is made from the message first and the message freed after it; the literal
        // serves only when no message was given.
        ov_vm_execution_result result = linked_failure(
            entry_module, error != nullptr ? error : "cannot build linked executable image");
        std::free(error);
        return result;
    }
    // The image and the entry name must live until execution returns. Both are released before the
    // result is handed back, so the result must not depend on either.
    ov_vm_execution_result result = ov_vm_execute(vm, image, entry_name);
    ov_bytecode_module_free(image);
    std::free(entry_name);
    return result;
}
