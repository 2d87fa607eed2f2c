// Semantic analysis of statements and control flow.
//
// Each statement list yields a flow result: whether control can reach its end
// and whether every path ends in RETURN. The first statement that cannot
// complete ends the list's normal completion; later statements are still
// analysed, each warned as unreachable.
#include <stdio.h>
#include <string.h>

#include <vector>

#include "compiler/semantic_internal.h"
#include "runtime/platform/platform.h"
#include "vm/types.h"

namespace {

// These two helpers are defined in the second unnamed namespace block, after ov_sem_analyze_block.
// Both blocks are the same namespace within this translation unit, so these declarations bind to
// those definitions.
sem_value sem_validate_condition(sem_context *context, const ov_ast_node *node, const char *word);
bool sem_while_body_has_exit(const ov_ast_node *node);

// A catch scope's name is formatted into a buffer of this size.
constexpr size_t kCatchScopeName = 512;

// Initialised by position: completes first, then always_returns. Reordering the fields of sem_flow
// would silently change its meaning, while flow_of assigns them by name.
constexpr sem_flow kCompletes = {true, false};

// The two flags are separate because leaving a list is not the same as returning. RETURN gives
// false and true, while EXIT, LOOP and an endless DO WHILE give false and false.
sem_flow flow_of(bool completes, bool always_returns) {
    sem_flow flow;
    flow.completes = completes;
    flow.always_returns = always_returns;
    return flow;
}

// Yields null for a null node, an index past the end or an empty slot, so lookups on optional
// children need a single null test.
const ov_ast_node *child_at(const ov_ast_node *node, uint64_t index) {
    return node != nullptr && index < node->child_count ? node->children[index] : nullptr;
}

// The last slot itself may hold null, so callers must accept null even when the node has children.
const ov_ast_node *last_child(const ov_ast_node *node) {
    return node != nullptr && node->child_count > 0 ? node->children[node->child_count - 1]
                                                    : nullptr;
}

// ---------------------------------------------------------------------------
// Loop variables

// How a FOR or FOR EACH variable resolves. A loop writes its variable through
// the routine's storage, so a PUBLIC declared outside the routine (which has
// no storage there) cannot be one; a PUBLIC declared in the routine can.
enum loop_variable_state { LOOP_VARIABLE_OK, LOOP_VARIABLE_REPORTED, LOOP_VARIABLE_UNDECLARED };

// Sets the output symbol just for LOOP_VARIABLE_OK; it is null in the other states. REPORTED means
// the error has already been issued here, and UNDECLARED means the caller must issue it, because
// FOR and FOR EACH word it differently.
loop_variable_state check_loop_variable(sem_context *context, const ov_ast_node *at,
                                        const char *name, const char *statement,
                                        sem_symbol **symbol_out) {
    ov_name_environment environment;
    ov_sem_name_environment(context, &environment);
    ov_name_resolution resolution = ov_name_resolve_value(&environment, name);
    *symbol_out = nullptr;
    switch (resolution.target) {
        case OV_NAME_SLOT:
            *symbol_out = static_cast<sem_symbol *>(const_cast<void *>(resolution.hit.entity));
            return LOOP_VARIABLE_OK;
        case OV_NAME_GLOBAL: {
            sem_symbol *symbol =
                static_cast<sem_symbol *>(const_cast<void *>(resolution.hit.entity));
            // Both conditions are needed: an imported symbol is refused even when the routine has
            // a PUBLIC declaration of that name, and a global that is not imported is refused
            // unless the routine declares it.
            if (symbol->origin != SEM_ORIGIN_IMPORT &&
                ov_sem_routine_declares_public(context->routine, name)) {
                *symbol_out = symbol;
                return LOOP_VARIABLE_OK;
            }
            ov_sem_error(
                context, "OV2035", at,
                "%s variable '%s' is a PUBLIC declared outside the routine; declare a LOCAL "
                "loop variable",
                statement, symbol->name);
            return LOOP_VARIABLE_REPORTED;
        }
        // A class member found by its bare name gets its own diagnostic, and REPORTED then stops
        // the caller from also calling it undeclared.
        case OV_NAME_MEMBER:
            ov_sem_report_bare_member(context, at, name,
                                      static_cast<const sem_symbol *>(resolution.hit.entity));
            return LOOP_VARIABLE_REPORTED;
        default:
            return LOOP_VARIABLE_UNDECLARED;
    }
}

// ---------------------------------------------------------------------------
// Statements

void analyze_assignment(sem_context *context, const ov_ast_node *node) {
    const ov_ast_node *target = child_at(node, 0);
    const ov_ast_node *value_node = child_at(node, 1);
    // The right side is analysed before the target is examined, so its own diagnostics appear even
    // when the target turns out to be missing or not assignable.
    sem_value value = ov_sem_analyze_expression(context, value_node);
    if (target == nullptr) {
        return;
    }
    // An element or member target is analysed as an ordinary expression, and the value's type is
    // not compared with it here. The type check further down applies to plain variables.
    if (target->kind == OV_AST_INDEX || target->kind == OV_AST_MEMBER) {
        ov_sem_analyze_expression(context, target);
        return;
    }
    if (target->kind != OV_AST_IDENTIFIER) {
        ov_sem_error(context, "OV2020", target, "%s", "expression is not an assignable target");
        return;
    }
    const char *name = ov_sem_text(target);
    ov_name_environment environment;
    ov_sem_name_environment(context, &environment);
    ov_name_resolution resolution = ov_name_resolve_value(&environment, name);
    // Slots and globals both carry a sem_symbol as their entity, which is what makes the shared
    // cast below valid. Other targets must not reach it.
    if (resolution.target == OV_NAME_SLOT || resolution.target == OV_NAME_GLOBAL) {
        sem_symbol *symbol = static_cast<sem_symbol *>(const_cast<void *>(resolution.hit.entity));
        if (!ov_type_is_assignable(symbol->type, value.type)) {
            ov_sem_error(context, "OV2007", target, "cannot assign %s to %s variable '%s'",
                         ov_type_name(value.type), ov_type_name(symbol->type), symbol->name);
        }
        // Set even after a type mismatch, because the statement still counts as a write. The used
        // flag is not touched here, so writing a variable does not by itself mark it as used.
        symbol->assigned = 1;
        return;
    }
    if (resolution.target == OV_NAME_MEMBER) {
        ov_sem_report_bare_member(context, target, name,
                                  static_cast<const sem_symbol *>(resolution.hit.entity));
        return;
    }
    // The name resolved to no slot, global or member. Assignment does not declare a variable, so
    // this is an error; the suggestion may be null, in which case the shorter message is used.
    const char *suggestion = ov_sem_best_scope_suggestion(context->model, context->scope, name);
    if (suggestion != nullptr) {
        ov_sem_error(context, "OV2003", target,
                     "assignment to undefined variable '%s'; did you mean '%s'?", name, suggestion);
    } else {
        ov_sem_error(context, "OV2003", target, "assignment to undefined variable '%s'", name);
    }
}

// Splits on the routine's function flag. When it is set, a value is required and is checked
// against the declared type. Otherwise a bare RETURN is accepted, and a value is accepted from a
// method but not from a PROCEDURE. The context must hold a current routine, as it is read without
// a test.
void analyze_return(sem_context *context, const ov_ast_node *node) {
    const sem_routine *routine = context->routine;
    const ov_ast_node *value_node = child_at(node, 0);
    const char *routine_name = ov_sem_text(routine->declaration);
    if (routine->function) {
        if (value_node == nullptr) {
            ov_sem_error(context, "OV2011", node, "%s",
                         routine->method ? "typed METHOD RETURN must provide a value"
                                         : "FUNCTION RETURN must provide a value");
            return;
        }
        sem_value value = ov_sem_analyze_expression(context, value_node);
        const char *word = routine->declaration->type_name;
        // The result type is enforced only when the declaration carries a type word. A FUNCTION
        // declared without one may return a value of whatever type.
        if (word != nullptr && word[0] != '\0' &&
            !ov_type_is_assignable(routine->result_type, value.type)) {
            ov_sem_error(context, "OV2011", node, "%s '%s' returns %s but is declared AS %s",
                         routine->method ? "METHOD" : "FUNCTION", routine_name,
                         ov_type_name(value.type), ov_type_name(routine->result_type));
        }
        return;
    }
    if (value_node == nullptr) {
        return;
    }
    // Analysed before the routine kind is tested, so a PROCEDURE that wrongly returns a value
    // still gets the diagnostics of the expression itself.
    ov_sem_analyze_expression(context, value_node);
    if (!routine->method) {
        ov_sem_error(context, "OV2012", node, "PROCEDURE '%s' cannot RETURN a value", routine_name);
    }
}

// The comparison ignores case, so else and ELSE both count. This one test decides where a branch
// keeps its block and whether the whole statement is exhaustive.
bool is_default_branch(const ov_ast_node *branch) {
    return ov_ascii_iequal(branch->text, "ELSE") || ov_ascii_iequal(branch->text, "OTHERWISE");
}

// IF and DO CASE: complete when a branch can, or when no ELSE/OTHERWISE
// catches the case that no condition held.
sem_flow analyze_branches(sem_context *context, const ov_ast_node *node) {
    bool has_default = false;
    // The starting values are the neutral ones for the folds below: false for the OR over
    // completes, true for the AND over always_returns.
    bool any_completes = false;
    bool all_return = true;
    for (uint64_t i = 0; i < node->child_count; ++i) {
        const ov_ast_node *branch = node->children[i];
        if (branch == nullptr) {
            continue;
        }
        const ov_ast_node *block = nullptr;
        if (is_default_branch(branch)) {
            has_default = true;
            // A default branch has no condition, so its block is taken as the last child. Other
            // branches hold the condition at index 0 and the block at index 1.
            block = last_child(branch);
        } else {
            // The word names the construct in condition diagnostics, with IF standing in when the
            // branch has no text.
            const char *word = branch->text != nullptr ? branch->text : "IF";
            sem_validate_condition(context, child_at(branch, 0), word);
            block = child_at(branch, 1);
        }
        // A branch without a block yields a null pointer here, which ov_sem_analyze_block treats
        // as completing, so an empty branch lets control continue past the statement.
        sem_flow flow = ov_sem_analyze_block(context, block);
        any_completes = any_completes || flow.completes;
        all_return = all_return && flow.always_returns;
    }
    // Two branches that both RETURN, the second being ELSE, give false and true. The same pair
    // without a default gives true and false, since no condition may hold. RETURN in IF and EXIT
    // in ELSE gives false and false: control does not pass, yet not all paths return.
    return flow_of(!has_default || any_completes, has_default && all_return);
}

// Handles the start, end and step of a FOR alike. Open types pass without an error, and a missing
// expression is ignored. Only the step gets the extra zero test, so is_step must be true for that
// child alone.
void analyze_numeric_bound(sem_context *context, const ov_ast_node *node, bool is_step) {
    if (node == nullptr) {
        return;
    }
    sem_value value = ov_sem_analyze_expression(context, node);
    if (!ov_sem_type_is_open(value.type) && !ov_sem_type_is_numeric(value.type)) {
        ov_sem_error(context, "OV2008", node, "FOR bounds and STEP must be numeric, not %s",
                     ov_type_name(value.type));
        return;
    }
    // Only a step whose value is known at analysis time can be rejected. STEP 0 is reported, while
    // a variable that holds zero at run time is not detected here.
    if (is_step && value.constant == SEM_CONST_NUMERIC && value.number == 0.0) {
        ov_sem_error(context, "OV2017", node, "%s", "FOR STEP cannot be zero");
    }
}

void analyze_for(sem_context *context, const ov_ast_node *node) {
    const char *name = ov_sem_text(node);
    sem_symbol *symbol = nullptr;
    loop_variable_state state = check_loop_variable(context, node, name, "FOR", &symbol);
    if (state == LOOP_VARIABLE_UNDECLARED) {
        const char *suggestion = ov_sem_best_scope_suggestion(context->model, context->scope, name);
        if (suggestion != nullptr) {
            ov_sem_error(context, "OV2003", node,
                         "FOR variable '%s' is not declared; did you mean '%s'?", name, suggestion);
        } else {
            ov_sem_error(context, "OV2003", node, "FOR variable '%s' is not declared", name);
        }
    } else if (symbol != nullptr) {
        // The loop both writes its variable and reads it, so both flags are set even if the body
        // never mentions it. The REPORTED state leaves the symbol null and therefore skips this
        // branch.
        symbol->used = 1;
        symbol->assigned = 1;
        if (!ov_sem_type_is_open(symbol->type) && !ov_sem_type_is_numeric(symbol->type)) {
            ov_sem_error(context, "OV2007", node, "FOR variable '%s' must be numeric, not %s",
                         symbol->name, ov_type_name(symbol->type));
        }
    }
    // Children: start, end, optional step, then the body.
    uint64_t count = node->child_count;
    // The last child is the body and is left out of the count. Three children mean start and end,
    // four add the step at index 2, and the cap of 3 keeps further children from being checked as
    // bounds. The test for zero prevents the unsigned subtraction from wrapping.
    uint64_t expressions = count > 0 ? count - 1 : 0;
    if (expressions > 3) {
        expressions = 3;
    }
    for (uint64_t i = 0; i < expressions; ++i) {
        analyze_numeric_bound(context, node->children[i], i == 2);
    }
    // With a single child there is no separate body, as that child would be the last one too. The
    // depth is raised only around the body, so an EXIT there is accepted, and it must drop again
    // afterwards or EXIT would be accepted outside the loop.
    if (count >= 2) {
        ++context->loop_depth;
        ov_sem_analyze_block(context, last_child(node));
        --context->loop_depth;
    }
}

// The children are one or more variables, then the collection, then the body. Variables are
// checked and marked first, then the collection's type, then the body with the loop depth raised.
void analyze_for_each(sem_context *context, const ov_ast_node *node) {
    uint64_t count = node->child_count;
    // Below three children one of the parts is absent. Returning here also keeps count - 2 at 1 or
    // more, so the unsigned indexes below cannot wrap.
    if (count < 3) {
        return;
    }
    uint64_t variables = count - 2;
    const ov_ast_node *first = node->children[0];
    // The names are compared without regard to case, so K and k count as the same variable. With a
    // single variable index 1 is the collection, which is why the count is tested first.
    if (variables >= 2 && first != nullptr && node->children[1] != nullptr &&
        ov_ascii_iequal(first->text, node->children[1]->text)) {
        ov_sem_error(context, "OV2030", node->children[1], "%s",
                     "FOR EACH key/index and value variables must be different");
    }
    for (uint64_t i = 0; i < variables; ++i) {
        const ov_ast_node *variable = node->children[i];
        if (variable == nullptr) {
            continue;
        }
        sem_symbol *symbol = nullptr;
        loop_variable_state state =
            check_loop_variable(context, variable, ov_sem_text(variable), "FOR EACH", &symbol);
        if (state == LOOP_VARIABLE_UNDECLARED) {
            ov_sem_error(context, "OV2003", variable, "FOR EACH variable '%s' is not declared",
                         ov_sem_text(variable));
        } else if (symbol != nullptr) {
            symbol->used = 1;
            symbol->assigned = 1;
        }
    }
    // With four children the variables are at 0 and 1, the collection at 2 and the body at 3; with
    // three, the collection is at 1.
    const ov_ast_node *collection = node->children[count - 2];
    sem_value value = ov_sem_analyze_expression(context, collection);
    // Open types pass because the actual type cannot be judged here; ARRAY, MAP and JSON pass as
    // well.
    if (!ov_sem_type_is_open(value.type) && value.type != OV_TYPE_ARRAY &&
        value.type != OV_TYPE_MAP && value.type != OV_TYPE_JSON) {
        ov_sem_error(context, "OV2027", collection, "FOR EACH requires ARRAY or MAP, not %s",
                     ov_type_name(value.type));
    }
    ++context->loop_depth;
    ov_sem_analyze_block(context, node->children[count - 1]);
    --context->loop_depth;
}

sem_flow analyze_while(sem_context *context, const ov_ast_node *node) {
    sem_value condition = sem_validate_condition(context, child_at(node, 0), "DO WHILE");
    const ov_ast_node *body = child_at(node, 1);
    ++context->loop_depth;
    ov_sem_analyze_block(context, body);
    --context->loop_depth;
    // A condition known to be true makes the loop endless unless the body holds an EXIT of its
    // own. The result is then false and false, so statements after the loop are warned as
    // unreachable, even when the body contains a RETURN. In other cases the loop may end or not
    // run at all, so it completes.
    if (condition.constant == SEM_CONST_LOGICAL && condition.logical &&
        !sem_while_body_has_exit(body)) {
        return flow_of(false, false);
    }
    return kCompletes;
}

// Analyses the TRY block, then CATCH, then FINALLY, and merges their flows. CATCH counts as an
// alternative path to the end of the TRY block, while FINALLY comes after both and can override
// their result.
sem_flow analyze_try(sem_context *context, const ov_ast_node *node) {
    const ov_ast_node *catch_node = nullptr;
    const ov_ast_node *finally_node = nullptr;
    // Child 0 is the TRY block, so the search begins at 1. Handlers are recognised by kind rather
    // than position, and if a kind occurs twice the later node is kept.
    for (uint64_t i = 1; i < node->child_count; ++i) {
        const ov_ast_node *child = node->children[i];
        if (child != nullptr && child->kind == OV_AST_CATCH) {
            catch_node = child;
        } else if (child != nullptr && child->kind == OV_AST_FINALLY) {
            finally_node = child;
        }
    }
    // Runs before the check for handlers, so problems inside the block are reported even when the
    // statement lacks both CATCH and FINALLY.
    sem_flow try_flow = ov_sem_analyze_block(context, child_at(node, 0));
    if (catch_node == nullptr && finally_node == nullptr) {
        ov_sem_error(context, "OV2016", node, "%s", "TRY must contain CATCH, FINALLY, or both");
        return try_flow;
    }
    sem_flow catch_flow = flow_of(false, false);
    if (catch_node != nullptr) {
        char scope_name[kCatchScopeName];
        snprintf(scope_name, sizeof scope_name, "%s::catch@%d",
                 ov_sem_text(context->routine->declaration), catch_node->location.line);
        sem_scope *saved = context->scope;
        // The handler's scope has the enclosing one as its parent. The saved pointer must be put
        // back after the block, or FINALLY and later statements would be analysed inside the CATCH
        // scope.
        context->scope = ov_sem_scope_new(context->model, scope_name, saved, SEM_SCOPE_CATCH);
        // A CATCH without text names no variable, but its block still gets a scope of its own.
        if (catch_node->text != nullptr) {
            ov_sem_scope_add_symbol(context->scope, catch_node->text, OV_SYMBOL_CATCH,
                                    OV_TYPE_OBJECT, &catch_node->location);
        }
        catch_flow = ov_sem_analyze_block(context, child_at(catch_node, 0));
        context->scope = saved;
    }
    bool has_catch = catch_node != nullptr;
    sem_flow result;
    // An error may divert control before the RETURN in the TRY block is reached, so the CATCH
    // block has a say. If it completes, the result is true and false; if it also returns, or there
    // is no CATCH, the result is false and true.
    if (try_flow.always_returns) {
        result =
            flow_of(has_catch && catch_flow.completes, !has_catch || catch_flow.always_returns);
    } else {
        // The TRY block does not always return, so neither does the whole, whatever CATCH does. A
        // TRY block ending in EXIT with a CATCH that returns gives false and false.
        result = flow_of(try_flow.completes || (has_catch && catch_flow.completes), false);
    }
    if (finally_node != nullptr) {
        sem_flow finally_flow = ov_sem_analyze_block(context, child_at(finally_node, 0));
        // A FINALLY block that cannot complete replaces the earlier result: with RETURN in it, the
        // statement always returns even if the TRY block completes. One that does complete leaves
        // the merged result alone.
        if (!finally_flow.completes) {
            result = flow_of(false, finally_flow.always_returns);
        }
    }
    return result;
}

// Analyses one statement; returns its flow effect, or null-effect (completes)
// for statements without one.
sem_flow analyze_statement(sem_context *context, const ov_ast_node *node) {
    switch (node->kind) {
        case OV_AST_LOCAL:
            ov_sem_declare_storage_variables(context, node, OV_SYMBOL_LOCAL);
            return kCompletes;
        case OV_AST_PRIVATE:
            ov_sem_declare_storage_variables(context, node, OV_SYMBOL_PRIVATE);
            return kCompletes;
        case OV_AST_STATIC:
            ov_sem_declare_storage_variables(context, node, OV_SYMBOL_STATIC);
            return kCompletes;
        case OV_AST_PARAMETERS:
            // Compares node identity, not content. The one node recorded for the routine is
            // accepted silently, and a PARAMETERS statement elsewhere is an error even if its text
            // is the same.
            if (node != context->routine->statement_parameters) {
                ov_sem_error(
                    context, "OV2013", node, "%s",
                    "PARAMETERS or LPARAMETERS is valid only once at the start of a routine");
            }
            return kCompletes;
        case OV_AST_ASSIGN:
            analyze_assignment(context, node);
            return kCompletes;
        case OV_AST_RETURN:
            analyze_return(context, node);
            // The flow is the same whether or not the RETURN was valid, so a bad value does not
            // also change which statements are reported as unreachable.
            return flow_of(false, true);
        case OV_AST_PRINT:
            for (uint64_t i = 0; i < node->child_count; ++i) {
                ov_sem_analyze_expression(context, node->children[i]);
            }
            return kCompletes;
        case OV_AST_EXPR_STMT: {
            const ov_ast_node *expression = child_at(node, 0);
            if (expression == nullptr) {
                return kCompletes;
            }
            // A call may be made for its effect, so it is exempt from the warning about an unused
            // result that other expressions receive.
            if (expression->kind == OV_AST_CALL) {
                ov_sem_analyze_call(context, expression, false);
            } else {
                ov_sem_analyze_expression(context, expression);
                ov_sem_report(context->diagnostics, OV_DIAG_WARNING, "OVW2104", expression, "%s",
                              "expression result is unused");
            }
            return kCompletes;
        }
        case OV_AST_IF:
        case OV_AST_DO_CASE:
            return analyze_branches(context, node);
        case OV_AST_FOR:
            // The flow of a FOR or FOR EACH body is dropped: the loop may run zero times, so a
            // RETURN inside it does not end the surrounding list.
            analyze_for(context, node);
            return kCompletes;
        case OV_AST_FOR_EACH:
            analyze_for_each(context, node);
            return kCompletes;
        case OV_AST_WHILE:
            return analyze_while(context, node);
        case OV_AST_TRY:
            return analyze_try(context, node);
        case OV_AST_EXIT:
        case OV_AST_LOOP:
            // The depth is raised by FOR EACH as well as by FOR and DO WHILE. At zero the
            // statement is an error, but it still ends its list, so what follows it is warned as
            // unreachable.
            if (context->loop_depth < 1) {
                ov_sem_error(context, "OV2015", node, "%s is valid only inside FOR or DO WHILE",
                             node->text != nullptr ? node->text : ov_ast_type_name(node->kind));
            }
            return flow_of(false, false);
        default:  // PUBLIC (declared with the module's globals) and anything else
            return kCompletes;
    }
}

}  // namespace

// The recursive centre of the analysis: compound statements call back into it for their blocks,
// with scope and loop depth carried in the context. A null or empty block completes.
sem_flow ov_sem_analyze_block(sem_context *context, const ov_ast_node *block) {
    sem_flow result = kCompletes;
    if (block == nullptr) {
        return result;
    }
    for (uint64_t i = 0; i < block->child_count; ++i) {
        const ov_ast_node *statement = block->children[i];
        if (statement == nullptr) {
            continue;
        }
        // Tested before the current statement is analysed, so the statement that ends the list is
        // not flagged itself, while each one after it is.
        if (!result.completes) {
            ov_sem_report(context->diagnostics, OV_DIAG_WARNING, "OVW2102", statement, "%s",
                          "unreachable statement");
        }
        sem_flow flow = analyze_statement(context, statement);
        // Just the first statement that cannot complete decides the result. For EXIT followed by
        // RETURN it stays false and false: the RETURN is unreachable and must not make the list
        // count as always returning.
        if (!flow.completes && result.completes) {
            result = flow_of(false, flow.always_returns);
        }
    }
    return result;
}

namespace {

// Reports a condition of the wrong type or with a constant value, then returns the analysed value.
// The DO WHILE analysis uses that value to recognise an endless loop; the branch analysis ignores
// it.
sem_value sem_validate_condition(sem_context *context, const ov_ast_node *node, const char *word) {
    sem_value value = ov_sem_analyze_expression(context, node);
    if (!ov_sem_type_is_open(value.type) && value.type != OV_TYPE_LOGICAL) {
        ov_sem_error(context, "OV2018", node, "%s condition must be LOGICAL, not %s", word,
                     ov_type_name(value.type));
        return value;
    }
    // A constant true is the ordinary way to write an endless DO WHILE, so that pairing gives no
    // warning. A constant false there, or either constant in an IF or CASE, is reported.
    if (value.constant == SEM_CONST_LOGICAL &&
        !(value.logical && ov_ascii_iequal(word, "DO WHILE"))) {
        ov_sem_report(context->diagnostics, OV_DIAG_WARNING, "OVW2101", node,
                      "%s condition is always %s", word, value.logical ? "true" : "false");
    }
    return value;
}

// Searched with a heap stack: a body may be as deep as the parser allows.
bool sem_while_body_has_exit(const ov_ast_node *node) {
    // Starts from the body rather than the DO WHILE node itself, which the switch below would skip
    // at once.
    std::vector<const ov_ast_node *> stack;
    if (node != nullptr) {
        stack.push_back(node);
    }
    while (!stack.empty()) {
        const ov_ast_node *at = stack.back();
        stack.pop_back();
        switch (at->kind) {
            case OV_AST_EXIT:
                // One EXIT is enough, even in a branch that may not run or cannot be reached. The
                // search leans towards treating the loop as able to end, which avoids unreachable
                // warnings on code after it.
                return true;
            // An EXIT inside a nested loop leaves that loop and not this one, and code blocks are
            // likewise not searched. The continue applies to the outer while, so the children of
            // these nodes are not pushed.
            case OV_AST_FOR:
            case OV_AST_FOR_EACH:
            case OV_AST_WHILE:
            case OV_AST_CODE_BLOCK:
                continue;
            default:
                break;
        }
        for (uint64_t i = 0; i < at->child_count; ++i) {
            // Child slots may be null, and each node popped is dereferenced without a test, so
            // nulls must be kept off the stack.
            if (at->children[i] != nullptr) {
                stack.push_back(at->children[i]);
            }
        }
    }
    return false;
}

}  // namespace
