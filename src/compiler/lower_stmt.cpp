// Lowering of statements: assignments, RETURN, PRINT, and the structured
// statements (IF, DO CASE, FOR, FOR EACH, DO WHILE, TRY, EXIT and LOOP) as
// explicit blocks joined by jump and branch.
//
// Invariants:
// - The loop-target stack is empty when a body starts and when it ends, and
//   the handler depth returns to its value at the start of every TRY.
// - A jump out of a loop from inside a TRY region opened within that loop is
//   a try.leave to the loop's handler depth, so that the FINALLY blocks in
//   between run; a plain jump would skip them.
// - Statements after a terminator in the same list are dead and dropped.
#include "compiler/lower_internal.h"
#include "runtime/platform/platform.h"
#include "vm/opcodes.h"

namespace {

// Callers use this for a body that follows a variable number of other children: FOR has 3 or 4
// children and FOR EACH likewise, with the body at the end in both forms. An empty node gives
// null, and so does a null last child; lower_block takes either as an empty body.
const ov_ast_node *last_child(const ov_ast_node *node) {
    return node != nullptr && node->child_count > 0 ? node->children[node->child_count - 1]
                                                    : nullptr;
}

// Used for messages about targets of an unexpected kind; a null node gets a printable word, so the
// result can go straight to a %s.
const char *kind_name(const ov_ast_node *node) {
    return node != nullptr ? ov_ast_type_name(node->kind) : "<missing>";
}

// The slot a loop writes its variable through: only storage of the function
// can be one (analysis refuses anything else before lowering is reached).
uint32_t loop_variable_slot(ov_ir_function_lowering *context, const char *name) {
    // A null name returns early because a name is never null for a lookup. A name that resolves to
    // a global or to nothing also gives OV_IR_NONE, and the caller turns that into its own OVI4004
    // message with the source position.
    if (name == nullptr) {
        return OV_IR_NONE;
    }
    ov_name_environment environment;
    ov_lower_name_environment(context, &environment);
    ov_name_resolution resolution = ov_name_resolve_value(&environment, name);
    return resolution.target == OV_NAME_SLOT ? static_cast<uint32_t>(resolution.hit.index)
                                             : OV_IR_NONE;
}

// ---------------------------------------------------------------------------
// Assignment

void lower_assign(ov_ir_function_lowering *context, const ov_ast_node *node) {
    // Dispatches on the kind of the target. The right-hand side is lowered before anything in the
    // target, so in a[f()] = g() the code for g() comes first, then a, then f(), and last the
    // INDEX_SET. Moving the value below the switch would change the order of side effects in
    // compiled programs.
    ov_ir_lowering_state *state = context->state;
    if (node->child_count != 2 || node->children[0] == nullptr) {
        lower_error(state, "OVI4007", node, "%s", "malformed assignment statement");
        return;
    }
    const ov_ast_node *target = node->children[0];
    uint32_t value = lower_expression(context, node->children[1]);
    switch (target->kind) {
        case OV_AST_IDENTIFIER: {
            ov_name_environment environment;
            ov_lower_name_environment(context, &environment);
            // A target without text skips the lookup and counts as unresolved, so it reaches the
            // error below and is shown there as <unnamed>.
            ov_name_resolution resolution =
                ov_lower_has_text(target) ? ov_name_resolve_value(&environment, target->text)
                                          : ov_name_resolution{OV_NAME_UNRESOLVED, {-1, nullptr}};
            if (resolution.target == OV_NAME_SLOT) {
                ov_lower_store_slot(context, static_cast<uint32_t>(resolution.hit.index), value,
                                    target);
            } else if (resolution.target == OV_NAME_GLOBAL) {
                // A global is addressed by its name, not by an index: the text of the instruction
                // carries the name as it was written in the source, and the hit index is not used.
                ov_ir_instruction *store = ov_lower_emit(context, OV_IR_STORE_GLOBAL, target);
                if (store != nullptr) {
                    store->a = value;
                    ov_ir_set_text(&store->text, target->text);
                }
            } else {
                // Anything that is neither a slot nor a global ends here, so no store is emitted
                // and the value lowered above stays unused.
                lower_error(state, "OVI4004", target, "assignment target '%s' has no IR binding",
                            ov_lower_has_text(target) ? target->text : "<unnamed>");
            }
            return;
        }
        // The shape is checked before the operands are lowered. An index target with other than
        // two children leaves the switch by the break and gets the OVI4007 message after it, as an
        // unknown kind does.
        case OV_AST_INDEX:
            if (target->child_count == 2) {
                uint32_t object = lower_expression(context, target->children[0]);
                uint32_t index = lower_expression(context, target->children[1]);
                ov_ir_instruction *set = ov_lower_emit(context, OV_IR_INDEX_SET, target);
                if (set != nullptr) {
                    set->a = object;
                    set->b = index;
                    set->c = value;
                }
                return;
            }
            break;
        // The object is the only child and the member name is the text of the node. The operands
        // differ from INDEX_SET: here b holds the value and c stays unset, because the name takes
        // the place of an index.
        case OV_AST_MEMBER:
            if (target->child_count == 1) {
                uint32_t object = lower_expression(context, target->children[0]);
                ov_ir_instruction *set = ov_lower_emit(context, OV_IR_MEMBER_SET, target);
                if (set != nullptr) {
                    set->a = object;
                    set->b = value;
                    ov_ir_set_text(&set->text, target->text != nullptr ? target->text : "");
                }
                return;
            }
            break;
        default:
            break;
    }
    lower_error(state, "OVI4007", target, "unsupported assignment target %s", kind_name(target));
}

// ---------------------------------------------------------------------------
// Simple statements

void lower_return(ov_ir_function_lowering *context, const ov_ast_node *node) {
    // A RETURN without an expression yields null, so the RETURN instruction has a value operand in
    // both forms. The operand is lowered before RETURN is emitted, since nothing may follow the
    // terminator in its block.
    uint32_t value;
    if (node->child_count > 0) {
        value = lower_expression(context, node->children[0]);
    } else {
        ov_ir_instruction *constant = ov_lower_emit(context, OV_IR_CONST_NULL, node);
        value = constant != nullptr ? constant->result : OV_IR_NONE;
    }
    ov_ir_instruction *ret = ov_lower_emit(context, OV_IR_RETURN, node);
    if (ret != nullptr) {
        ret->a = value;
    }
}

// Lowers the values from left to right and emits PRINT after the last one, so their side effects
// occur in source order before anything is printed. The results are collected first because the
// number of operands varies. A PRINT without values becomes an instruction without operands.
void lower_print(ov_ir_function_lowering *context, const ov_ast_node *node) {
    std::vector<uint32_t> values;
    values.reserve(node->child_count);
    for (uint64_t i = 0; i < node->child_count; ++i) {
        values.push_back(lower_expression(context, node->children[i]));
    }
    ov_ir_instruction *print = ov_lower_emit(context, OV_IR_PRINT, node);
    if (print != nullptr) {
        for (uint32_t value : values) {
            ov_ir_instruction_add_operand(print, value);
        }
    }
}

// ---------------------------------------------------------------------------
// IF and DO CASE

struct conditional_words {
    const char *merge;
    const char *body;
    const char *next;
    const char *require;
};

const conditional_words kIfWords = {"if.merge", "if.body", "if.next", "IF condition"};
const conditional_words kCaseWords = {"case.merge", "case.body", "case.next", "CASE condition"};

// Builds a chain of tests that meet in one merge block. For IF a, ELSEIF b, ELSE the current block
// tests a and goes to the first body or the first next block; that next block tests b and goes to
// the second body or the second next block, which then holds the ELSE code. The bodies and the
// ELSE code jump to merge unless they have already ended.
void lower_if_like(ov_ir_function_lowering *context, const ov_ast_node *node, bool is_case) {
    const conditional_words &words = is_case ? kCaseWords : kIfWords;
    uint32_t merge = ov_lower_new_block(context, words.merge);
    for (uint64_t i = 0; i < node->child_count; ++i) {
        const ov_ast_node *branch = node->children[i];
        if (branch == nullptr) {
            continue;
        }
        // The last alternative needs no test: its statements go straight into the current block,
        // which is the next block of the test before it. Returning here means that branches after
        // ELSE or OTHERWISE are not lowered.
        if (ov_ascii_iequal(branch->text, "ELSE") || ov_ascii_iequal(branch->text, "OTHERWISE")) {
            lower_block(context, last_child(branch));
            ov_lower_jump_if_open(context, merge, branch);
            context->current_block = merge;
            return;
        }
        // A conditional branch needs its condition at index 0 and its statements at index 1. The
        // check stands before the new blocks, so a malformed branch leaves no unconnected blocks
        // and the chain goes on from the same current block.
        if (branch->child_count < 2) {
            lower_error(context->state, "OVI4008", branch, "%s", "malformed conditional branch");
            continue;
        }
        uint32_t body = ov_lower_new_block(context, words.body);
        uint32_t next = ov_lower_new_block(context, words.next);
        uint32_t condition = lower_expression(context, branch->children[0]);
        // The branch tests the result of this check and not the raw condition, so the check has to
        // stand between the two. The attached text tells an IF condition from a CASE condition.
        ov_ir_instruction *require = ov_lower_emit(context, OV_IR_REQUIRE_LOGICAL, branch);
        uint32_t checked = OV_IR_NONE;
        if (require != nullptr) {
            require->a = condition;
            ov_ir_set_text(&require->text, words.require);
            checked = require->result;
        }
        ov_ir_instruction *test = ov_lower_emit(context, OV_IR_BRANCH, branch);
        if (test != nullptr) {
            test->a = checked;
            test->b = body;
            test->c = next;
        }
        // The body is filled first and the chain then resumes in next. The order matters because
        // lowering the body may itself change current_block; the jump to merge therefore starts
        // from wherever the body ended, not necessarily from the block named body.
        context->current_block = body;
        lower_block(context, branch->children[1]);
        ov_lower_jump_if_open(context, merge, branch);
        context->current_block = next;
    }
    // Reached when there was no ELSE or OTHERWISE: the last next block holds no statements and
    // leads to merge, so a failed final test does nothing. With no usable branch at all, it is the
    // entry block that jumps.
    ov_lower_jump_if_open(context, merge, node);
    context->current_block = merge;
}

// ---------------------------------------------------------------------------
// Loops

void lower_loop_body(ov_ir_function_lowering *context, const ov_ast_node *body, uint32_t exit,
                     uint32_t resume) {
    // Pushes the targets for EXIT and LOOP together with the handler depth at which the loop
    // stands, and pops them after the body. That recorded depth is what lower_loop_transfer
    // compares with the current one to find out whether a TRY lies between. The pop has to follow
    // lower_block directly, or statements after the loop would see it as their enclosing loop.
    context->loops.push_back({exit, resume, context->handler_depth});
    lower_block(context, body);
    context->loops.pop_back();
}

void lower_for(ov_ir_function_lowering *context, const ov_ast_node *node) {
    if (!ov_lower_has_text(node) || (node->child_count != 3 && node->child_count != 4)) {
        lower_error(context->state, "OVI4010", node, "%s", "malformed FOR statement");
        return;
    }
    // Start, bound and step are lowered before the variable is stored, so they still see its old
    // value: with i at 5, FOR i = 1 TO i + 2 runs to 7 and not to 3.
    uint32_t start = lower_expression(context, node->children[0]);
    uint32_t end = lower_expression(context, node->children[1]);
    uint32_t step;
    if (node->child_count == 4) {
        step = lower_expression(context, node->children[2]);
    } else {
        // Without a STEP the step is the integer constant 1. It goes through the same temporary as
        // an explicit step, so the code below needs no second form.
        ov_ir_instruction *one = ov_lower_emit(context, OV_IR_CONST_INTEGER, node);
        step = OV_IR_NONE;
        if (one != nullptr) {
            one->integer = 1;
            step = one->result;
        }
    }
    uint32_t variable = loop_variable_slot(context, node->text);
    if (variable == OV_IR_NONE) {
        lower_error(context->state, "OVI4004", node, "FOR variable '%s' has no IR slot",
                    node->text);
        return;
    }
    // The bound and the step are evaluated once, before the loop, and kept in
    // temporaries: changing their variables in the body changes nothing.
    uint32_t end_slot = ov_lower_temporary(context, "ANY", node);
    uint32_t step_slot = ov_lower_temporary(context, "ANY", node);
    ov_lower_store_slot(context, variable, start, node);
    ov_lower_store_slot(context, end_slot, end, node);
    ov_lower_store_slot(context, step_slot, step, node);

    // The loop runs condition, body, increment and back to condition, with after as the way out.
    // The test comes before the first pass, so a body may run zero times. Increment is a block of
    // its own because LOOP needs a target that still advances the variable.
    uint32_t condition = ov_lower_new_block(context, "for.condition");
    uint32_t body = ov_lower_new_block(context, "for.body");
    uint32_t increment = ov_lower_new_block(context, "for.increment");
    uint32_t after = ov_lower_new_block(context, "for.after");
    ov_lower_jump_if_open(context, condition, node);

    context->current_block = condition;
    uint32_t current = ov_lower_load_slot(context, variable, node);
    uint32_t bound = ov_lower_load_slot(context, end_slot, node);
    uint32_t stride = ov_lower_load_slot(context, step_slot, node);
    ov_ir_instruction *test = ov_lower_emit(context, OV_IR_FOR_TEST, node);
    uint32_t tested = OV_IR_NONE;
    if (test != nullptr) {
        test->a = current;
        test->b = bound;
        test->c = stride;
        tested = test->result;
    }
    ov_ir_instruction *branch = ov_lower_emit(context, OV_IR_BRANCH, node);
    if (branch != nullptr) {
        branch->a = tested;
        branch->b = body;
        branch->c = after;
    }

    context->current_block = body;
    // EXIT goes to after and LOOP to increment. Were LOOP to go to condition, the variable would
    // keep its value and the same pass could repeat without end.
    lower_loop_body(context, last_child(node), after, increment);
    ov_lower_jump_if_open(context, increment, node);

    context->current_block = increment;
    // The variable is loaded afresh rather than reusing the value from the condition block,
    // because the body may have assigned it. With a step of 3 and a body that sets i to 5, the
    // next test sees 8.
    current = ov_lower_load_slot(context, variable, node);
    stride = ov_lower_load_slot(context, step_slot, node);
    ov_ir_instruction *advance = ov_lower_emit(context, OV_IR_FOR_INCREMENT, node);
    uint32_t advanced = OV_IR_NONE;
    if (advance != nullptr) {
        advance->a = current;
        advance->b = stride;
        advanced = advance->result;
    }
    ov_lower_store_slot(context, variable, advanced, node);
    ov_lower_jump_if_open(context, condition, node);
    context->current_block = after;
}

void lower_for_each(ov_ir_function_lowering *context, const ov_ast_node *node) {
    if (node->child_count != 3 && node->child_count != 4) {
        lower_error(context->state, "OVI4011", node, "%s", "malformed FOR EACH statement");
        return;
    }
    // Four children mean two loop variables, and then the collection sits at index 2; with three
    // children it sits at index 1. The body is last in both forms.
    bool two = node->child_count == 4;
    const ov_ast_node *variables[2] = {node->children[0], two ? node->children[1] : nullptr};
    // The second slot stays OV_IR_NONE in the form with one variable, and the logical flag on both
    // iterator instructions tells the two forms apart.
    uint32_t slots[2] = {OV_IR_NONE, OV_IR_NONE};
    for (int i = 0; i < (two ? 2 : 1); ++i) {
        slots[i] = loop_variable_slot(context, ov_lower_text(variables[i]));
        // An operand of -1 would only be refused later by the verifier, far
        // from the source; say here which variable cannot be written.
        if (slots[i] == OV_IR_NONE) {
            lower_error(context->state, "OVI4004", variables[i] != nullptr ? variables[i] : node,
                        "FOR EACH variable '%s' has no IR slot",
                        ov_lower_has_text(variables[i]) ? variables[i]->text : "<unnamed>");
        }
    }
    uint32_t collection = lower_expression(context, node->children[two ? 2 : 1]);
    ov_ir_function *function = ov_lower_function(context);
    // Each FOR EACH takes a new iterator number from its function, so a nested loop does not
    // disturb the state of the outer one. ITER_INIT and ITER_NEXT have to carry the same number.
    uint32_t iterator = function->iterator_count++;
    ov_ir_instruction *init = ov_lower_emit(context, OV_IR_ITER_INIT, node);
    if (init != nullptr) {
        init->a = iterator;
        init->b = collection;
        init->logical = two ? 1 : 0;
    }
    uint32_t next = ov_lower_new_block(context, "foreach.next");
    uint32_t body = ov_lower_new_block(context, "foreach.body");
    uint32_t after = ov_lower_new_block(context, "foreach.after");
    ov_lower_jump_if_open(context, next, node);

    // ITER_INIT stands before this block and so runs once, while ITER_NEXT runs before each pass.
    // ITER_NEXT names the variable slots itself, which is why no store follows, and its result
    // decides between body and after.
    context->current_block = next;
    ov_ir_instruction *step = ov_lower_emit(context, OV_IR_ITER_NEXT, node);
    uint32_t more = OV_IR_NONE;
    if (step != nullptr) {
        step->a = iterator;
        step->b = slots[0];
        step->c = slots[1];
        step->logical = two ? 1 : 0;
        more = step->result;
    }
    ov_ir_instruction *branch = ov_lower_emit(context, OV_IR_BRANCH, node);
    if (branch != nullptr) {
        branch->a = more;
        branch->b = body;
        branch->c = after;
    }

    context->current_block = body;
    // LOOP resumes at next, which fetches the following element; there is no separate increment
    // block as in FOR.
    lower_loop_body(context, last_child(node), after, next);
    ov_lower_jump_if_open(context, next, node);
    context->current_block = after;
}

void lower_while(ov_ir_function_lowering *context, const ov_ast_node *node) {
    if (node->child_count != 2) {
        lower_error(context->state, "OVI4009", node, "%s", "malformed DO WHILE statement");
        return;
    }
    // The condition has a block of its own because it is evaluated again before each pass; code
    // left in the block before the loop would run only once. The current block therefore has to
    // jump there before the condition is lowered.
    uint32_t condition = ov_lower_new_block(context, "while.condition");
    uint32_t body = ov_lower_new_block(context, "while.body");
    uint32_t after = ov_lower_new_block(context, "while.after");
    ov_lower_jump_if_open(context, condition, node);

    context->current_block = condition;
    uint32_t value = lower_expression(context, node->children[0]);
    ov_ir_instruction *require = ov_lower_emit(context, OV_IR_REQUIRE_LOGICAL, node);
    uint32_t checked = OV_IR_NONE;
    if (require != nullptr) {
        require->a = value;
        ov_ir_set_text(&require->text, "DO WHILE condition");
        checked = require->result;
    }
    ov_ir_instruction *branch = ov_lower_emit(context, OV_IR_BRANCH, node);
    if (branch != nullptr) {
        branch->a = checked;
        branch->b = body;
        branch->c = after;
    }

    context->current_block = body;
    // LOOP returns to the condition, so the test is made again before the next pass; the normal
    // end of the body goes the same way.
    lower_loop_body(context, node->children[1], after, condition);
    ov_lower_jump_if_open(context, condition, node);
    context->current_block = after;
}

// EXIT and BREAK leave the innermost loop, LOOP resumes it.
void lower_loop_transfer(ov_ir_function_lowering *context, const ov_ast_node *node) {
    bool is_exit = node->kind == OV_AST_EXIT;
    if (context->loops.empty()) {
        lower_error(context->state, "OVI4013", node, "%s appears outside a loop",
                    is_exit ? "EXIT/BREAK" : "LOOP");
        return;
    }
    const ov_ir_loop_target &loop = context->loops.back();
    uint32_t target = is_exit ? loop.exit_block : loop.continue_block;
    // The depths differ only when a TRY was opened inside the loop. With the loop at depth 0 and
    // EXIT in a TRY body at depth 1, the leave carries the exit block and depth 0. If the whole
    // loop stands inside the TRY, both depths are 1 and a plain jump is enough, since no region is
    // left.
    if (loop.handler_depth < context->handler_depth) {
        uint64_t depth = loop.handler_depth;
        ov_ir_instruction *leave = ov_lower_emit(context, OV_IR_TRY_LEAVE, node);
        if (leave != nullptr) {
            leave->a = target;
            leave->b = static_cast<uint32_t>(depth);
        }
        return;
    }
    ov_ir_instruction *jump = ov_lower_emit(context, OV_IR_JUMP, node);
    if (jump != nullptr) {
        jump->a = target;
    }
}

// ---------------------------------------------------------------------------
// TRY

void lower_try_leave(ov_ir_function_lowering *context, uint32_t after, uint64_t depth,
                     const ov_ast_node *node) {
    // A body that already ended, for example in RETURN or EXIT, has no normal way out, and a
    // second terminator must not be added. Otherwise the leave goes to after and brings the
    // handler depth back to the one outside the TRY.
    if (ov_lower_block_terminated(context)) {
        return;
    }
    ov_ir_instruction *leave = ov_lower_emit(context, OV_IR_TRY_LEAVE, node);
    if (leave != nullptr) {
        leave->a = after;
        leave->b = static_cast<uint32_t>(depth);
    }
}

void lower_try(ov_ir_function_lowering *context, const ov_ast_node *node) {
    if (node->child_count == 0) {
        lower_error(context->state, "OVI4012", node, "%s", "malformed TRY statement");
        return;
    }
    // Child 0 is the protected body; the parts behind it are recognised by kind, so their order
    // does not matter. If a kind occurred twice, the last one would be used.
    const ov_ast_node *handler = nullptr;
    const ov_ast_node *finally_part = nullptr;
    for (uint64_t i = 1; i < node->child_count; ++i) {
        const ov_ast_node *part = node->children[i];
        if (part != nullptr && part->kind == OV_AST_CATCH) {
            handler = part;
        } else if (part != nullptr && part->kind == OV_AST_FINALLY) {
            finally_part = part;
        }
    }
    // The depth outside this TRY is kept in a local variable, because nested statements change the
    // context while the parts are lowered. The three parts run at depth + 1 and the leaves name
    // depth: for a TRY inside another TRY that is 2 and 1.
    uint64_t depth = context->handler_depth;
    uint32_t body = ov_lower_new_block(context, "try.body");
    uint32_t catch_block =
        handler != nullptr ? ov_lower_new_block(context, "try.catch") : OV_IR_NONE;
    uint32_t finally_block =
        finally_part != nullptr ? ov_lower_new_block(context, "try.finally") : OV_IR_NONE;
    uint32_t after = ov_lower_new_block(context, "try.after");
    // A part that is absent is passed as OV_IR_NONE, so the instruction shows by its operands
    // whether there is a CATCH, a FINALLY or both.
    ov_ir_instruction *enter = ov_lower_emit(context, OV_IR_TRY_ENTER, node);
    if (enter != nullptr) {
        enter->a = catch_block;
        enter->b = finally_block;
        enter->c = after;
    }
    ov_lower_jump_if_open(context, body, node);

    context->current_block = body;
    context->handler_depth = depth + 1;
    lower_block(context, node->children[0]);
    lower_try_leave(context, after, depth, node);

    if (handler != nullptr) {
        context->current_block = catch_block;
        // The handler still counts as inside the region: an EXIT in CATCH that leaves an enclosing
        // loop then becomes a leave and not a plain jump, and the FINALLY of this same TRY is not
        // passed over.
        context->handler_depth = depth + 1;
        // A CATCH without a name binds nothing: the caught value is simply
        // dropped when the handler ends.
        uint32_t slot =
            ov_lower_has_text(handler)
                ? ov_lower_function_find_slot(context->state, context->function, handler->text)
                : OV_IR_NONE;
        if (slot != OV_IR_NONE) {
            ov_ir_instruction *bind = ov_lower_emit(context, OV_IR_CATCH_BIND, handler);
            if (bind != nullptr) {
                bind->a = slot;
            }
        }
        if (handler->child_count > 0) {
            lower_block(context, handler->children[0]);
        }
        lower_try_leave(context, after, depth, handler);
    }

    if (finally_part != nullptr) {
        context->current_block = finally_block;
        context->handler_depth = depth + 1;
        if (finally_part->child_count > 0) {
            lower_block(context, finally_part->children[0]);
        }
        // A FINALLY block can be entered on the way to different places, such as after or the exit
        // block of a loop, so its end names no target. A plain jump to after would lose an EXIT or
        // LOOP that is under way.
        if (!ov_lower_block_terminated(context)) {
            ov_lower_emit(context, OV_IR_FINALLY_END, finally_part);
        }
    }
    // Restored even if parts are missing or ended early, because the statements after the TRY
    // stand outside the region. A depth left too high would turn later plain jumps out of loops
    // into leaves.
    context->handler_depth = depth;
    context->current_block = after;
}

void lower_statement(ov_ir_function_lowering *context, const ov_ast_node *node) {
    switch (node->kind) {
        // Declarations emit no instructions at the place where they stand.
        case OV_AST_PARAMETERS:
        case OV_AST_LOCAL:
        case OV_AST_PRIVATE:
        case OV_AST_PUBLIC:
        case OV_AST_STATIC:
            return;
        case OV_AST_ASSIGN:
            lower_assign(context, node);
            return;
        case OV_AST_RETURN:
            lower_return(context, node);
            return;
        case OV_AST_PRINT:
            lower_print(context, node);
            return;
        case OV_AST_EXPR_STMT:
            // The expression is evaluated for its effects, and the number of its result is
            // dropped.
            if (node->child_count > 0) {
                (void)lower_expression(context, node->children[0]);
            }
            return;
        case OV_AST_IF:
            lower_if_like(context, node, false);
            return;
        case OV_AST_DO_CASE:
            lower_if_like(context, node, true);
            return;
        case OV_AST_FOR:
            lower_for(context, node);
            return;
        case OV_AST_FOR_EACH:
            lower_for_each(context, node);
            return;
        case OV_AST_WHILE:
            lower_while(context, node);
            return;
        case OV_AST_TRY:
            lower_try(context, node);
            return;
        case OV_AST_EXIT:
        case OV_AST_LOOP:
            lower_loop_transfer(context, node);
            return;
        default:
            lower_error(context->state, "OVI4014", node, "AST node %s is not a lowerable statement",
                        ov_ast_type_name(node->kind));
            return;
    }
}

}  // namespace

// Lowers a statement list into the current block, and nested statements come back here through
// lower_statement. Statements may move current_block: after an IF it is the merge block, so the
// next statement continues there. A null block or a null entry counts as empty.
void lower_block(ov_ir_function_lowering *context, const ov_ast_node *block) {
    if (block == nullptr) {
        return;
    }
    for (uint64_t i = 0; i < block->child_count; ++i) {
        // What follows RETURN, EXIT or LOOP in the same list can never run.
        if (ov_lower_block_terminated(context)) {
            return;
        }
        if (block->children[i] != nullptr) {
            lower_statement(context, block->children[i]);
        }
    }
}
