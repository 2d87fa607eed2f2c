// Lowering of expressions: literals, names, operators with AND and OR as
// short-circuit control flow, calls, collections, members, objects and
// closures.
//
// Evaluation order is part of the language: operands left to right, and the
// arguments of every call before its callee (obj.M(x) evaluates x, then obj).
// Names resolve through the resolver that analysis uses, in the order the
// compiled code looks them up: module routine, import, slot, global, built-in
// for calls; slot, global for values.
#include <string.h>

#include <charconv>
#include <cmath>
#include <string>
#include <vector>

#include "compiler/lower_internal.h"
#include "runtime/platform/platform.h"
#include "vm/opcodes.h"
#include "vm/types.h"

namespace {

// A missing child comes back as null instead of being read out of bounds. Passed on to
// lower_expression, null becomes an OVI4006 diagnostic, so the operator code needs no child count
// checks of its own.
const ov_ast_node *child_at(const ov_ast_node *node, uint64_t index) {
    return node != nullptr && index < node->child_count ? node->children[index] : nullptr;
}

// Must be called before the next append, while the pointer is still valid. A refused instruction
// turns into OV_IR_NONE, which callers pass on as they would a register.
uint32_t result_of(const ov_ir_instruction *instruction) {
    return instruction != nullptr ? instruction->result : OV_IR_NONE;
}

// Appends after whatever operands the instruction already has, in vector order, which is the left
// to right order of the source. A null instruction was refused and reported by ov_lower_emit, so
// there is nothing to fill.
void add_operands(ov_ir_instruction *instruction, const std::vector<uint32_t> &values) {
    if (instruction == nullptr) {
        return;
    }
    for (uint32_t value : values) {
        ov_ir_instruction_add_operand(instruction, value);
    }
}

// Children of `node` from `start` on, left to right.
std::vector<uint32_t> lower_call_arguments(ov_ir_function_lowering *context,
                                           const ov_ast_node *node, uint64_t start) {
    std::vector<uint32_t> values;
    // A child that fails still takes its place as OV_IR_NONE, so the later ones are lowered too
    // and report their own errors in the same run.
    for (uint64_t i = start; i < node->child_count; ++i) {
        values.push_back(lower_expression(context, node->children[i]));
    }
    return values;
}

// ---------------------------------------------------------------------------
// Literals

bool is_quoted(const char *text, size_t length) {
    // The length test keeps a single quote character from serving as both the opening and the
    // closing quote. Both ends must be the same character, so 'a" is not quoted.
    return length >= 2 && (text[0] == '\'' || text[0] == '"') && text[length - 1] == text[0];
}

// The bytes between the quotes with escapes decoded; false for the escape of
// 0 (no NUL may enter a STRING through source) and for a lone final backslash.
bool decode_string(const char *text, size_t length, std::string &out) {
    out.clear();
    // The bounds leave out both quotes: for 'ab', of length 4, i takes the values 1 and 2.
    for (size_t i = 1; i + 1 < length; ++i) {
        char c = text[i];
        if (c != '\\') {
            out.push_back(c);
            continue;
        }
        // The next character would be the closing quote, so the backslash has nothing to escape.
        // In '\' the length is 3 and the backslash is at 1, so 1 + 2 >= 3 and decoding fails.
        if (i + 2 >= length) {
            return false;
        }
        // Moves i past the escaped character, so that an escaped backslash or quote is not looked
        // at again as the start of something new.
        char escaped = text[++i];
        switch (escaped) {
            case 'b':
                out.push_back('\b');
                break;
            case 'f':
                out.push_back('\f');
                break;
            case 'n':
                out.push_back('\n');
                break;
            case 'r':
                out.push_back('\r');
                break;
            case 't':
                out.push_back('\t');
                break;
            case '0':
                return false;
            default:
                // Any other escaped character stands for itself. This is what decodes \\, \' and
                // \", and it also turns \q into q.
                out.push_back(escaped);
                break;
        }
    }
    return true;
}

// The kind of a literal is worked out from its text alone, and the order of the tests matters: .T.
// and .NULL. contain a dot and TRUE contains an E, so the words must be recognised before the
// NUMBER test looks for those characters. Whatever no test claims is read as an INTEGER.
uint32_t lower_literal(ov_ir_function_lowering *context, const ov_ast_node *node) {
    ov_ir_lowering_state *state = context->state;
    // A missing text is handled as an empty one, which passes every test down to the INTEGER
    // branch and is reported there as OVI4003.
    const char *text = node->text != nullptr ? node->text : "";
    size_t length = strlen(text);
    if (is_quoted(text, length)) {
        std::string decoded;
        if (!decode_string(text, length, decoded)) {
            lower_error(state, "OVI4003", node, "%s",
                        "cannot decode string literal while lowering IR");
            return OV_IR_NONE;
        }
        ov_ir_instruction *constant = ov_lower_emit(context, OV_IR_CONST_STRING, node);
        if (constant != nullptr) {
            ov_ir_set_text(&constant->text, decoded.c_str());
        }
        return result_of(constant);
    }
    if (ov_ascii_iequal(text, ".T.") || ov_ascii_iequal(text, "TRUE") ||
        ov_ascii_iequal(text, ".F.") || ov_ascii_iequal(text, "FALSE")) {
        ov_ir_instruction *constant = ov_lower_emit(context, OV_IR_CONST_LOGICAL, node);
        if (constant != nullptr) {
            // Only the two true spellings are compared again; the outer condition leaves just the
            // false ones otherwise.
            constant->logical = ov_ascii_iequal(text, ".T.") || ov_ascii_iequal(text, "TRUE");
        }
        return result_of(constant);
    }
    if (ov_ascii_iequal(text, "NULL") || ov_ascii_iequal(text, "NIL") ||
        ov_ascii_iequal(text, ".NULL.") || ov_ascii_iequal(text, ".NIL.")) {
        return result_of(ov_lower_emit(context, OV_IR_CONST_NULL, node));
    }
    // Comes before the NUMBER test because 1.5m also contains a dot. The digits stay text and
    // never pass through a double: 12.50m is stored as "12.50", with the final zero kept and the
    // suffix cut off.
    if (length >= 2 && (text[length - 1] == 'm' || text[length - 1] == 'M')) {
        ov_ir_instruction *constant = ov_lower_emit(context, OV_IR_CONST_DECIMAL, node);
        if (constant != nullptr) {
            constant->text = ov_xstrndup(text, length - 1);
        }
        return result_of(constant);
    }
    // from_chars reads the same digits whatever the process locale says a
    // decimal point is.
    const char *end = text + length;
    // A dot or an exponent makes the literal a NUMBER, so 1e3 is one although its value is whole.
    if (strpbrk(text, ".eE") != nullptr) {
        double value = 0;
        std::from_chars_result parsed = std::from_chars(text, end, value);
        // The whole text must be used up and the value must fit: 1.5x stops at the x, and 1e999 is
        // out of range for a double. Both are reported instead of being cut short or becoming
        // infinity.
        if (length == 0 || parsed.ec != std::errc() || parsed.ptr != end || !std::isfinite(value)) {
            lower_error(state, "OVI4003", node, "invalid NUMBER literal '%s'", text);
            return OV_IR_NONE;
        }
        ov_ir_instruction *constant = ov_lower_emit(context, OV_IR_CONST_NUMBER, node);
        if (constant != nullptr) {
            constant->number = value;
        }
        return result_of(constant);
    }
    int64_t value = 0;
    // The value must fit a signed 64-bit integer: 9223372036854775807 is accepted, while
    // 9223372036854775808 sets an error code and is reported as OVI4003. There is no fallback to
    // NUMBER.
    std::from_chars_result parsed = std::from_chars(text, end, value, 10);
    if (length == 0 || parsed.ec != std::errc() || parsed.ptr != end) {
        lower_error(state, "OVI4003", node, "invalid INTEGER literal '%s'", text);
        return OV_IR_NONE;
    }
    ov_ir_instruction *constant = ov_lower_emit(context, OV_IR_CONST_INTEGER, node);
    if (constant != nullptr) {
        constant->integer = value;
    }
    return result_of(constant);
}

// ---------------------------------------------------------------------------
// Operators

bool is_and(const char *op) {
    // The operator can arrive as a bare word or in its dotted form; both get the same lowering.
    return ov_ascii_iequal(op, "AND") || ov_ascii_iequal(op, ".AND.");
}

bool is_or(const char *op) {
    return ov_ascii_iequal(op, "OR") || ov_ascii_iequal(op, ".OR.");
}

// Emits the check of one operand and returns the register that the check defines. Callers go on
// with that register, not with the unchecked one. The text in `what`, such as "AND left operand",
// tells which operand the check is about.
uint32_t require_logical(ov_ir_function_lowering *context, uint32_t value, const char *what,
                         const ov_ast_node *node) {
    ov_ir_instruction *require = ov_lower_emit(context, OV_IR_REQUIRE_LOGICAL, node);
    if (require == nullptr) {
        return OV_IR_NONE;
    }
    require->a = value;
    ov_ir_set_text(&require->text, what);
    return require->result;
}

// The right operand runs only when the left one does not decide: the value
// meets in a LOGICAL temporary, since a register has one definition.
uint32_t lower_short_circuit(ov_ir_function_lowering *context, const ov_ast_node *node,
                             bool is_and_operator) {
    const ov_ast_node *left = child_at(node, 0);
    const ov_ast_node *right = child_at(node, 1);
    const char *word = is_and_operator ? "AND" : "OR";
    std::string left_text = std::string(word) + " left operand";
    std::string right_text = std::string(word) + " right operand";

    // The left operand and its check go into the block that is current on entry, so they run on
    // both paths.
    uint32_t left_value = lower_expression(context, left);
    uint32_t checked =
        require_logical(context, left_value, left_text.c_str(), left != nullptr ? left : node);
    // Made before the paths split, because both of them store into this slot and the merge block
    // reads it.
    uint32_t temporary = ov_lower_temporary(context, "LOGICAL", node);
    uint32_t rhs = ov_lower_new_block(context, is_and_operator ? "and.rhs" : "or.rhs");
    uint32_t shortcut = ov_lower_new_block(context, is_and_operator ? "and.short" : "or.short");
    uint32_t merge = ov_lower_new_block(context, is_and_operator ? "and.merge" : "or.merge");
    // The branch takes b when the condition is true and c when it is false. For AND, true leads to
    // the right operand and false to the shortcut; for OR the two are swapped.
    ov_ir_instruction *branch = ov_lower_emit(context, OV_IR_BRANCH, node);
    if (branch != nullptr) {
        branch->a = checked;
        branch->b = is_and_operator ? rhs : shortcut;
        branch->c = is_and_operator ? shortcut : rhs;
    }

    // The shortcut block stores the value that the left operand has already settled: false for
    // AND, true for OR. Emission follows current_block, so it must be set before anything meant
    // for this block is emitted.
    context->current_block = shortcut;
    ov_ir_instruction *decided = ov_lower_emit(context, OV_IR_CONST_LOGICAL, node);
    if (decided != nullptr) {
        decided->logical = is_and_operator ? 0 : 1;
    }
    ov_lower_store_slot(context, temporary, result_of(decided), node);
    ov_lower_jump_if_open(context, merge, node);

    // Only this block holds the code of the right operand, so its calls and other effects do not
    // happen when the shortcut is taken.
    context->current_block = rhs;
    uint32_t right_value = lower_expression(context, right);
    uint32_t right_checked =
        require_logical(context, right_value, right_text.c_str(), right != nullptr ? right : node);
    // Goes into whatever block is current now, which need not be the one set above. In a AND (b OR
    // c) the right operand ends in its own "or.merge" block, and the store and the jump belong
    // there.
    ov_lower_store_slot(context, temporary, right_checked, node);
    ov_lower_jump_if_open(context, merge, node);

    // Leaves the merge block current, so the code after the expression continues where both paths
    // meet. The load defines a fresh register for the result.
    context->current_block = merge;
    return ov_lower_load_slot(context, temporary, node);
}

uint32_t lower_binary(ov_ir_function_lowering *context, const ov_ast_node *node) {
    // AND and OR are split off before any operand is lowered, because the code below evaluates
    // both sides in every case.
    if (is_and(node->text)) {
        return lower_short_circuit(context, node, true);
    }
    if (is_or(node->text)) {
        return lower_short_circuit(context, node, false);
    }
    // Two separate statements fix the order of evaluation; as arguments of one C++ call, the two
    // could be lowered in either order.
    uint32_t left = lower_expression(context, child_at(node, 0));
    uint32_t right = lower_expression(context, child_at(node, 1));
    // Emitted only after both operands: their registers must be defined earlier, and lowering them
    // appends instructions, which would make a pointer taken before them stale.
    ov_ir_instruction *binary = ov_lower_emit(context, OV_IR_BINARY, node);
    if (binary != nullptr) {
        binary->a = left;
        binary->b = right;
        // The operator travels as its source text; one opcode serves all binary operators except
        // AND and OR.
        ov_ir_set_text(&binary->text, node->text);
    }
    return result_of(binary);
}

// ---------------------------------------------------------------------------
// Names and calls

uint32_t lower_identifier(ov_ir_function_lowering *context, const ov_ast_node *node) {
    // Starts out unresolved, so a node without a name falls through to the same OVI4004 error as a
    // name that nobody knows.
    ov_name_resolution resolution{OV_NAME_UNRESOLVED, {-1, nullptr}};
    if (ov_lower_has_text(node)) {
        ov_name_environment environment;
        ov_lower_name_environment(context, &environment);
        resolution = ov_name_resolve_value(&environment, node->text);
    }
    if (resolution.target == OV_NAME_SLOT) {
        // Each use of a slot emits a load of its own, so it sees the value the slot holds at that
        // point of the evaluation.
        return ov_lower_load_slot(context, static_cast<uint32_t>(resolution.hit.index), node);
    }
    if (resolution.target == OV_NAME_GLOBAL) {
        ov_ir_instruction *load = ov_lower_emit(context, OV_IR_LOAD_GLOBAL, node);
        if (load != nullptr) {
            // A global is referred to by name, in the spelling of this use, and not by the index
            // that the resolver found.
            ov_ir_set_text(&load->text, node->text);
        }
        return result_of(load);
    }
    lower_error(context->state, "OVI4004", node, "identifier '%s' has no IR slot or global binding",
                ov_lower_has_text(node) ? node->text : "<unnamed>");
    return OV_IR_NONE;
}

// Takes a callee that is already in a register. Callers lower the arguments first and the callee
// second, which gives the language's order; this function only adds the call itself.
uint32_t emit_dynamic_call(ov_ir_function_lowering *context, uint32_t callee,
                           const std::vector<uint32_t> &arguments, const ov_ast_node *node) {
    ov_ir_instruction *call = ov_lower_emit(context, OV_IR_CALL_DYNAMIC, node);
    if (call != nullptr) {
        call->a = callee;
        add_operands(call, arguments);
    }
    return result_of(call);
}

uint32_t lower_named_call(ov_ir_function_lowering *context, const ov_ast_node *node) {
    ov_ir_lowering_state *state = context->state;
    // Lowered before the name is looked at, so that in the slot and global cases the callee is
    // loaded after the arguments have run. It also means that errors in the arguments are reported
    // even if the target cannot be resolved.
    std::vector<uint32_t> arguments = lower_call_arguments(context, node, 0);
    ov_name_environment environment;
    // Filled only after the arguments, because lowering them can add temporaries to this function
    // and closure functions to the module.
    ov_lower_name_environment(context, &environment);
    ov_name_resolution resolution = ov_name_resolve_call(&environment, node->text);
    switch (resolution.target) {
        case OV_NAME_ROUTINE: {
            uint32_t id = static_cast<uint32_t>(resolution.hit.index);
            // Whether the routine is asynchronous is read from the target's IR function, not from
            // the call. It decides the opcode; the function id and the operands are the same for
            // both.
            bool async = (state->module->functions[id].flags & OV_IR_FUNCTION_ASYNC) != 0;
            ov_ir_instruction *call =
                ov_lower_emit(context, async ? OV_IR_CALL_ASYNC_DIRECT : OV_IR_CALL_DIRECT, node);
            if (call != nullptr) {
                call->a = id;
                add_operands(call, arguments);
            }
            return result_of(call);
        }
        case OV_NAME_IMPORT: {
            size_t index = static_cast<size_t>(resolution.hit.index);
            ov_semantic_import import{};
            // Falls back to kind 0 when the model has no import at this index, so the kind name
            // below always gets a defined value.
            int32_t kind = ov_semantic_import_at(state->model, index, &import) ? import.kind : 0;
            ov_ir_instruction *call = ov_lower_emit(context, OV_IR_CALL_IMPORT, node);
            if (call != nullptr) {
                // An index too large for 32 bits becomes UINT32_MAX; a plain cast would wrap it
                // round to the index of some other import.
                call->a = index > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(index);
                ov_ir_set_text(&call->text, node->text);
                ov_ir_set_text(&call->text2,
                               ov_module_symbol_kind_name(static_cast<uint32_t>(kind)));
                add_operands(call, arguments);
            }
            return result_of(call);
        }
        case OV_NAME_SLOT: {
            // The slot holds a value to be called, so it is read into a register and goes through
            // the dynamic call, as a computed callee does.
            uint32_t callee =
                ov_lower_load_slot(context, static_cast<uint32_t>(resolution.hit.index), node);
            return emit_dynamic_call(context, callee, arguments, node);
        }
        case OV_NAME_GLOBAL: {
            ov_ir_instruction *load = ov_lower_emit(context, OV_IR_LOAD_GLOBAL, node);
            if (load != nullptr) {
                ov_ir_set_text(&load->text, node->text);
            }
            // The register is taken from the load before the call is emitted, since that append
            // can move the load instruction.
            return emit_dynamic_call(context, result_of(load), arguments, node);
        }
        case OV_NAME_BUILTIN: {
            ov_ir_instruction *call = ov_lower_emit(context, OV_IR_CALL_BUILTIN, node);
            if (call != nullptr) {
                // A built-in has no id in the module, so the name is all that identifies it in the
                // instruction.
                ov_ir_set_text(&call->text, node->text);
                add_operands(call, arguments);
            }
            return result_of(call);
        }
        default:
            lower_error(state, "OVI4005", node, "cannot resolve call target '%s'", node->text);
            return OV_IR_NONE;
    }
}

uint32_t lower_call(ov_ir_function_lowering *context, const ov_ast_node *node) {
    // The two forms of a call place their children differently. With a name in the text, all
    // children are arguments; without one, child 0 is the callee and the arguments start at 1.
    if (ov_lower_has_text(node)) {
        return lower_named_call(context, node);
    }
    if (node->child_count == 0) {
        lower_error(context->state, "OVI4005", node, "%s", "call expression has no target");
        return OV_IR_NONE;
    }
    std::vector<uint32_t> arguments = lower_call_arguments(context, node, 1);
    const ov_ast_node *callee = node->children[0];
    // Calling a member becomes one CALL_METHOD with the object in a and the member name in the
    // text, without a separate MEMBER_GET. A callee wrapped in a Grouping node is not of this kind
    // and takes the dynamic path below.
    if (callee != nullptr && callee->kind == OV_AST_MEMBER && callee->child_count == 1) {
        // Lowered after the arguments, as the language orders it: obj.M(x) evaluates x first.
        uint32_t object = lower_expression(context, callee->children[0]);
        ov_ir_instruction *call = ov_lower_emit(context, OV_IR_CALL_METHOD, node);
        if (call != nullptr) {
            call->a = object;
            ov_ir_set_text(&call->text, callee->text);
            add_operands(call, arguments);
        }
        return result_of(call);
    }
    uint32_t value = lower_expression(context, callee);
    return emit_dynamic_call(context, value, arguments, node);
}

// ---------------------------------------------------------------------------
// Collections, members, objects and closures

uint32_t lower_map(ov_ir_function_lowering *context, const ov_ast_node *node) {
    std::vector<uint32_t> values;
    for (uint64_t i = 0; i < node->child_count; ++i) {
        const ov_ast_node *entry = node->children[i];
        if (entry == nullptr || entry->kind != OV_AST_MAP_ENTRY) {
            // Lowered for its diagnostic: only entries make pairs.
            (void)lower_expression(context, entry);
            continue;
        }
        // Keys and values go into one flat list, so two entries make four operands: key, value,
        // key, value. An entry that lacks one side still fills that place, with an OVI4006 error
        // and OV_IR_NONE, which keeps the pairs aligned.
        values.push_back(lower_expression(context, child_at(entry, 0)));
        values.push_back(lower_expression(context, child_at(entry, 1)));
    }
    ov_ir_instruction *map = ov_lower_emit(context, OV_IR_MAKE_MAP, node);
    add_operands(map, values);
    return result_of(map);
}

uint32_t lower_new(ov_ir_function_lowering *context, const ov_ast_node *node) {
    ov_ir_lowering_state *state = context->state;
    std::vector<uint32_t> arguments = lower_call_arguments(context, node, 0);
    uint32_t opcode = OV_IR_NEW_OBJECT;
    // Classes of this module are looked up first, so one of them hides an imported class of the
    // same name.
    uint32_t target = ov_lower_index_find(state->classes, node->text);
    if (target == OV_IR_NONE) {
        ov_semantic_import import{};
        size_t index = 0;
        // An import counts only if it is a class; a routine imported under this name leaves opcode
        // and target as they were. The meaning of the target depends on the opcode: a class id for
        // NEW_OBJECT, an index into the import list for NEW_IMPORT_OBJECT.
        if (node->text != nullptr &&
            ov_semantic_find_import(state->model, node->text, &import, &index) &&
            import.kind == OV_MODULE_SYMBOL_CLASS) {
            opcode = OV_IR_NEW_IMPORT_OBJECT;
            target = index > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(index);
        }
    }
    ov_ir_instruction *create = ov_lower_emit(context, opcode, node);
    if (create != nullptr) {
        create->a = target;
        // The name is stored along with the target; when neither lookup found a class, the target
        // is OV_IR_NONE and only the name is left to identify it.
        ov_ir_set_text(&create->text, node->text);
        add_operands(create, arguments);
    }
    return result_of(create);
}

uint32_t lower_code_block(ov_ir_function_lowering *context, const ov_ast_node *node) {
    ov_ir_lowering_state *state = context->state;
    // Creates the closure's function and queues it. The body is not lowered here but when the
    // pending queue reaches the entry, so the current function's blocks are not disturbed.
    uint32_t entry = ov_lower_add_closure(context, node);
    // Copied out: emitting may not move the queue, but the entry is read after
    // the instruction is made.
    uint32_t function = state->pending[entry].function;
    std::vector<uint32_t> captured = state->pending[entry].captured_slots;
    ov_ir_instruction *closure = ov_lower_emit(context, OV_IR_MAKE_CLOSURE, node);
    if (closure != nullptr) {
        closure->a = function;
        // These operands are slot indexes of the enclosing function, not registers as in the other
        // instructions that take operands.
        add_operands(closure, captured);
    }
    return result_of(closure);
}

}  // namespace

uint32_t lower_expression(ov_ir_function_lowering *context, const ov_ast_node *node) {
    // Code behind a terminator is dropped without a word: no instruction, no diagnostic, and the
    // children are not visited. Without this test the first emit would report OVI4002 for it.
    if (ov_lower_block_terminated(context)) {
        return OV_IR_NONE;
    }
    // Parentheses leave no trace in the IR. The loop removes any number of them, so ((x)) lowers
    // exactly as x does, with x's own source span.
    while (node != nullptr && node->kind == OV_AST_GROUPING) {
        // An empty pair of parentheses has the value NULL; it is not an error.
        if (node->child_count == 0 || node->children[0] == nullptr) {
            return result_of(ov_lower_emit(context, OV_IR_CONST_NULL, node));
        }
        node = node->children[0];
    }
    // Reached for a child that the tree lacks. There is no node to take a position from, so the
    // diagnostic is made without one.
    if (node == nullptr) {
        lower_error(context->state, "OVI4006", nullptr, "AST node %s is not a lowerable expression",
                    "<missing>");
        return OV_IR_NONE;
    }
    switch (node->kind) {
        case OV_AST_BINARY:
            return lower_binary(context, node);
        case OV_AST_UNARY: {
            uint32_t operand = lower_expression(context, child_at(node, 0));
            ov_ir_instruction *unary = ov_lower_emit(context, OV_IR_UNARY, node);
            if (unary != nullptr) {
                unary->a = operand;
                ov_ir_set_text(&unary->text, node->text);
            }
            return result_of(unary);
        }
        case OV_AST_AWAIT: {
            // Checked before the operand is lowered, so a malformed AWAIT adds only this one
            // error.
            if (node->child_count != 1) {
                lower_error(context->state, "OVI4018", node, "%s", "malformed AWAIT expression");
                return OV_IR_NONE;
            }
            uint32_t task = lower_expression(context, node->children[0]);
            ov_ir_instruction *await = ov_lower_emit(context, OV_IR_AWAIT, node);
            if (await != nullptr) {
                await->a = task;
            }
            return result_of(await);
        }
        case OV_AST_LITERAL:
            return lower_literal(context, node);
        case OV_AST_IDENTIFIER:
            return lower_identifier(context, node);
        case OV_AST_CALL:
            return lower_call(context, node);
        case OV_AST_ARRAY: {
            // Elements follow the same rule as call arguments: left to right from child 0. An
            // empty array literal gives an instruction without operands.
            std::vector<uint32_t> elements = lower_call_arguments(context, node, 0);
            ov_ir_instruction *array = ov_lower_emit(context, OV_IR_MAKE_ARRAY, node);
            add_operands(array, elements);
            return result_of(array);
        }
        case OV_AST_MAP:
            return lower_map(context, node);
        case OV_AST_INDEX: {
            // The indexed object is evaluated before the index, unlike a call, where the callee
            // comes last.
            uint32_t object = lower_expression(context, child_at(node, 0));
            uint32_t index = lower_expression(context, child_at(node, 1));
            ov_ir_instruction *get = ov_lower_emit(context, OV_IR_INDEX_GET, node);
            if (get != nullptr) {
                get->a = object;
                get->b = index;
            }
            return result_of(get);
        }
        case OV_AST_MEMBER: {
            // Covers members that are read as values. A member called directly is caught in
            // lower_call and does not get here; only its object does.
            uint32_t object = lower_expression(context, child_at(node, 0));
            ov_ir_instruction *get = ov_lower_emit(context, OV_IR_MEMBER_GET, node);
            if (get != nullptr) {
                get->a = object;
                ov_ir_set_text(&get->text, node->text);
            }
            return result_of(get);
        }
        case OV_AST_NEW:
            return lower_new(context, node);
        case OV_AST_CODE_BLOCK:
            return lower_code_block(context, node);
        default:
            // Statement nodes and other kinds without a value end here. The error names the node
            // kind, and OV_IR_NONE lets the surrounding expression carry on and report more.
            lower_error(context->state, "OVI4006", node,
                        "AST node %s is not a lowerable expression", ov_ast_type_name(node->kind));
            return OV_IR_NONE;
    }
}
