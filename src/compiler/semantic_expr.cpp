// Semantic analysis of expressions and calls: static types, compile-time
// constants, and the name environment through which identifiers and calls are
// resolved exactly as the compiled code resolves them.
//
// Types are advisory: the error type, UNKNOWN and ANY pass every check, and an
// expression that reports an error gets the error type, so one mistake is
// reported once and not again by every expression around it.
#include <stdio.h>
#include <string.h>

#include <charconv>

#include "compiler/semantic_internal.h"
#include "runtime/platform/platform.h"
#include "vm/builtins.h"
#include "vm/types.h"

namespace {

// A code-block scope's name is formatted into a buffer of this size.
constexpr size_t kCodeBlockScopeName = 256;

// ---------------------------------------------------------------------------
// Name environment over the scopes of the context

sem_context *context_of(void *user) {
    // The cast relies on ov_sem_name_environment having stored a sem_context in the environment's
    // user field; the four finders below all take it from here.
    return static_cast<sem_context *>(user);
}

// Searches the callables of routine origin alone, so an import or built-in of the same name is no
// hit here; callable_of looks those up under their own origin.
bool find_routine(void *user, const char *name, ov_name_hit *hit) {
    const ov_semantic_model *model = context_of(user)->model;
    int64_t index = ov_sem_callable_find_origin(model, name, SEM_ORIGIN_ROUTINE);
    if (index < 0) {
        return false;
    }
    // The index is the routine's place in the model's callables. The other finders set -1, because
    // their symbols live in scopes and have no such place.
    hit->index = index;
    hit->entity = model->callables[index];
    return true;
}

// Storage of the running code: the scopes of the routine, its CATCH blocks and
// code blocks, and THIS of the class. Properties, methods and globals are not.
// The only storage a class scope holds is its THIS, so the walk ends at the
// first class scope: the bases' THIS would never be the answer.
bool find_slot(void *user, const char *name, ov_name_hit *hit) {
    sem_context *context = context_of(user);
    // The step limit ends the loop even if the parent links formed a cycle; a null parent ends it
    // in the normal case.
    uint64_t steps = ov_sem_chain_limit(context->model);
    for (const sem_scope *at = context->scope; at != nullptr && steps > 0;
         at = at->parent, --steps) {
        ++context->model->scope_steps;
        // The walk stops before probing the global scope, so a PUBLIC variable is left to
        // find_global and is not mistaken for storage of the running code.
        if (at->kind == SEM_SCOPE_GLOBAL) {
            return false;
        }
        const sem_symbol *symbol = ov_sem_scope_find_own(at, name);
        if (at->kind == SEM_SCOPE_CLASS &&
            (symbol == nullptr || symbol->kind != OV_SYMBOL_PARAMETER)) {
            return false;
        }
        // A routine, CATCH or code-block scope without the name passes the search outward. The
        // innermost hit wins, so a code-block parameter x hides an x of the enclosing routine.
        if (symbol == nullptr) {
            continue;
        }
        hit->index = -1;
        hit->entity = symbol;
        return true;
    }
    return false;
}

// Looks in the global scope directly, without walking the chain. A symbol of another kind found
// there under the name counts as not found.
bool find_global(void *user, const char *name, ov_name_hit *hit) {
    const sem_symbol *symbol = ov_sem_scope_find_own(context_of(user)->model->global, name);
    if (symbol == nullptr || symbol->kind != OV_SYMBOL_PUBLIC) {
        return false;
    }
    hit->index = -1;
    hit->entity = symbol;
    return true;
}

// Finds the nearest property or method by walking outward. Unlike find_slot it goes on past the
// first class scope, so inherited members are found and a derived class's member hides one of the
// same name in a base.
bool find_member(void *user, const char *name, ov_name_hit *hit) {
    sem_context *context = context_of(user);
    // The model-wide set of class member names rejects most unrelated names in one step. A hit
    // there proves nothing about this chain, since the name may belong to an unrelated class, so
    // the walk must still follow.
    if (!ov_sem_class_member_known(context->model, name)) {
        return false;
    }
    uint64_t steps = ov_sem_chain_limit(context->model);
    for (const sem_scope *at = context->scope; at != nullptr && steps > 0;
         at = at->parent, --steps) {
        ++context->model->scope_steps;
        if (at->kind != SEM_SCOPE_CLASS) {
            continue;
        }
        const sem_symbol *symbol = ov_sem_scope_find_own(at, name);
        // A class scope also holds THIS, which has the parameter kind and belongs to find_slot;
        // the kind test keeps it from being reported as a member.
        if (symbol != nullptr &&
            (symbol->kind == OV_SYMBOL_PROPERTY || symbol->kind == OV_SYMBOL_METHOD)) {
            hit->index = -1;
            hit->entity = symbol;
            return true;
        }
    }
    return false;
}

// The hit carries its entity as an untyped const pointer, yet callers must set the used flag on
// the record. The cast is valid for routine, slot, global and member hits, whose entity one of the
// finders above set to a sem_symbol.
sem_symbol *mutable_symbol(const ov_name_resolution &resolution) {
    return static_cast<sem_symbol *>(const_cast<void *>(resolution.hit.entity));
}

// The callable that a resolved call runs: the routine itself, or the callable
// registered for the import or built-in of that name.
sem_symbol *callable_of(sem_context *context, const ov_name_resolution &resolution,
                        const char *name) {
    // For an import or built-in the hit's entity is not read. The symbol is looked up again by
    // name within that origin, so an import sharing its name with a built-in is checked against
    // its own argument limits.
    switch (resolution.target) {
        case OV_NAME_ROUTINE:
            return mutable_symbol(resolution);
        case OV_NAME_IMPORT:
        case OV_NAME_BUILTIN: {
            sem_origin origin =
                resolution.target == OV_NAME_IMPORT ? SEM_ORIGIN_IMPORT : SEM_ORIGIN_BUILTIN;
            const ov_semantic_model *model = context->model;
            int64_t index = ov_sem_callable_find_origin(model, name, origin);
            // Null means that no signature is registered under that origin. analyze_named_call and
            // analyze_await then answer ANY without a report.
            return index >= 0 ? model->callables[index] : nullptr;
        }
        default:
            return nullptr;
    }
}

// ---------------------------------------------------------------------------
// Expressions

sem_value constant_logical(bool value) {
    sem_value result = ov_sem_value_of(OV_TYPE_LOGICAL);
    result.constant = SEM_CONST_LOGICAL;
    result.logical = value;
    return result;
}

// Classifies a literal by its text, trying the fixed spellings before numbers. Logical, null and
// plain numeric literals also carry a compile-time constant; strings and decimals carry a type
// alone.
sem_value analyze_literal(const ov_ast_node *node) {
    const char *text = ov_sem_text(node);
    size_t length = strlen(text);
    // The length test keeps a lone quote character from matching itself as both the opening and
    // the closing quote.
    if (length >= 2 && (text[0] == '\'' || text[0] == '"') && text[length - 1] == text[0]) {
        return ov_sem_value_of(OV_TYPE_STRING);
    }
    if (ov_ascii_iequal(text, ".T.") || ov_ascii_iequal(text, "TRUE")) {
        return constant_logical(true);
    }
    if (ov_ascii_iequal(text, ".F.") || ov_ascii_iequal(text, "FALSE")) {
        return constant_logical(false);
    }
    if (ov_ascii_iequal(text, "NULL") || ov_ascii_iequal(text, "NIL") ||
        ov_ascii_iequal(text, ".NULL.") || ov_ascii_iequal(text, ".NIL.")) {
        sem_value result = ov_sem_value_of(OV_TYPE_NULL);
        result.constant = SEM_CONST_NULL;
        return result;
    }
    // The text of an error placeholder gives the error type without a report, so surrounding
    // expressions accept it silently.
    if (strcmp(text, "<error>") == 0) {
        return ov_sem_error_value();
    }
    // The suffix must be tested before the number parse: for 12.5m, from_chars would stop at the
    // m, and the literal would end up as ANY instead of DECIMAL.
    if (length >= 2 && (text[length - 1] == 'm' || text[length - 1] == 'M')) {
        return ov_sem_value_of(OV_TYPE_DECIMAL);
    }
    // from_chars reads the C locale's number syntax whatever locale the
    // process runs under.
    double number = 0.0;
    std::from_chars_result parsed = std::from_chars(text, text + length, number);
    // from_chars succeeds on a numeric prefix, so the end pointer must be compared too: 12abc
    // parses as 12 but stops at the a. Such text, and a value out of a double's range, gives ANY
    // with no constant.
    if (length == 0 || parsed.ec != std::errc() || parsed.ptr != text + length) {
        return ov_sem_value_of(OV_TYPE_ANY);
    }
    // The compiled literal is a NUMBER exactly when it has a fraction or an
    // exponent; the static type must say what the value will be.
    bool is_number = strpbrk(text, ".eE") != nullptr;
    // By this rule 10 is INTEGER, while 10.0 and 1e3 are NUMBER although their values are whole.
    // The constant is held as a double in each case.
    sem_value result = ov_sem_value_of(is_number ? OV_TYPE_NUMBER : OV_TYPE_INTEGER);
    result.constant = SEM_CONST_NUMERIC;
    result.number = number;
    return result;
}

// Resolves the name as a value. A slot or a global yields its symbol's type, a member is reported
// as needing THIS, and any other outcome is an undefined variable.
sem_value analyze_identifier(sem_context *context, const ov_ast_node *node) {
    const char *name = ov_sem_text(node);
    ov_name_environment environment;
    ov_sem_name_environment(context, &environment);
    ov_name_resolution resolution = ov_name_resolve_value(&environment, name);
    if (resolution.target == OV_NAME_SLOT || resolution.target == OV_NAME_GLOBAL) {
        sem_symbol *symbol = mutable_symbol(resolution);
        // The resolution points at the symbol record itself, so the mark stays on the declaration
        // after this expression is done.
        symbol->used = 1;
        return ov_sem_value_of(symbol->type);
    }
    if (resolution.target == OV_NAME_MEMBER) {
        ov_sem_report_bare_member(context, node, name, mutable_symbol(resolution));
        return ov_sem_error_value();
    }
    const char *suggestion = ov_sem_best_scope_suggestion(context->model, context->scope, name);
    if (suggestion != nullptr) {
        ov_sem_error(context, "OV2003", node, "undefined variable '%s'; did you mean '%s'?", name,
                     suggestion);
    } else {
        ov_sem_error(context, "OV2003", node, "undefined variable '%s'", name);
    }
    return ov_sem_error_value();
}

// Checks that the operand is a task, then tries to recover the type that the task will deliver.
// TASK itself does not carry that type, so it has to come from the callable's declaration.
sem_value analyze_await(sem_context *context, const ov_ast_node *node) {
    if (node->child_count != 1) {
        return ov_sem_error_value();
    }
    const ov_ast_node *operand = node->children[0];
    sem_value value = ov_sem_analyze_expression(context, operand);
    // Open types pass unreported: the error type was dealt with where it arose, and ANY or UNKNOWN
    // may turn out to be a task at run time.
    if (!ov_sem_type_is_open(value.type) && value.type != OV_TYPE_TASK) {
        ov_sem_error(context, "OV2033", node, "AWAIT requires a TASK, not %s",
                     ov_type_name(value.type));
        return ov_sem_error_value();
    }
    // A null operand gets this far, since its analysis gives the open error type, hence the null
    // test. A named call is resolved a second time here, but its arguments are not analysed again,
    // which would repeat their errors. With an async routine declared INTEGER, the call is TASK
    // and the AWAIT is INTEGER.
    if (operand != nullptr && operand->kind == OV_AST_CALL && operand->text != nullptr &&
        operand->text[0] != '\0') {
        ov_name_environment environment;
        ov_sem_name_environment(context, &environment);
        ov_name_resolution resolution = ov_name_resolve_call(&environment, operand->text);
        const sem_symbol *callable = callable_of(context, resolution, operand->text);
        if (callable != nullptr && callable->async) {
            return ov_sem_value_of(callable->type);
        }
    }
    // A task that comes from a variable, a member or another expression has no known result type.
    return ov_sem_value_of(OV_TYPE_ANY);
}

sem_value analyze_index(sem_context *context, const ov_ast_node *node) {
    if (node->child_count != 2) {
        return ov_sem_error_value();
    }
    // Both operands are analysed before either type is judged, so mistakes inside the index are
    // reported even when the object cannot be indexed.
    sem_value object = ov_sem_analyze_expression(context, node->children[0]);
    sem_value index = ov_sem_analyze_expression(context, node->children[1]);
    // Element types are not tracked, so the result is ANY. The key of a map or JSON value is not
    // checked at all.
    if (ov_sem_type_is_open(object.type) || object.type == OV_TYPE_MAP ||
        object.type == OV_TYPE_JSON) {
        return ov_sem_value_of(OV_TYPE_ANY);
    }
    if (object.type == OV_TYPE_ARRAY) {
        // NUMBER is refused even for a whole value: the index 1.0 is typed NUMBER by
        // analyze_literal and gives OV2027, while 1 passes.
        if (ov_sem_type_is_open(index.type) || index.type == OV_TYPE_INTEGER) {
            return ov_sem_value_of(OV_TYPE_ANY);
        }
        ov_sem_error(context, "OV2027", node->children[1], "array index must be INTEGER, not %s",
                     ov_type_name(index.type));
        return ov_sem_error_value();
    }
    ov_sem_report_length(context->diagnostics, OV_DIAG_ERROR, "OV2027", node, 1,
                         "cannot index a value of type %s", ov_type_name(object.type));
    return ov_sem_error_value();
}

// Tells whether member access is allowed on a static type. Types not listed, such as ARRAY and
// STRING, reach the default and are refused unless they are open.
bool has_members(uint32_t type) {
    switch (type) {
        case OV_TYPE_MAP:
        case OV_TYPE_JSON:
        case OV_TYPE_OBJECT:
        case OV_TYPE_DATABASE:
        case OV_TYPE_GRAPH:
        case OV_TYPE_WEBSOCKET:
        case OV_TYPE_TASK:
        case OV_TYPE_IMAGE:
        case OV_TYPE_MUTEX:
        case OV_TYPE_ATOMICINTEGER:
        case OV_TYPE_CHANNEL:
        case OV_TYPE_REGEX:
            return true;
        default:
            return ov_sem_type_is_open(type);
    }
}

sem_value analyze_member(sem_context *context, const ov_ast_node *node) {
    if (node->child_count != 1) {
        return ov_sem_error_value();
    }
    sem_value object = ov_sem_analyze_expression(context, node->children[0]);
    // Just the object's type is checked. The member's name is not looked up, so an unknown member
    // of an OBJECT passes here and gives ANY.
    if (has_members(object.type)) {
        return ov_sem_value_of(OV_TYPE_ANY);
    }
    ov_sem_error(context, "OV2028", node, "cannot access member '%s' on value of type %s",
                 node->text != nullptr ? node->text : "<member>", ov_type_name(object.type));
    return ov_sem_error_value();
}

sem_value analyze_new(sem_context *context, const ov_ast_node *node) {
    // Arguments come first, so their errors are reported and their variables marked used even when
    // the class is unknown. Their count and types are not compared with anything.
    for (uint64_t i = 0; i < node->child_count; ++i) {
        ov_sem_analyze_expression(context, node->children[i]);
    }
    const char *name = ov_sem_text(node);
    ov_semantic_import import{};
    // A class of the model is tried first, and the import search runs only if there is none. An
    // import of the name that is not a class does not count, so NEW on an imported function gives
    // OV2022.
    if (ov_sem_class_find(context->model, name) != nullptr ||
        (ov_semantic_find_import(context->model, name, &import, nullptr) &&
         import.kind == OV_MODULE_SYMBOL_CLASS)) {
        return ov_sem_value_of(OV_TYPE_OBJECT);
    }
    ov_sem_error(context, "OV2022", node, "unknown class '%s'", name);
    return ov_sem_error_value();
}

// The last child is the block's body and those before it are its parameters. Three children mean
// two parameters and a body; a single child is a body without parameters.
sem_value analyze_code_block(sem_context *context, const ov_ast_node *node) {
    if (node->child_count == 0) {
        return ov_sem_error_value();
    }
    char scope_name[kCodeBlockScopeName];
    // The name needs at most 33 characters with 32-bit ints: 10 for the prefix, 11 for each number
    // and one colon, so the buffer holds it whole.
    snprintf(scope_name, sizeof scope_name, "codeblock@%d:%d", node->location.line,
             node->location.column);
    // The block's scope must be current while its body is analysed, so that names reach the
    // parameters first and then the enclosing scopes. No return may come between this switch and
    // the restore, or later code would resolve its names inside the block.
    sem_scope *saved = context->scope;
    sem_scope *scope = ov_sem_scope_new(context->model, scope_name, saved, SEM_SCOPE_CODEBLOCK);
    context->scope = scope;
    for (uint64_t i = 0; i + 1 < node->child_count; ++i) {
        const ov_ast_node *parameter = node->children[i];
        if (parameter == nullptr) {
            continue;
        }
        // The test covers the block's own scope, so a parameter may hide a variable further out.
        // On a duplicate the first declaration stays and the rest of the block is still analysed.
        if (ov_sem_scope_find_own(scope, ov_sem_text(parameter)) != nullptr) {
            ov_sem_error(context, "OV2029", parameter, "duplicate code-block parameter '%s'",
                         ov_sem_text(parameter));
            continue;
        }
        ov_sem_scope_add_symbol(scope, ov_sem_text(parameter), OV_SYMBOL_BLOCK_PARAM, OV_TYPE_ANY,
                                &parameter->location);
    }
    // The body is analysed for its errors and uses; its type is dropped, which is why a call of a
    // code block yields ANY.
    ov_sem_analyze_expression(context, node->children[node->child_count - 1]);
    context->scope = saved;
    return ov_sem_value_of(OV_TYPE_CODEBLOCK);
}

// ---------------------------------------------------------------------------
// Calls

sem_value check_callable(sem_context *context, const ov_ast_node *call, sem_symbol *callable,
                         uint64_t count, bool value_used) {
    // Checks one call against a known signature and gives the type of its result. The use is
    // marked before any check, so a call with wrong arguments still counts as a use of the
    // routine.
    callable->used = 1;
    bool unbounded = callable->max_args == OV_BUILTIN_UNBOUNDED;
    // The marker for no upper limit must not be compared as a count. With limits 1 and 3, zero or
    // four arguments fail and two pass.
    if (count < callable->min_args || (!unbounded && count > callable->max_args)) {
        size_t minimum = static_cast<size_t>(callable->min_args);
        size_t received = static_cast<size_t>(count);
        // The wording follows the limits: equal ones give a single number, an unbounded maximum
        // gives "at least", and others a range. One expected argument drops the plural s.
        if (callable->min_args == callable->max_args) {
            ov_sem_error(context, "OV2005", call,
                         "routine '%s' expects %zu argument%s but received %zu", callable->name,
                         minimum, minimum == 1 ? "" : "s", received);
        } else if (unbounded) {
            ov_sem_error(context, "OV2005", call,
                         "routine '%s' expects at least %zu arguments but received %zu",
                         callable->name, minimum, received);
        } else {
            ov_sem_error(context, "OV2005", call,
                         "routine '%s' expects %zu to %zu arguments but received %zu",
                         callable->name, minimum, static_cast<size_t>(callable->max_args),
                         received);
        }
        return ov_sem_error_value();
    }
    // This must precede the PROCEDURE test: an async procedure yields a TASK, which is a value
    // that AWAIT can take, so its use in an expression is no error.
    if (callable->async) {
        return ov_sem_value_of(OV_TYPE_TASK);
    }
    // A call reached through ov_sem_analyze_expression has value_used set, so a PROCEDURE inside
    // an expression is refused. When the caller says the value is unused, it passes.
    if (value_used && callable->kind == OV_SYMBOL_PROCEDURE) {
        ov_sem_error(context, "OV2006", call, "PROCEDURE '%s' does not produce a value",
                     callable->name);
        return ov_sem_error_value();
    }
    return ov_sem_value_of(callable->type);
}

sem_value analyze_named_call(sem_context *context, const ov_ast_node *call, bool value_used) {
    // Arguments are analysed once, before the name is resolved, so their errors appear whatever
    // the name turns out to be.
    for (uint64_t i = 0; i < call->child_count; ++i) {
        ov_sem_analyze_expression(context, call->children[i]);
    }
    const char *name = call->text;
    ov_name_environment environment;
    ov_sem_name_environment(context, &environment);
    ov_name_resolution resolution = ov_name_resolve_call(&environment, name);
    switch (resolution.target) {
        case OV_NAME_ROUTINE:
        case OV_NAME_IMPORT:
        case OV_NAME_BUILTIN: {
            sem_symbol *callable = callable_of(context, resolution, name);
            if (callable == nullptr) {
                return ov_sem_value_of(OV_TYPE_ANY);
            }
            return check_callable(context, call, callable, call->child_count, value_used);
        }
        case OV_NAME_SLOT:
        case OV_NAME_GLOBAL: {
            sem_symbol *symbol = mutable_symbol(resolution);
            symbol->used = 1;
            // A variable may be called if it holds a code block or its type is open. Neither tells
            // the parameters, so the argument count goes unchecked and the result is ANY.
            if (ov_sem_type_is_open(symbol->type) || symbol->type == OV_TYPE_CODEBLOCK) {
                return ov_sem_value_of(OV_TYPE_ANY);
            }
            ov_sem_error(context, "OV2025", call, "value '%s' has type %s and is not callable",
                         symbol->name, ov_type_name(symbol->type));
            return ov_sem_error_value();
        }
        case OV_NAME_MEMBER:
            ov_sem_report_bare_member(context, call, name, mutable_symbol(resolution));
            return ov_sem_error_value();
        // The name resolved to nothing that a call can use. Suggestions come from the callables
        // here, whereas analyze_identifier takes them from the scope chain.
        default: {
            const char *suggestion = ov_sem_best_callable_suggestion(context->model, name);
            if (suggestion != nullptr) {
                ov_sem_error(context, "OV2004", call, "undefined routine '%s'; did you mean '%s'?",
                             name, suggestion);
            } else {
                ov_sem_error(context, "OV2004", call, "undefined routine '%s'", name);
            }
            return ov_sem_error_value();
        }
    }
}

}  // namespace

// ---------------------------------------------------------------------------
// Shared helpers

sem_value ov_sem_value_of(uint32_t type) {
    // Empty braces zero the logical and number fields, so a value without a constant holds no
    // stray data.
    sem_value value{};
    value.type = type;
    value.constant = SEM_CONST_NONE;
    return value;
}

sem_value ov_sem_error_value(void) {
    return ov_sem_value_of(OV_TYPE_ERROR);
}

bool ov_sem_type_is_open(uint32_t type) {
    // Checks ask this before comparing a type, which is how one reported mistake passes through
    // the enclosing expressions without a second report.
    return type == OV_TYPE_ERROR || type == OV_TYPE_UNKNOWN || type == OV_TYPE_ANY;
}

bool ov_sem_type_is_numeric(uint32_t type) {
    return type == OV_TYPE_INTEGER || type == OV_TYPE_NUMBER || type == OV_TYPE_DECIMAL;
}

void ov_sem_name_environment(sem_context *context, ov_name_environment *environment) {
    // The environment borrows the context and must not outlive it. The finders read the current
    // scope at lookup time, but whether members are searched is fixed here, from the class at the
    // time of the call.
    environment->user = context;
    environment->find_routine = find_routine;
    environment->find_slot = find_slot;
    environment->find_global = find_global;
    // Only code of a class (a METHOD or a property initializer) has members.
    environment->find_member = context->class_node != nullptr ? find_member : nullptr;
    environment->model = context->model;
}

void ov_sem_report_bare_member(sem_context *context, const ov_ast_node *node, const char *name,
                               const sem_symbol *member) {
    // The declared spelling is preferred to the one in the source: for a property declared Total
    // and written total, the advice is THIS.Total.
    const char *spelled = member != nullptr ? member->name : name;
    // The class named is the one being analysed, also when the member was inherited from a base.
    ov_sem_error(context, "OV2034", node, "'%s' is a %s of class '%s'; write THIS.%s", spelled,
                 member != nullptr ? ov_symbol_kind_name(member->kind) : "member",
                 ov_sem_text(context->class_node), spelled);
}

sem_value ov_sem_analyze_call(sem_context *context, const ov_ast_node *call, bool value_used) {
    if (call == nullptr) {
        return ov_sem_error_value();
    }
    // A call with text names its callee, and its children are all arguments. Without text, child 0
    // is the callee expression and the arguments start at child 1.
    if (call->text != nullptr && call->text[0] != '\0') {
        return analyze_named_call(context, call, value_used);
    }
    if (call->child_count == 0) {
        return ov_sem_error_value();
    }
    // The callee and all arguments are analysed before the callee's type is judged, so their own
    // errors are not lost when it cannot be called.
    sem_value callee = ov_sem_analyze_expression(context, call->children[0]);
    for (uint64_t i = 1; i < call->child_count; ++i) {
        ov_sem_analyze_expression(context, call->children[i]);
    }
    // The error type is open too: its callee was already reported.
    if (ov_sem_type_is_open(callee.type) || callee.type == OV_TYPE_OBJECT ||
        callee.type == OV_TYPE_CODEBLOCK) {
        return ov_sem_value_of(OV_TYPE_ANY);
    }
    ov_sem_report_length(context->diagnostics, OV_DIAG_ERROR, "OV2025", call, 1,
                         "value of type %s is not callable", ov_type_name(callee.type));
    return ov_sem_error_value();
}

// Dispatches on the node kind and recurses through the analysers above. A null node is accepted
// and gives the error type without a report, so callers can pass children on unchecked.
sem_value ov_sem_analyze_expression(sem_context *context, const ov_ast_node *node) {
    if (node == nullptr) {
        return ov_sem_error_value();
    }
    switch (node->kind) {
        case OV_AST_LITERAL:
            return analyze_literal(node);
        case OV_AST_IDENTIFIER:
            return analyze_identifier(context, node);
        case OV_AST_GROUPING:
            // The inner value is returned whole, so a constant stays one inside parentheses: (5)
            // is still the numeric constant 5.
            return node->child_count > 0 ? ov_sem_analyze_expression(context, node->children[0])
                                         : ov_sem_error_value();
        case OV_AST_ARRAY:
            // Elements are visited for their errors and uses; their types are not kept, which is
            // why indexing an array gives ANY.
            for (uint64_t i = 0; i < node->child_count; ++i) {
                ov_sem_analyze_expression(context, node->children[i]);
            }
            return ov_sem_value_of(OV_TYPE_ARRAY);
        case OV_AST_MAP:
            for (uint64_t i = 0; i < node->child_count; ++i) {
                const ov_ast_node *entry = node->children[i];
                if (entry != nullptr && entry->kind == OV_AST_MAP_ENTRY) {
                    for (uint64_t j = 0; j < entry->child_count; ++j) {
                        ov_sem_analyze_expression(context, entry->children[j]);
                    }
                } else {
                    // A child that is not a map entry is analysed as an ordinary expression; a
                    // null one ends in the null check at the top.
                    ov_sem_analyze_expression(context, entry);
                }
            }
            return ov_sem_value_of(OV_TYPE_MAP);
        case OV_AST_CALL:
            // A call met inside an expression is treated as one whose value is needed, so a
            // PROCEDURE there gives OV2006.
            return ov_sem_analyze_call(context, node, true);
        case OV_AST_UNARY:
            return ov_sem_analyze_unary(context, node);
        case OV_AST_BINARY:
            return ov_sem_analyze_binary(context, node);
        case OV_AST_AWAIT:
            return analyze_await(context, node);
        case OV_AST_INDEX:
            return analyze_index(context, node);
        case OV_AST_MEMBER:
            return analyze_member(context, node);
        case OV_AST_NEW:
            return analyze_new(context, node);
        case OV_AST_CODE_BLOCK:
            return analyze_code_block(context, node);
        default:
            // A node kind without a case gets the error type and no diagnostic, so the expressions
            // around it stay quiet as well.
            return ov_sem_error_value();
    }
}
