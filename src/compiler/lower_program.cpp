// IR lowering at module level: globals, classes, the functions that routines,
// methods, property initializers and closures become, their slots, the queue
// of bodies to lower, and the closing of each body.
//
// Order matters and is visible in the output: functions are numbered as
// their declarations appear (routines and class members in one pass), the
// queue lowers every declared body first and closures afterwards in the order
// their code blocks were met, and closure and temporary names are numbered
// across the whole module.
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unordered_set>

#include "compiler/deep_stack.h"
#include "compiler/lower_internal.h"
#include "runtime/platform/platform.h"
#include "runtime/text_format.h"
#include "vm/opcodes.h"

namespace {

// ---------------------------------------------------------------------------
// Small helpers

// Adds `name` unless present; returns the id kept for it.
uint32_t lower_index_add(lower_name_index &index, const char *name, uint32_t id) {
    // emplace leaves an existing entry untouched, so for a duplicate name the first id wins and is
    // what the caller gets back. Callers pass the name stored in the module record rather than the
    // tree's text, because a string_view carries no copy of the characters.
    auto inserted = index.emplace(std::string_view(name), id);
    return inserted.first->second;
}

const char *text_or(const ov_ast_node *node, const char *fallback) {
    return ov_lower_has_text(node) ? node->text : fallback;
}

const char *type_or(const ov_ast_node *node, const char *fallback) {
    return node != nullptr && node->type_name != nullptr && node->type_name[0] != '\0'
               ? node->type_name
               : fallback;
}

std::string format_text(const char *format, ...) __attribute__((format(printf, 1, 2)));

// Formats in two passes: the first vsnprintf measures, the second writes. The first pass uses up
// `args`, so the second needs the copy made beforehand. A formatting error gives a negative
// length, which ends as an empty string just like an empty result.
std::string format_text(const char *format, ...) {
    va_list args;
    va_start(args, format);
    va_list again;
    va_copy(again, args);
    int length = vsnprintf(nullptr, 0, format, args);
    va_end(args);
    std::string text;
    if (length > 0) {
        text.resize(static_cast<size_t>(length));
        // The size passed includes the terminator, which lands on the string's own trailing null.
        // For a 5-character result the string holds 5 characters and vsnprintf is told 6; passing
        // 5 would cut the last character.
        vsnprintf(text.data(), text.size() + 1, format, again);
    }
    va_end(again);
    return text;
}

// Looks at direct children only and accepts a null node, so callers can chain lookups without
// testing the declaration first.
const ov_ast_node *first_child_of_kind(const ov_ast_node *node, ov_ast_kind kind) {
    for (uint64_t i = 0; node != nullptr && i < node->child_count; ++i) {
        if (node->children[i] != nullptr && node->children[i]->kind == kind) {
            return node->children[i];
        }
    }
    return nullptr;
}

// Pre-order walk in child order with an explicit stack: trees may be as deep
// as the parser allows, and these walks need no stack of their own for that.
// `visit` returns whether to enter the node's children.
template <typename Visit>
void walk_preorder(const ov_ast_node *root, Visit visit) {
    if (root == nullptr) {
        return;
    }
    std::vector<const ov_ast_node *> stack;
    stack.push_back(root);
    while (!stack.empty()) {
        const ov_ast_node *node = stack.back();
        stack.pop_back();
        if (!visit(node)) {
            continue;
        }
        // Children are pushed last to first because the stack pops the newest entry: for A, B, C
        // the pushes are C, B, A, and A with its whole subtree is visited before B. Slot and
        // global numbering depend on this order.
        for (uint64_t i = node->child_count; i > 0; --i) {
            if (node->children[i - 1] != nullptr) {
                stack.push_back(node->children[i - 1]);
            }
        }
    }
}

// ---------------------------------------------------------------------------
// Functions and slots

// A function with its defaults filled in; returns its id.
uint32_t module_add_function(ov_ir_lowering_state *state, uint32_t kind, const char *name,
                             const char *display_name, const char *owner, const char *return_type,
                             const ov_ast_node *node) {
    const char *own_name = name != nullptr ? name : "<function>";
    ov_ir_function *function = ov_ir_module_add_function(state->module, kind, own_name);
    uint32_t id = function->id;
    if (node != nullptr && (node->flags & OV_AST_FLAG_ASYNC) != 0) {
        function->flags |= OV_IR_FUNCTION_ASYNC;
    }
    ov_ir_set_text(&function->display_name, display_name != nullptr ? display_name : own_name);
    ov_ir_set_text(&function->owner_class, owner != nullptr ? owner : "");
    ov_ir_set_text(&function->return_type,
                   return_type != nullptr && return_type[0] != '\0' ? return_type : "ANY");
    ov_lower_span_from_node(&function->span, node);
    // `state->slots` runs parallel to the module's function array: the name index of function `id`
    // is `slots[id]`. Each function must therefore add exactly one element here, or later slot
    // lookups would read another function's names.
    state->slots.emplace_back();
    return id;
}

// Each named VarDecl among `count` nodes becomes a parameter slot.
void add_parameters(ov_ir_lowering_state *state, uint32_t function_id,
                    ov_ast_node *const *variables, uint64_t count) {
    for (uint64_t i = 0; i < count; ++i) {
        const ov_ast_node *variable = variables[i];
        if (variable == nullptr || variable->kind != OV_AST_VAR_DECL ||
            !ov_lower_has_text(variable)) {
            continue;
        }
        // Adding a slot may return an existing one, so the count before and after tells whether a
        // slot was really created. With parameters `a, A` the second lookup ignores case and finds
        // the first slot: the slot count stays 1 and so does the parameter count.
        size_t before = state->module->functions[function_id].slot_count;
        ov_lower_function_add_slot(state, function_id, variable->text, variable->type_name,
                                   OV_IR_STORAGE_PARAMETER, variable);
        // A repeated name keeps its first slot; counting it again would make the
        // parameter count disagree with the slots, which the loader refuses.
        ov_ir_function *function = &state->module->functions[function_id];
        if (function->slot_count != before) {
            ++function->parameter_count;
        }
    }
}

uint32_t storage_of(ov_ast_kind kind) {
    switch (kind) {
        case OV_AST_LOCAL:
            return OV_IR_STORAGE_LOCAL;
        case OV_AST_PRIVATE:
            return OV_IR_STORAGE_PRIVATE;
        case OV_AST_PUBLIC:
            return OV_IR_STORAGE_PUBLIC;
        default:
            // The one other kind passed in by collect_slots_from_node is OV_AST_STATIC, so the
            // default is the STATIC case.
            return OV_IR_STORAGE_STATIC;
    }
}

// Declared variables of a body: every storage declaration and CATCH name, in
// nested blocks too, but not inside nested declarations or code blocks.
void collect_slots_from_node(ov_ir_lowering_state *state, uint32_t function_id,
                             const ov_ast_node *body) {
    walk_preorder(body, [&](const ov_ast_node *node) {
        switch (node->kind) {
            case OV_AST_LOCAL:
            case OV_AST_PRIVATE:
            case OV_AST_PUBLIC:
            case OV_AST_STATIC:
                for (uint64_t i = 0; i < node->child_count; ++i) {
                    const ov_ast_node *variable = node->children[i];
                    if (variable != nullptr && variable->kind == OV_AST_VAR_DECL &&
                        ov_lower_has_text(variable)) {
                        ov_lower_function_add_slot(state, function_id, variable->text,
                                                   variable->type_name, storage_of(node->kind),
                                                   variable);
                    }
                }
                // The declared names are handled by the loop above, so the walk does not go on
                // into the initial values.
                return false;
            case OV_AST_CATCH:
                if (ov_lower_has_text(node)) {
                    ov_lower_function_add_slot(state, function_id, node->text, "OBJECT",
                                               OV_IR_STORAGE_CATCH, node);
                }
                // The handler's own statements may declare further variables, so the walk
                // continues below the CATCH node.
                return true;
            case OV_AST_CODE_BLOCK:
            case OV_AST_FUNCTION_DECL:
            case OV_AST_PROCEDURE_DECL:
            case OV_AST_CLASS_DECL:
            case OV_AST_METHOD_DECL:
                // These nodes own their variables, so the walk stops at them. The comparison makes
                // an exception for the root, which would otherwise end the walk at once if it were
                // itself of one of these kinds.
                return node == body;
            default:
                return true;
        }
    });
}

// The Parameters node in effect for a routine: its header list, else a
// PARAMETERS or LPARAMETERS statement that opens the body.
const ov_ast_node *routine_parameters(const ov_ast_node *declaration, const ov_ast_node *body) {
    const ov_ast_node *header = first_child_of_kind(declaration, OV_AST_PARAMETERS);
    if (header != nullptr) {
        return header;
    }
    // A PARAMETERS statement counts only as the very first child of the body. A header list takes
    // precedence even when it is empty, since finding the node is enough.
    if (body != nullptr && body->child_count > 0 && body->children[0] != nullptr &&
        body->children[0]->kind == OV_AST_PARAMETERS) {
        return body->children[0];
    }
    return nullptr;
}

// Creates a function's slots in a fixed order: receiver, then parameters, then captures or
// declared variables. A name gets one slot per function, so the earlier group wins: a LOCAL that
// repeats a parameter's name refers to the parameter's slot and keeps its type and storage.
void prepare_function_slots(ov_ir_lowering_state *state, ov_ir_pending_function &entry) {
    if (entry.slots_prepared) {
        return;
    }
    entry.slots_prepared = true;
    uint32_t id = entry.function;
    const ov_ast_node *declaration = entry.declaration;
    uint32_t kind = state->module->functions[id].kind;
    // Closures get no receiver slot here, although their record does carry the owner class of the
    // function around them.
    if (kind == OV_IR_METHOD || kind == OV_IR_PROPERTY_INITIALIZER) {
        std::string owner = state->module->functions[id].owner_class;
        uint32_t slot =
            ov_lower_function_add_slot(state, id, "THIS", owner.empty() ? "OBJECT" : owner.c_str(),
                                       OV_IR_STORAGE_RECEIVER, declaration);
        state->module->functions[id].receiver_slot = slot;
    }
    switch (entry.kind) {
        // An initializer has no parameters or declarations of its own; the receiver slot added
        // above is all it needs.
        case LOWER_PENDING_PROPERTY:
            return;
        case LOWER_PENDING_CLOSURE: {
            // Every child but the last (the body) is a parameter; then one capture
            // slot per captured name, so that capture slot i receives operand i
            // of the make.closure instruction.
            uint64_t count = declaration->child_count > 0 ? declaration->child_count - 1 : 0;
            add_parameters(state, id, declaration->children, count);
            // The capture count can be raised without checking for a repeated slot:
            // collect_closure_captures leaves out names bound by the block's own parameters and
            // takes each enclosing slot once, so every name here creates a new slot.
            for (size_t i = 0; i < entry.captured_names.size(); ++i) {
                ov_lower_function_add_slot(state, id, entry.captured_names[i].c_str(), "ANY",
                                           OV_IR_STORAGE_CAPTURE, declaration);
                ++state->module->functions[id].capture_count;
            }
            return;
        }
        case LOWER_PENDING_ROUTINE: {
            const ov_ast_node *body = first_child_of_kind(declaration, OV_AST_BLOCK);
            const ov_ast_node *parameters = routine_parameters(declaration, body);
            if (parameters != nullptr) {
                add_parameters(state, id, parameters->children, parameters->child_count);
            }
            // Runs after the parameters so that they hold the lower slot numbers. A routine
            // without a body passes null, which the walk accepts.
            collect_slots_from_node(state, id, body);
            return;
        }
    }
}

// ---------------------------------------------------------------------------
// Module records

void collect_public_declarations(ov_ir_lowering_state *state, const ov_ast_node *program) {
    // Searches the whole program, routine and method bodies included, so a PUBLIC inside a routine
    // yields a module global here and also a slot with PUBLIC storage when that routine's slots
    // are prepared. Code blocks are not entered.
    walk_preorder(program, [&](const ov_ast_node *node) {
        if (node->kind == OV_AST_CODE_BLOCK) {
            return false;
        }
        if (node->kind != OV_AST_PUBLIC) {
            return true;
        }
        for (uint64_t i = 0; i < node->child_count; ++i) {
            const ov_ast_node *variable = node->children[i];
            if (variable == nullptr || variable->kind != OV_AST_VAR_DECL ||
                !ov_lower_has_text(variable)) {
                continue;
            }
            // The same name may be declared PUBLIC in several places. The first declaration
            // creates the global and sets its type; later ones, compared without regard to case,
            // add nothing.
            if (ov_lower_index_find(state->globals, variable->text) != OV_IR_NONE) {
                continue;
            }
            ov_ir_module *module = state->module;
            // The count before the append is the position the new global will take, so it serves
            // both as its id and to fetch the stored name for the index.
            uint32_t index = static_cast<uint32_t>(module->global_count);
            ov_ir_module_add_global(module, variable->text, type_or(variable, "ANY"));
            lower_index_add(state->globals, module->global_names[index], index);
        }
        return false;
    });
}

// Appends to the queue that run_lowering works through, so the order of calls is the order in
// which bodies are lowered. Appending can move the entries, so code that may queue more work must
// refer to them by index.
void add_pending(ov_ir_lowering_state *state, lower_pending_kind kind,
                 const ov_ast_node *declaration, const ov_ast_node *expression, uint32_t function) {
    ov_ir_pending_function entry{};
    entry.kind = kind;
    entry.declaration = declaration;
    entry.expression = expression;
    entry.function = function;
    entry.slots_prepared = false;
    state->pending.push_back(std::move(entry));
}

void add_class_members(ov_ir_lowering_state *state, const ov_ast_node *class_node) {
    // Finds the record by name, so add_classes must have run first and must use the same "<class>"
    // fallback for an unnamed node.
    uint32_t class_id = ov_lower_index_find(state->classes, text_or(class_node, "<class>"));
    if (class_id == OV_IR_NONE) {
        return;
    }
    // Copied: the class record is re-fetched after every append below.
    std::string class_name = state->module->classes[class_id].name;
    for (uint64_t i = 0; i < class_node->child_count; ++i) {
        const ov_ast_node *member = class_node->children[i];
        if (member == nullptr) {
            continue;
        }
        if (member->kind == OV_AST_PROPERTY_DECL) {
            // OV_IR_NONE marks a property without an initial value; no function is created for it.
            // Otherwise property `Size` of class `Box` gets a function named `$property$Size`,
            // shown as `Box.$property$Size`, whose body returns the value of the first child.
            uint32_t initializer = OV_IR_NONE;
            if (member->child_count > 0) {
                std::string name = format_text("$property$%s", text_or(member, "value"));
                std::string display = format_text("%s.%s", class_name.c_str(), name.c_str());
                initializer = module_add_function(state, OV_IR_PROPERTY_INITIALIZER, name.c_str(),
                                                  display.c_str(), class_name.c_str(),
                                                  type_or(member, "ANY"), member);
                add_pending(state, LOWER_PENDING_PROPERTY, member, member->children[0],
                            initializer);
            }
            // Fetched after the initializer function has been added, and used only until the next
            // member. The property record can then be given the initializer's id at once.
            ov_ir_class *klass = &state->module->classes[class_id];
            ov_ir_property *property = ov_ir_class_add_property(
                klass, text_or(member, "<property>"), type_or(member, "ANY"));
            property->initializer = initializer;
            ov_lower_span_from_node(&property->span, member);
        } else if (member->kind == OV_AST_METHOD_DECL) {
            std::string display =
                format_text("%s.%s", class_name.c_str(), text_or(member, "<method>"));
            // A METHOD without AS returns whatever it RETURNs (ANY), as analysis
            // treats it; VOID would make the interpreter drop the value.
            uint32_t id =
                module_add_function(state, OV_IR_METHOD, ov_lower_text(member), display.c_str(),
                                    class_name.c_str(), type_or(member, "ANY"), member);
            ov_ir_class *klass = &state->module->classes[class_id];
            ov_ir_method *method = ov_ir_class_add_method(klass, text_or(member, "<method>"), id);
            ov_lower_span_from_node(&method->span, member);
            add_pending(state, LOWER_PENDING_ROUTINE, member, nullptr, id);
        }
    }
}

// Adds routines and class members in one pass over the top-level declarations, which gives
// function ids their source order. A program with procedure P, class C with method M, then
// function F yields P, M, F.
void add_routines_and_members(ov_ir_lowering_state *state, const ov_ast_node *program) {
    for (uint64_t i = 0; i < program->child_count; ++i) {
        const ov_ast_node *node = program->children[i];
        if (node == nullptr) {
            continue;
        }
        if (node->kind == OV_AST_FUNCTION_DECL || node->kind == OV_AST_PROCEDURE_DECL) {
            bool is_function = node->kind == OV_AST_FUNCTION_DECL;
            // Without a declared type a FUNCTION returns ANY and a PROCEDURE returns VOID; an
            // explicit type overrides either default.
            uint32_t id = module_add_function(state, is_function ? OV_IR_FUNCTION : OV_IR_PROCEDURE,
                                              ov_lower_text(node), ov_lower_text(node), "",
                                              type_or(node, is_function ? "ANY" : "VOID"), node);
            const char *name = state->module->functions[id].name;
            // For a repeated routine name the index keeps the first id, so calls by name reach the
            // first one. The later routine still has its function record and is still queued
            // below.
            lower_index_add(state->routines, name, id);
            add_pending(state, LOWER_PENDING_ROUTINE, node, nullptr, id);
        } else if (node->kind == OV_AST_CLASS_DECL) {
            add_class_members(state, node);
        }
    }
}

// Registers every top-level class before any member is added, so add_class_members can find its
// record and class ids follow the order of declaration.
void add_classes(ov_ir_lowering_state *state, const ov_ast_node *program) {
    for (uint64_t i = 0; i < program->child_count; ++i) {
        const ov_ast_node *node = program->children[i];
        if (node == nullptr || node->kind != OV_AST_CLASS_DECL) {
            continue;
        }
        ov_ir_class *klass =
            ov_ir_module_add_class(state->module, text_or(node, "<class>"), type_or(node, ""));
        ov_lower_span_from_node(&klass->span, node);
        lower_index_add(state->classes, klass->name, klass->id);
    }
}

// ---------------------------------------------------------------------------
// Bodies

bool ends_with_terminator(const ov_ir_function_lowering *context) {
    return ov_lower_block_terminated(context);
}

// Makes sure the last open block ends in a terminator. A body whose final statement already ended
// its block is left alone; otherwise the closing instructions take the declaration's position as
// their source location.
void close_routine(ov_ir_function_lowering *context, const ov_ast_node *declaration) {
    if (ends_with_terminator(context)) {
        return;
    }
    uint32_t kind = ov_lower_function(context)->kind;
    // Falling off the end returns NULL where no result was promised: a
    // PROCEDURE, or a METHOD declared without AS. Elsewhere it is a fault the
    // interpreter reports at the end of the body.
    bool returns_null = kind == OV_IR_PROCEDURE ||
                        (kind == OV_IR_METHOD && type_or(declaration, nullptr) == nullptr);
    // A FUNCTION, or a METHOD with a declared type, gets OV_IR_UNREACHABLE instead of an implied
    // NULL, so a missing RETURN stays noticeable at run time.
    if (!returns_null) {
        ov_lower_emit(context, OV_IR_UNREACHABLE, declaration);
        return;
    }
    ov_ir_instruction *constant = ov_lower_emit(context, OV_IR_CONST_NULL, declaration);
    // The result id is copied out before the next instruction is emitted, so no pointer to the
    // first instruction is held across the second emit. If nothing was emitted the value is
    // OV_IR_NONE.
    uint32_t value = constant != nullptr ? constant->result : OV_IR_NONE;
    ov_ir_instruction *ret = ov_lower_emit(context, OV_IR_RETURN, declaration);
    if (ret != nullptr) {
        ret->a = value;
    }
}

// Lowers one queued body. Routines and methods lower a block of statements and are closed by
// close_routine; closures and property initializers are a single expression whose value is
// returned.
void lower_pending_entry(ov_ir_lowering_state *state, size_t index) {
    ov_ir_function_lowering context{};
    context.state = state;
    context.function = state->pending[index].function;
    context.current_block = OV_IR_NONE;
    context.handler_depth = 0;
    // Having any block means the body was lowered already; going on would add a second entry block
    // to the same function.
    if (ov_lower_function(&context)->block_count != 0) {
        return;
    }
    // Must come before any lowering call, since instructions go into the current block and the
    // context starts without one.
    context.current_block = ov_lower_new_block(&context, "entry");
    // The entry may move while closures are queued: copy what is needed.
    lower_pending_kind kind = state->pending[index].kind;
    const ov_ast_node *declaration = state->pending[index].declaration;
    const ov_ast_node *expression = state->pending[index].expression;
    if (kind == LOWER_PENDING_ROUTINE) {
        lower_block(&context, first_child_of_kind(declaration, OV_AST_BLOCK));
        close_routine(&context, declaration);
        return;
    }
    uint32_t value;
    if (expression != nullptr) {
        value = lower_expression(&context, expression);
    } else {
        // There is no expression when a code block has no children or when the child that should
        // hold the value is null. Such a function returns NULL.
        ov_ir_instruction *constant = ov_lower_emit(&context, OV_IR_CONST_NULL, declaration);
        value = constant != nullptr ? constant->result : OV_IR_NONE;
    }
    // Lowering the expression may itself have ended the block, and a block must not receive a
    // second terminator.
    if (!ends_with_terminator(&context)) {
        ov_ir_instruction *ret =
            ov_lower_emit(&context, OV_IR_RETURN, expression != nullptr ? expression : declaration);
        if (ret != nullptr) {
            ret->a = value;
        }
    }
}

// Carries the two arguments of run_lowering through the single `void *` that
// ov_compiler_run_with_depth hands on.
struct lower_run {
    const ov_ast_node *program;
    ov_ir_lowering_state *state;
};

// The phases depend on each other: members need the class records, and the queue must hold all
// declared functions before the first closure joins it. Each queue entry has its slots prepared
// before its body is lowered.
void run_lowering(void *user) {
    lower_run *run = static_cast<lower_run *>(user);
    ov_ir_lowering_state *state = run->state;
    collect_public_declarations(state, run->program);
    add_classes(state, run->program);
    add_routines_and_members(state, run->program);
    size_t prepared = 0;
    // Gives all declared functions their slots and parameter counts before any body is lowered.
    // Preparing slots does not append to the queue, so passing a reference to the entry is sound
    // here.
    for (; prepared < state->pending.size(); ++prepared) {
        prepare_function_slots(state, state->pending[prepared]);
    }
    // The size is read again on each turn because lowering a body can append closures. With three
    // declared bodies, 0 to 2, a closure met in body 0 becomes entry 3: its slots are prepared
    // right after body 0, its body is lowered after body 2, and a closure nested in it follows
    // later still.
    for (size_t i = 0; i < state->pending.size(); ++i) {
        lower_pending_entry(state, i);
        // A closure's slots must exist before its own body is lowered.
        for (; prepared < state->pending.size(); ++prepared) {
            prepare_function_slots(state, state->pending[prepared]);
        }
    }
}

// ---------------------------------------------------------------------------
// Name lookups for the shared resolver

bool find_routine(void *user, const char *name, ov_name_hit *hit) {
    // `user` is the context stored by ov_lower_name_environment; the three lookups here rely on
    // that type. The index they put into the hit is a function id, a slot id or a global index,
    // depending on which lookup answered.
    auto *context = static_cast<ov_ir_function_lowering *>(user);
    uint32_t id = ov_lower_index_find(context->state->routines, name);
    if (id == OV_IR_NONE) {
        return false;
    }
    hit->index = id;
    hit->entity = nullptr;
    return true;
}

bool find_slot(void *user, const char *name, ov_name_hit *hit) {
    auto *context = static_cast<ov_ir_function_lowering *>(user);
    // Searches the slots of the current function alone. Inside a closure, a variable of the
    // enclosing function is found only because it was captured and so has a slot here.
    uint32_t slot = ov_lower_function_find_slot(context->state, context->function, name);
    if (slot == OV_IR_NONE) {
        return false;
    }
    hit->index = slot;
    hit->entity = nullptr;
    return true;
}

bool find_global(void *user, const char *name, ov_name_hit *hit) {
    auto *context = static_cast<ov_ir_function_lowering *>(user);
    uint32_t index = ov_lower_index_find(context->state->globals, name);
    if (index == OV_IR_NONE) {
        return false;
    }
    hit->index = index;
    hit->entity = nullptr;
    return true;
}

// ---------------------------------------------------------------------------
// Closure captures

struct capture_scope {
    size_t parent;  // index of the enclosing scope, SIZE_MAX for none
    std::vector<const char *> names;
};

// Tells whether a parameter of this code block or of one around it binds the name, ignoring case.
// It goes from the innermost scope outwards until the parent is SIZE_MAX. A bound name belongs to
// a block and must not be captured from the function.
bool scope_binds(const std::vector<capture_scope> &scopes, size_t scope, const char *name) {
    for (; scope != SIZE_MAX; scope = scopes[scope].parent) {
        for (const char *bound : scopes[scope].names) {
            if (ov_ascii_iequal(bound, name)) {
                return true;
            }
        }
    }
    return false;
}

// Whether a named call would reach a variable of the enclosing function: the
// resolver tries module routines and imports before slots, so only a name
// that is neither can mean the code block held in that variable.
bool calls_enclosing_slot(ov_ir_function_lowering *context, const ov_ast_node *call) {
    if (!ov_lower_has_text(call)) {
        return false;
    }
    ov_name_environment environment;
    ov_lower_name_environment(context, &environment);
    ov_name_resolution resolution = ov_name_resolve_call(&environment, call->text);
    return resolution.target == OV_NAME_SLOT;
}

// A slot is found by its case-folded name, so one slot stands for one captured
// name: the slots already taken tell whether a name was captured before, at a
// cost that stays the same however many names the block captures.
void capture_name(ov_ir_function_lowering *context, ov_ir_pending_function &entry,
                  std::unordered_set<uint32_t> &taken, const std::vector<capture_scope> &scopes,
                  size_t scope, const ov_ast_node *node) {
    // Parameters are checked before slots: a block parameter hides a variable of the same name in
    // the enclosing function, and capturing that variable would be wrong.
    if (!ov_lower_has_text(node) || scope_binds(scopes, scope, node->text)) {
        return;
    }
    uint32_t slot = ov_lower_function_find_slot(context->state, context->function, node->text);
    // `insert` reports true the first time a slot is seen. If a block uses `Total` and then
    // `total`, both find the same slot and only `Total` is recorded. The two lists grow together,
    // so name i always belongs to slot i.
    if (slot != OV_IR_NONE && taken.insert(slot).second) {
        entry.captured_names.emplace_back(node->text);
        entry.captured_slots.push_back(slot);
    }
}

// The free variables of a code block, nested code blocks included, that name a
// slot of the enclosing function, once each in order of first use. Besides
// identifiers, the name of a call counts when it resolves to such a slot
// (a code block held in a variable): analysis accepts that call, so the
// closure must be able to make it.
void collect_closure_captures(ov_ir_function_lowering *context, const ov_ast_node *code_block,
                              ov_ir_pending_function &entry) {
    std::vector<capture_scope> scopes;
    std::unordered_set<uint32_t> taken;
    struct item {
        const ov_ast_node *node;
        size_t scope;
    };
    std::vector<item> stack;
    // The outermost block starts without a parent and opens scope 0. Take a block with parameter
    // `n` that uses `a`, `n` and a nested block with parameter `x` using `x` and `b`. Scope 0
    // binds `n`, scope 1 binds `x` with parent 0, and the captures are `a`, then `b`.
    stack.push_back({code_block, SIZE_MAX});
    while (!stack.empty()) {
        item current = stack.back();
        stack.pop_back();
        const ov_ast_node *node = current.node;
        if (node->kind == OV_AST_CODE_BLOCK) {
            if (node->child_count == 0) {
                continue;
            }
            // Scopes are kept in a vector and linked by index, not by pointer, because the vector
            // can move as nested blocks add to it. They stay until the end, since items still on
            // the stack refer to them.
            capture_scope scope;
            scope.parent = current.scope;
            for (uint64_t i = 0; i + 1 < node->child_count; ++i) {
                if (ov_lower_has_text(node->children[i])) {
                    scope.names.push_back(node->children[i]->text);
                }
            }
            scopes.push_back(std::move(scope));
            const ov_ast_node *body = node->children[node->child_count - 1];
            if (body != nullptr) {
                // The nested body is searched for the outer closure's sake: the nested closure is
                // created while the outer body is lowered and can capture only from the outer
                // closure's slots. A variable used just in the inner block must pass through both.
                stack.push_back({body, scopes.size() - 1});
            }
            continue;
        }
        if (node->kind == OV_AST_IDENTIFIER ||
            (node->kind == OV_AST_CALL && calls_enclosing_slot(context, node))) {
            capture_name(context, entry, taken, scopes, current.scope, node);
            // An identifier is finished here, but a call goes on to its children, where its
            // arguments may name further variables.
            if (node->kind == OV_AST_IDENTIFIER) {
                continue;
            }
        }
        for (uint64_t i = node->child_count; i > 0; --i) {
            if (node->children[i - 1] != nullptr) {
                stack.push_back({node->children[i - 1], current.scope});
            }
        }
    }
}

}  // namespace

// ---------------------------------------------------------------------------
// Shared with the body files

size_t ov_lower_name_hash::operator()(std::string_view name) const noexcept {
    // Hash and equality must agree: names that differ only in ASCII case compare equal, so they
    // must also hash alike, or a lookup could miss an entry that is present.
    return static_cast<size_t>(ov_ascii_folded_hash(name.data(), name.size()));
}

bool ov_lower_name_equal::operator()(std::string_view a, std::string_view b) const noexcept {
    return ov_ascii_iequal_bytes(a.data(), a.size(), b.data(), b.size());
}

uint32_t ov_lower_index_find(const lower_name_index &index, const char *name) {
    // A null name is reported as not found, with the same OV_IR_NONE that stands for an absent
    // name, so callers need one test for both.
    if (name == nullptr) {
        return OV_IR_NONE;
    }
    auto found = index.find(std::string_view(name));
    return found != index.end() ? found->second : OV_IR_NONE;
}

// May return null or an empty string, unlike text_or. module_add_function replaces a null name
// itself.
const char *ov_lower_text(const ov_ast_node *node) {
    return node != nullptr ? node->text : nullptr;
}

bool ov_lower_has_text(const ov_ast_node *node) {
    return node != nullptr && node->text != nullptr && node->text[0] != '\0';
}

// Looks the record up by index on every call. Lowering a closure adds functions to the module, so
// fetch the pointer again after that instead of keeping it.
ov_ir_function *ov_lower_function(const ov_ir_function_lowering *context) {
    return &context->state->module->functions[context->function];
}

void ov_lower_span_from_node(ov_ir_span *span, const ov_ast_node *node) {
    if (node == nullptr) {
        ov_ir_span_set(span, "<source>", 0, 1, 1, 1);
        return;
    }
    const ov_source_location &location = node->location;
    size_t length = node->text != nullptr ? strlen(node->text) : 1;
    if (length == 0) {
        length = 1;
    }
    if (length > UINT32_MAX) {
        length = UINT32_MAX;
    }
    ov_ir_span_set(span, location.source_name != nullptr ? location.source_name : "<source>",
                   location.offset, location.line < 1 ? 1 : location.line,
                   location.column < 1 ? 1 : location.column, static_cast<uint32_t>(length));
}

uint32_t ov_lower_function_add_slot(ov_ir_lowering_state *state, uint32_t function_id,
                                    const char *name, const char *type_name, uint32_t storage,
                                    const ov_ast_node *node) {
    const char *own_name = name != nullptr ? name : "<slot>";
    uint32_t existing = ov_lower_function_find_slot(state, function_id, own_name);
    // Returns the existing slot unchanged: its type, storage and location stay those of the first
    // declaration. Callers that count slots have to notice this themselves, as add_parameters
    // does.
    if (existing != OV_IR_NONE) {
        return existing;
    }
    ov_ir_function *function = &state->module->functions[function_id];
    ov_ir_slot *slot = ov_ir_function_add_slot(
        function, own_name, type_name != nullptr && type_name[0] != '\0' ? type_name : "ANY",
        storage);
    ov_lower_span_from_node(&slot->span, node);
    return lower_index_add(state->slots[function_id], slot->name, slot->id);
}

uint32_t ov_lower_function_find_slot(const ov_ir_lowering_state *state, uint32_t function_id,
                                     const char *name) {
    return ov_lower_index_find(state->slots[function_id], name);
}

void ov_lower_name_environment(ov_ir_function_lowering *context, ov_name_environment *environment) {
    // The environment keeps a pointer to the context, so it must not be used after the context is
    // gone. No member lookup is supplied.
    environment->user = context;
    environment->find_routine = find_routine;
    environment->find_slot = find_slot;
    environment->find_global = find_global;
    environment->find_member = nullptr;
    environment->model = context->state->model;
}

uint32_t ov_lower_add_closure(ov_ir_function_lowering *context, const ov_ast_node *code_block) {
    ov_ir_lowering_state *state = context->state;
    ov_ir_pending_function entry{};
    entry.kind = LOWER_PENDING_CLOSURE;
    entry.declaration = code_block;
    entry.expression =
        code_block->child_count > 0 ? code_block->children[code_block->child_count - 1] : nullptr;
    entry.slots_prepared = false;
    // Captures are collected while the context still stands for the enclosing function, because
    // the slots recorded are that function's and supply the values when the closure is made.
    collect_closure_captures(context, code_block, entry);

    std::string name =
        format_text("$closure%llu", static_cast<unsigned long long>(state->closure_counter++));
    const ov_ir_function *enclosing = ov_lower_function(context);
    // Display names nest: closure 3 in routine `Main` is shown as `Main.$closure3`, and closure 5
    // inside it as `Main.$closure3.$closure5`. The texts are copied and `enclosing` is not used
    // again once the new function is added.
    std::string display = format_text("%s.%s", enclosing->display_name, name.c_str());
    std::string owner = enclosing->owner_class != nullptr ? enclosing->owner_class : "";
    entry.function = module_add_function(state, OV_IR_CLOSURE, name.c_str(), display.c_str(),
                                         owner.c_str(), "ANY", code_block);
    state->pending.push_back(std::move(entry));
    // Returns the position in the queue, not the function id; the id and the captured slots are
    // read from that entry. The slots are left unprepared for run_lowering to fill in once the
    // current body is done.
    return static_cast<uint32_t>(state->pending.size() - 1);
}

void lower_error(ov_ir_lowering_state *state, const char *code, const ov_ast_node *node,
                 const char *format, ...) {
    // Messages quote names from the source: formatted whole, never cut.
    va_list args;
    // Reporting an error does not stop lowering. The caller goes on, and ov_ir_lower_program
    // discards the module at the end if errors were recorded.
    va_start(args, format);
    char *message = ov_text_vformat("IR lowering failed", format, args);
    va_end(args);
    uint64_t length = node != nullptr && node->text != nullptr ? strlen(node->text) : 1;
    ov_diag_add_text(state->diagnostics, OV_DIAG_ERROR, code,
                     node != nullptr ? &node->location : nullptr, length, message);
    free(message);
}

ov_ir_module *ov_ir_lower_program(const ov_ast_node *program, const ov_semantic_model *model,
                                  ov_diag *diagnostics) {
    // Returns null without a diagnostic when the input is not a program tree or there is nowhere
    // to report to. A null model is accepted and counts as having no imports.
    if (program == nullptr || diagnostics == nullptr || program->kind != OV_AST_PROGRAM) {
        return nullptr;
    }
    const char *source = program->location.source_name;
    ov_ir_lowering_state state{};
    state.module = ov_ir_module_new(source != nullptr && source[0] != '\0' ? source : "<source>");
    state.module->import_count = model != nullptr ? ov_semantic_import_count(model) : 0;
    state.model = model;
    state.diagnostics = diagnostics;
    // `run` and `state` live in this frame, so the lowering has to finish before the call below
    // returns; the diagnostics are read straight after it.
    lower_run run{program, &state};
    // Bodies are lowered recursively along the tree; a deep tree gets a stack
    // to match.
    ov_compiler_run_with_depth(ov_compiler_tree_depth(program), run_lowering, &run);
    // The check covers the whole diagnostics object, so errors already in it before this call also
    // lead to null. The module is freed here in that case; on success the caller takes it over.
    if (ov_diag_has_errors(diagnostics)) {
        ov_ir_module_free(state.module);
        return nullptr;
    }
    return state.module;
}
