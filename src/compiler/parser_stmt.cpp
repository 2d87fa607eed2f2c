// Statements: the dispatch of parse_statement and each statement's rule.
//
// Statements are line-oriented: each ends at an EOL, and the block keywords end
// blocks. A line that starts with an identifier and holds a '=' outside all
// brackets is an assignment ('=' is also equality, so a comparison at statement
// level must start otherwise, for example with "?").
//
// A statement that fails early (FOR without a variable, FOR EACH without a
// variable, DO without WHILE or CASE) returns null and the block loop
// guarantees progress; every other statement returns its node with the parts
// that were built.
#include <stdlib.h>

#include "compiler/parser_internal.h"
#include "runtime/platform/platform.h"

namespace ov_compiler {

namespace {

// Gives null past the end instead of reading out of range, so lookahead code can probe a position
// first and test the result.
const ov_token *token_at(const ov_token_array *tokens, uint64_t index) {
    return index < tokens->count ? &tokens->items[index] : nullptr;
}

// Only an identifier token can match: a reserved word with the same letters has another kind and
// fails the first test. Letter case is ignored, so "replace" matches "REPLACE". The length goes
// along because the token's text is compared by its length.
bool token_spells(const ov_token *token, const char *word) {
    return token->kind == OV_TOKEN_IDENTIFIER &&
           ov_ascii_iequal_text(token->text, token->length, word);
}

// The three overloads differ only in how many token kinds end the block. The count passed on must
// equal the array's size. The terminator that ended the block is still the current token
// afterwards, which is why callers test for it and consume it themselves.
ov_ast_node *statement_block(ov_parser_state *state, int32_t a) {
    int32_t terminators[1] = {a};
    return parse_block_until(state, terminators, 1);
}

ov_ast_node *statement_block(ov_parser_state *state, int32_t a, int32_t b) {
    int32_t terminators[2] = {a, b};
    return parse_block_until(state, terminators, 2);
}

ov_ast_node *statement_block(ov_parser_state *state, int32_t a, int32_t b, int32_t c) {
    int32_t terminators[3] = {a, b, c};
    return parse_block_until(state, terminators, 3);
}

// S2: (PARAMETERS | LPARAMETERS) decl {"," decl} statement-end
ov_ast_node *parse_parameters_statement(ov_parser_state *state) {
    const ov_token *keyword = parser_advance(state);
    // The node carries the keyword's own text, so PARAMETERS and LPARAMETERS share one node kind
    // and are told apart by that text.
    ov_ast_node *node = node_with_token_text(OV_AST_PARAMETERS, keyword);
    do {
        ov_ast_node *decl = parse_variable_declaration(state, "expected parameter name");
        // A declaration that fails ends the list but keeps the earlier ones: when the third of
        // three names is bad, the node still has two children. The statement end is then checked
        // as usual.
        if (decl == nullptr) {
            break;
        }
        ov_ast_add_child(node, decl);
    } while (parser_match(state, OV_TOKEN_COMMA));
    require_statement_end(state, ov_token_type_name(keyword->kind));
    return node;
}

// S3: RETURN [expression] statement-end
ov_ast_node *parse_return_statement(ov_parser_state *state) {
    ov_ast_node *node = node_at(OV_AST_RETURN, parser_advance(state), nullptr);
    // A bare RETURN leaves the node without children, so later stages must accept zero or one
    // child here.
    if (!is_statement_boundary(parser_current(state)->kind)) {
        ov_ast_add_child(node, parse_expression(state));
    }
    require_statement_end(state, "RETURN statement");
    return node;
}

// S4: (SHOW | HIDE | CLOSE | DISPOSE) form-name statement-end, compiled as a
// call of SHOWFORM, HIDEFORM or CLOSEFORM with the form name as a string.
ov_ast_node *parse_form_statement(ov_parser_state *state) {
    // SHOW main becomes an EXPR_STMT holding a CALL "SHOWFORM" whose only argument is the name as
    // a literal. An identifier is thus taken as the form's name and is not evaluated as a
    // variable.
    const ov_token *keyword = parser_advance(state);
    const char *word = ov_token_type_name(keyword->kind);
    ov_ast_node *node = node_at(OV_AST_EXPR_STMT, keyword, nullptr);
    const ov_token *name = parser_current(state);
    if (name->kind != OV_TOKEN_IDENTIFIER && name->kind != OV_TOKEN_STRING) {
        parser_error_at(state, name, "OV1034", "expected a form name after %s", word);
        // The rest of the line is dropped so that the statement-end check below starts at a
        // boundary and does not complain about the same tokens again. The returned statement has
        // no call inside it.
        while (!is_statement_boundary(parser_current(state)->kind)) {
            parser_advance(state);
        }
        require_statement_end(state, word);
        return node;
    }
    parser_advance(state);
    // CLOSEFORM is the fallback, which covers both CLOSE and DISPOSE. A further keyword routed
    // here by parse_statement_by_kind would also become CLOSEFORM unless it gets its own case.
    const char *callee = keyword->kind == OV_TOKEN_SHOW   ? "SHOWFORM"
                         : keyword->kind == OV_TOKEN_HIDE ? "HIDEFORM"
                                                          : "CLOSEFORM";
    ov_ast_node *call = node_at(OV_AST_CALL, keyword, callee);
    ov_ast_add_child(call, name_literal(name, name));
    ov_ast_add_child(node, call);
    require_statement_end(state, word);
    return node;
}

// S5: IF condition block {ELSEIF condition block} [ELSE block] ENDIF
ov_ast_node *parse_if_statement(ov_parser_state *state) {
    // The IF node holds one IF_BRANCH per part, in source order, and the branch's text says which
    // part it is. IF and ELSEIF branches have two children, condition then block; an ELSE branch
    // has the block alone. An IF with one ELSEIF and an ELSE therefore has three children.
    const ov_token *keyword = parser_advance(state);
    ov_ast_node *node = node_at(OV_AST_IF, keyword, nullptr);
    ov_ast_node *branch = node_at(OV_AST_IF_BRANCH, keyword, "IF");
    ov_ast_add_child(branch, parse_expression(state));
    require_statement_end(state, "IF condition");
    ov_ast_add_child(branch,
                     statement_block(state, OV_TOKEN_ELSEIF, OV_TOKEN_ELSE, OV_TOKEN_ENDIF));
    ov_ast_add_child(node, branch);
    // The preceding block stopped in front of its terminator, so the keyword is still there to be
    // consumed and to give the new branch its location.
    while (parser_check(state, OV_TOKEN_ELSEIF)) {
        branch = node_at(OV_AST_IF_BRANCH, parser_advance(state), "ELSEIF");
        ov_ast_add_child(branch, parse_expression(state));
        require_statement_end(state, "ELSEIF condition");
        ov_ast_add_child(branch,
                         statement_block(state, OV_TOKEN_ELSEIF, OV_TOKEN_ELSE, OV_TOKEN_ENDIF));
        ov_ast_add_child(node, branch);
    }
    if (parser_check(state, OV_TOKEN_ELSE)) {
        // Only ENDIF ends the ELSE block: an ELSEIF after ELSE is left for the
        // ENDIF check below to report.
        branch = node_at(OV_AST_IF_BRANCH, parser_advance(state), "ELSE");
        require_statement_end(state, "ELSE");
        ov_ast_add_child(branch, statement_block(state, OV_TOKEN_ENDIF));
        ov_ast_add_child(node, branch);
    }
    // A missing ENDIF is reported, but the node is still returned with the branches built so far,
    // so the rest of the tree keeps its shape.
    if (!parser_match(state, OV_TOKEN_ENDIF)) {
        parser_error_found(state, "expected ENDIF to close IF");
    }
    require_statement_end(state, "ENDIF");
    return node;
}

// S6: DO (WHILE ... | CASE ...)
ov_ast_node *parse_do_statement(ov_parser_state *state) {
    // The DO token is handed on to both loop and case parsers so that their nodes are located at
    // DO, although WHILE or CASE has been consumed by then.
    const ov_token *keyword = parser_advance(state);
    if (parser_match(state, OV_TOKEN_CASE)) {
        return parse_do_case_after_do(state, keyword);
    }
    if (parser_match(state, OV_TOKEN_WHILE)) {
        return parse_while_after_do(state, keyword);
    }
    parser_error(state, parser_current(state), "expected WHILE or CASE after DO");
    // Nothing can be built without knowing the form of DO, so the remainder of the line is skipped
    // before null is returned.
    synchronize_to_eol(state);
    return nullptr;
}

// Reports a NEXT name that differs from the loop's variable (OV1102).
void check_next_variable(ov_parser_state *state, const char *loop_variable, const char *format) {
    if (!parser_check(state, OV_TOKEN_IDENTIFIER)) {
        return;
    }
    const ov_token *name = parser_advance(state);
    if (!ov_ascii_iequal_text(name->text, name->length, loop_variable)) {
        // The message needs a terminated string, while the token's text is used together with a
        // length, hence the temporary copy. The format must take two strings: first the name after
        // NEXT, then the loop's variable.
        char *text = token_text_dup(name);
        parser_error_at(state, name, "OV1102", format, text, loop_variable);
        free(text);
    }
}

// S7: FOR name "=" start TO end [STEP step] block NEXT [name]
ov_ast_node *parse_for_statement(ov_parser_state *state) {
    // The children are start, end, an optional step, then the block; the variable is the node's
    // text. The block is therefore the last child, at index 2 without STEP and at index 3 with it.
    const ov_token *keyword = parser_advance(state);
    if (parser_match(state, OV_TOKEN_EACH)) {
        return parse_for_each_statement(state, keyword);
    }
    const ov_token *variable = nullptr;
    if (!consume(state, OV_TOKEN_IDENTIFIER, "expected loop variable after FOR", &variable)) {
        synchronize_to_eol(state);
        return nullptr;
    }
    // The result is ignored on purpose of recovery: a missing '=' or TO is reported, and the next
    // expression is parsed from where the parser stands, so the child order stays intact.
    consume(state, OV_TOKEN_EQUAL, "expected '=' after FOR variable", nullptr);
    ov_ast_node *node = node_at(OV_AST_FOR, keyword, nullptr);
    // The copy is attached to the node before the body is parsed, and the NEXT check reads it from
    // there once the body is done.
    node->text = token_text_dup(variable);
    ov_ast_add_child(node, parse_expression(state));
    consume(state, OV_TOKEN_TO, "expected TO in FOR statement", nullptr);
    ov_ast_add_child(node, parse_expression(state));
    if (parser_match(state, OV_TOKEN_STEP)) {
        ov_ast_add_child(node, parse_expression(state));
    }
    require_statement_end(state, "FOR statement");
    ov_ast_add_child(node, statement_block(state, OV_TOKEN_NEXT));
    consume(state, OV_TOKEN_NEXT, "expected NEXT to close FOR", nullptr);
    check_next_variable(state, node->text, "NEXT variable '%s' does not match FOR variable '%s'");
    require_statement_end(state, "NEXT");
    return node;
}

// S9: TRY block [CATCH [name] block] [FINALLY block] ENDTRY
ov_ast_node *parse_try_statement(ov_parser_state *state) {
    // The first child is the protected block; a CATCH node and a FINALLY node follow when present.
    // Either can be absent, so readers must look at the child's kind and not at its index.
    ov_ast_node *node = node_at(OV_AST_TRY, parser_advance(state), nullptr);
    require_statement_end(state, "TRY");
    ov_ast_add_child(node,
                     statement_block(state, OV_TOKEN_CATCH, OV_TOKEN_FINALLY, OV_TOKEN_ENDTRY));
    if (parser_check(state, OV_TOKEN_CATCH)) {
        ov_ast_node *handler = node_at(OV_AST_CATCH, parser_advance(state), nullptr);
        // The handler's text is set only when a name follows CATCH; otherwise it stays null,
        // meaning that the error is not bound to a variable.
        if (parser_check(state, OV_TOKEN_IDENTIFIER)) {
            handler->text = token_text_dup(parser_advance(state));
        }
        require_statement_end(state, "CATCH");
        // CATCH is not among the terminators here, nor for the FINALLY block below. Only one
        // handler is therefore accepted, and it must come before FINALLY.
        ov_ast_add_child(handler, statement_block(state, OV_TOKEN_FINALLY, OV_TOKEN_ENDTRY));
        ov_ast_add_child(node, handler);
    }
    if (parser_check(state, OV_TOKEN_FINALLY)) {
        ov_ast_node *finally_part = node_at(OV_AST_FINALLY, parser_advance(state), nullptr);
        require_statement_end(state, "FINALLY");
        ov_ast_add_child(finally_part, statement_block(state, OV_TOKEN_ENDTRY));
        ov_ast_add_child(node, finally_part);
    }
    if (!parser_match(state, OV_TOKEN_ENDTRY)) {
        parser_error_found(state, "expected ENDTRY to close TRY");
    }
    require_statement_end(state, "ENDTRY");
    return node;
}

// S10: "?" [expression {"," expression}] statement-end
ov_ast_node *parse_print_statement(ov_parser_state *state) {
    ov_ast_node *node = node_at(OV_AST_PRINT, parser_advance(state), "?");
    // A lone "?" gives a PRINT node without children, while "? a, b" gives two. After a comma
    // another expression is required, because the loop parses one before it looks at the line end
    // again.
    if (!is_statement_boundary(parser_current(state)->kind)) {
        do {
            ov_ast_add_child(node, parse_expression(state));
        } while (parser_match(state, OV_TOKEN_COMMA));
    }
    require_statement_end(state, "print statement");
    return node;
}

// S1: a statement that starts with an identifier. The tests run in this order;
// the first that holds decides.
ov_ast_node *parse_identifier_statement(ov_parser_state *state) {
    // The tests only look at the tokens from the current position and consume nothing, so the
    // chosen rule still starts at the statement's first word. These words remain usable as names:
    // in "replace = 3" the token after the word is '=' and not FROM, so the REPLACE test fails.
    const ov_token_array *tokens = state->tokens;
    uint64_t at = state->position;
    if (is_contextual_from_statement(tokens, at, "REPLACE")) {
        return parse_natural_replace_statement(state);
    }
    if (is_contextual_from_statement(tokens, at, "SPLIT")) {
        return parse_natural_split_statement(state);
    }
    if (is_contextual_from_statement(tokens, at, "VALIDATE")) {
        return parse_natural_validate_statement(state);
    }
    if (is_contextual_from_statement(tokens, at, "ITERATE")) {
        return parse_natural_iterate_statement(state);
    }
    if (is_find_statement(tokens, at)) {
        return parse_find_statement(state);
    }
    if (is_zconnect_statement(tokens, at)) {
        return parse_zconnect_statement(state);
    }
    if (is_create_table_statement(tokens, at)) {
        return parse_create_table_from_json_statement(state);
    }
    // This test must stay behind the word-based ones. A natural-language statement may hold a '='
    // outside brackets and would otherwise be parsed as an assignment.
    if (has_top_level_assignment(state)) {
        return parse_assignment_statement(state);
    }
    return parse_expression_statement(state);
}

// Only a line whose first token has the identifier kind gets the word and assignment tests. A kind
// without a case of its own goes to the expression rule, which then deals with tokens that cannot
// start a statement.
ov_ast_node *parse_statement_by_kind(ov_parser_state *state) {
    switch (parser_current(state)->kind) {
        case OV_TOKEN_IDENTIFIER:
            return parse_identifier_statement(state);
        case OV_TOKEN_LOCAL:
            return parse_storage_statement(state, OV_AST_LOCAL, "LOCAL statement");
        case OV_TOKEN_PRIVATE:
            return parse_storage_statement(state, OV_AST_PRIVATE, "PRIVATE statement");
        case OV_TOKEN_PUBLIC:
            return parse_storage_statement(state, OV_AST_PUBLIC, "PUBLIC statement");
        case OV_TOKEN_STATIC:
            return parse_storage_statement(state, OV_AST_STATIC, "STATIC statement");
        case OV_TOKEN_PARAMETERS:
        case OV_TOKEN_LPARAMETERS:
            return parse_parameters_statement(state);
        case OV_TOKEN_RETURN:
            return parse_return_statement(state);
        case OV_TOKEN_SHOW:
        case OV_TOKEN_HIDE:
        case OV_TOKEN_CLOSE:
        case OV_TOKEN_DISPOSE:
            return parse_form_statement(state);
        case OV_TOKEN_IF:
            return parse_if_statement(state);
        case OV_TOKEN_DO:
            return parse_do_statement(state);
        case OV_TOKEN_FOR:
            return parse_for_statement(state);
        case OV_TOKEN_EXIT:
            return parse_control_transfer_statement(state, OV_AST_EXIT, "EXIT");
        case OV_TOKEN_LOOP:
            return parse_control_transfer_statement(state, OV_AST_LOOP, "LOOP");
        case OV_TOKEN_BREAK:
            // BREAK shares the EXIT node kind, so both leave the loop in the same way; only the
            // node's text tells them apart.
            return parse_control_transfer_statement(state, OV_AST_EXIT, "BREAK");
        case OV_TOKEN_TRY:
            return parse_try_statement(state);
        case OV_TOKEN_QUESTION:
            return parse_print_statement(state);
        default:
            return parse_expression_statement(state);
    }
}

}  // namespace

ov_ast_node *parse_statement(ov_parser_state *state) {
    parser_skip_eols(state);
    // A recovery token is left unconsumed for the caller, so a null result does not mean that the
    // parser has moved past it.
    if (is_recovery_token(parser_current(state)->kind)) {
        return nullptr;
    }
    // The kind is noted before the nesting check because the skipping code needs to know which
    // statement was refused, for example whether it opens a block.
    int32_t first_kind = parser_current(state)->kind;
    if (!parser_enter_nesting(state)) {
        skip_unopened_statement(state, first_kind);
        return nullptr;
    }
    ov_ast_node *node = parse_statement_by_kind(state);
    // Each successful enter is paired with this leave, also when the rule returned null. An early
    // return added between the two would lose a level for the rest of the parse. The refused case
    // above does not leave, since it never entered.
    parser_leave_nesting(state);
    return node;
}

ov_ast_node *parse_control_transfer_statement(ov_parser_state *state, ov_ast_kind kind,
                                              const char *word) {
    // Whether the statement stands inside a loop is not checked here.
    ov_ast_node *node = node_at(kind, parser_advance(state), word);
    require_statement_end(state, word);
    return node;
}

// S6a: DO WHILE condition statement-end block ENDDO statement-end
ov_ast_node *parse_while_after_do(ov_parser_state *state, const ov_token *do_token) {
    // The children are the condition and the block, in that order. A missing ENDDO is reported and
    // the node is returned all the same.
    ov_ast_node *node = node_at(OV_AST_WHILE, do_token, "DO WHILE");
    ov_ast_add_child(node, parse_expression(state));
    require_statement_end(state, "DO WHILE condition");
    ov_ast_add_child(node, statement_block(state, OV_TOKEN_ENDDO));
    if (!parser_match(state, OV_TOKEN_ENDDO)) {
        parser_error_found(state, "expected ENDDO to close DO WHILE");
    }
    require_statement_end(state, "ENDDO");
    return node;
}

// S6b: DO CASE {CASE condition block} [OTHERWISE block] ENDCASE
ov_ast_node *parse_do_case_after_do(ov_parser_state *state, const ov_token *do_token) {
    // Branches are built as in IF: CASE has a condition and a block, OTHERWISE has only a block,
    // and the text names the kind. DO CASE directly followed by ENDCASE is accepted and gives a
    // node without children.
    ov_ast_node *node = node_at(OV_AST_DO_CASE, do_token, "DO CASE");
    require_statement_end(state, "DO CASE");
    for (;;) {
        const ov_token *token = parser_current(state);
        // Stopping at EOF keeps an unclosed DO CASE from looping forever; the ENDCASE check after
        // the loop then reports it.
        if (token->kind == OV_TOKEN_EOF || token->kind == OV_TOKEN_ENDCASE) {
            break;
        }
        if (token->kind == OV_TOKEN_CASE) {
            ov_ast_node *branch = node_at(OV_AST_CASE_BRANCH, parser_advance(state), "CASE");
            ov_ast_add_child(branch, parse_expression(state));
            require_statement_end(state, "CASE condition");
            ov_ast_add_child(branch, statement_block(state, OV_TOKEN_CASE, OV_TOKEN_OTHERWISE,
                                                     OV_TOKEN_ENDCASE));
            ov_ast_add_child(node, branch);
            continue;
        }
        if (token->kind == OV_TOKEN_OTHERWISE) {
            // A CASE after OTHERWISE is not accepted: it ends the block and is
            // reported by the ENDCASE check.
            ov_ast_node *branch = node_at(OV_AST_CASE_BRANCH, parser_advance(state), "OTHERWISE");
            require_statement_end(state, "OTHERWISE");
            ov_ast_add_child(branch, statement_block(state, OV_TOKEN_ENDCASE));
            ov_ast_add_child(node, branch);
            break;
        }
        parser_error(state, token, "expected CASE, OTHERWISE, or ENDCASE inside DO CASE");
        synchronize_to_eol(state);
        int32_t kind = parser_current(state)->kind;
        // A block keyword that does not belong to DO CASE ends the loop unconsumed, so an
        // enclosing statement can still match it. CASE, OTHERWISE and ENDCASE are exempt because
        // the next round of the loop handles them.
        if (is_block_keyword(kind) && kind != OV_TOKEN_CASE && kind != OV_TOKEN_OTHERWISE &&
            kind != OV_TOKEN_ENDCASE) {
            break;
        }
    }
    if (!parser_match(state, OV_TOKEN_ENDCASE)) {
        parser_error_found(state, "expected ENDCASE to close DO CASE");
    }
    require_statement_end(state, "ENDCASE");
    return node;
}

// S8: FOR EACH name ["," name] IN expression block NEXT [name]
ov_ast_node *parse_for_each_statement(ov_parser_state *state, const ov_token *for_token) {
    // The children are the first variable, an optional second one, the expression and the block.
    // The node has three or four children, and readers must use the count to find the expression.
    const ov_token *first = parser_current(state);
    if (first->kind != OV_TOKEN_IDENTIFIER) {
        parser_error_found(state, "expected iteration variable after FOR EACH");
        synchronize_to_eol(state);
        return nullptr;
    }
    parser_advance(state);
    ov_ast_node *node = node_at(OV_AST_FOR_EACH, for_token, "FOR EACH");
    ov_ast_node *first_variable = node_with_token_text(OV_AST_IDENTIFIER, first);
    ov_ast_add_child(node, first_variable);
    if (parser_match(state, OV_TOKEN_COMMA)) {
        if (parser_check(state, OV_TOKEN_IDENTIFIER)) {
            ov_ast_add_child(node, node_with_token_text(OV_AST_IDENTIFIER, parser_advance(state)));
        } else {
            // The comma is already consumed and no placeholder is added, so the node takes the
            // shape of the one-variable form and parsing goes on at IN.
            parser_error_found(state, "expected second iteration variable");
        }
    }
    if (!parser_match(state, OV_TOKEN_IN)) {
        parser_error_found(state, "expected IN in FOR EACH statement");
    }
    ov_ast_add_child(node, parse_expression(state));
    require_statement_end(state, "FOR EACH statement");
    ov_ast_add_child(node, statement_block(state, OV_TOKEN_NEXT));
    if (!parser_match(state, OV_TOKEN_NEXT)) {
        parser_error_found(state, "expected NEXT to close FOR EACH");
    }
    // Only the first variable may be named after NEXT: for "FOR EACH k, v IN m", "NEXT k" or a
    // bare NEXT is accepted, and "NEXT v" reports OV1102.
    check_next_variable(state, first_variable->text,
                        "NEXT variable '%s' does not match FOR EACH variable '%s'");
    require_statement_end(state, "NEXT");
    return node;
}

// Scans the current line without moving the parser. In "a[i = 1] = 2" the first '=' is passed over
// because one bracket is open, and the second one answers true. "f(x = 1)" has its only '=' inside
// parentheses and answers false.
bool has_top_level_assignment(const ov_parser_state *state) {
    uint64_t parens = 0;
    uint64_t brackets = 0;
    uint64_t braces = 0;
    const ov_token_array *tokens = state->tokens;
    for (uint64_t i = state->position; i < tokens->count; ++i) {
        switch (tokens->items[i].kind) {
            // The scan ends at the first EOL token even when a bracket is still open, so a '=' on
            // a later line does not count.
            case OV_TOKEN_EOL:
            case OV_TOKEN_EOF:
                return false;
            case OV_TOKEN_LPAREN:
                ++parens;
                break;
            case OV_TOKEN_RPAREN:
                // The counters are unsigned, so a stray closer must leave them at 0. Wrapping
                // around would make the count non-zero and hide every later '=' on the line.
                parens -= parens > 0 ? 1 : 0;
                break;
            case OV_TOKEN_LBRACKET:
                ++brackets;
                break;
            case OV_TOKEN_RBRACKET:
                brackets -= brackets > 0 ? 1 : 0;
                break;
            case OV_TOKEN_LBRACE:
                ++braces;
                break;
            case OV_TOKEN_RBRACE:
                braces -= braces > 0 ? 1 : 0;
                break;
            case OV_TOKEN_EQUAL:
                if (parens == 0 && brackets == 0 && braces == 0) {
                    return true;
                }
                break;
            default:
                break;
        }
    }
    return false;
}

// target -> IDENTIFIER { "." member-name | "[" expression "]" }
ov_ast_node *parse_assignment_target(ov_parser_state *state) {
    // The tree grows outwards: for "a.b[2]" the target is first a, then the member node built on
    // a, then the index node built on that, which is returned. Calls are not links: in "f(1).x =
    // 2" the loop stops at '(' and the caller reports the missing '='.
    ov_ast_node *target;
    if (parser_check(state, OV_TOKEN_IDENTIFIER)) {
        target = node_with_token_text(OV_AST_IDENTIFIER, parser_advance(state));
    } else {
        parser_error_found(state, "expected assignment target");
        // The placeholder keeps the assignment's first child in place, and the offending token is
        // not consumed.
        target = node_at(OV_AST_IDENTIFIER, parser_current(state), "<error>");
    }
    // One counter serves the whole chain, so member and index links are counted together.
    uint32_t links = 0;
    for (;;) {
        const ov_token *token = parser_current(state);
        if (token->kind == OV_TOKEN_DOT) {
            parser_advance(state);
            target = chain_link(&links, parse_member_after_dot(state, token, target), target);
        } else if (token->kind == OV_TOKEN_LBRACKET) {
            parser_advance(state);
            target = chain_link(&links,
                                parse_index_after_bracket(state, token, target,
                                                          "expected ']' after assignment index"),
                                target);
        } else {
            return target;
        }
    }
}

// S11: target "=" expression statement-end
ov_ast_node *parse_assignment_statement(ov_parser_state *state) {
    ov_ast_node *node = node_at(OV_AST_ASSIGN, parser_current(state), nullptr);
    ov_ast_add_child(node, parse_assignment_target(state));
    // Only this first '=' is the assignment; what follows is parsed as an expression, where '='
    // means equality. "a = b = c" thus stores the result of comparing b with c.
    if (!parser_match(state, OV_TOKEN_EQUAL)) {
        parser_error_found(state, "expected '=' in assignment");
    }
    ov_ast_add_child(node, parse_expression(state));
    require_statement_end(state, "assignment");
    return node;
}

// S12: expression statement-end
ov_ast_node *parse_expression_statement(ov_parser_state *state) {
    // The expression is parsed before its wrapper is made because the statement takes over the
    // expression's location. This relies on parse_expression returning a node even after an error.
    ov_ast_node *expression = parse_expression(state);
    ov_ast_node *node = ov_ast_new(OV_AST_EXPR_STMT, &expression->location, nullptr);
    ov_ast_add_child(node, expression);
    require_statement_end(state, "expression statement");
    return node;
}

bool is_contextual_from_statement(const ov_token_array *tokens, uint64_t position,
                                  const char *word) {
    const ov_token *token = token_at(tokens, position);
    if (token == nullptr || !token_spells(token, word)) {
        return false;
    }
    // Line ends between the word and FROM are skipped, so REPLACE on one line and FROM on the next
    // still match. Only the first other token counts: in "REPLACE x FROM" that token is x, and the
    // answer is false.
    for (uint64_t i = position + 1; i < tokens->count; ++i) {
        if (tokens->items[i].kind != OV_TOKEN_EOL) {
            return tokens->items[i].kind == OV_TOKEN_FROM;
        }
    }
    return false;
}

bool is_find_statement(const ov_token_array *tokens, uint64_t position) {
    // FROM has to follow directly, so a call such as "find(x)" is not taken for a FIND statement.
    return is_contextual_from_statement(tokens, position, "FIND");
}

}  // namespace ov_compiler
