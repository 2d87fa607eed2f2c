// Parser structure: the entry point, token access, error reporting and
// recovery, the shared parse functions (qualified names, variable
// declarations, storage lists, routines, blocks) and the top-level grammar.
//
//   program     -> { item EOL* } EOF
//   item        -> MODULE qualified-name [VERSION string]
//                | IMPORT [OPTIONAL] kind symbol [AS alias] FROM qualified-name [VERSION string]
//                | EXPORT kind symbol [AS name]
//                | PUBLIC decl {"," decl}
//                | [ASYNC] (FUNCTION | PROCEDURE) routine
//                | CLASS name [AS base] { PROPERTY ... | [ASYNC] METHOD ... } ENDCLASS
//
// Progress is guaranteed at three places: the top level, the class member loop
// and the block loop each skip at least one token when a rule consumed nothing,
// so any token sequence ends in a Program tree.
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>

#include "compiler/parser_internal.h"
#include "runtime/platform/platform.h"

namespace ov_compiler {

// ---------------------------------------------------------------------------
// Token access.

const ov_token *parser_current(const ov_parser_state *state) {
    // The position stays in range without a check here: ov_parse_program accepts only arrays that
    // end in EOF, and parser_advance does not move past that token.
    return &state->tokens->items[state->position];
}

// Looks ahead without moving and stops at the last token. With 10 tokens, position 7 and ahead 5,
// last is 9 and 5 > 2, so the result is token 9. Comparing with the remaining distance avoids an
// overflow of position + ahead.
const ov_token *parser_peek(const ov_parser_state *state, uint64_t ahead) {
    uint64_t last = state->tokens->count - 1;
    uint64_t index = ahead > last - state->position ? last : state->position + ahead;
    return &state->tokens->items[index];
}

bool parser_check(const ov_parser_state *state, int32_t kind) {
    return parser_current(state)->kind == kind;
}

// At EOF the same token is returned again and the position stays. Loops that skip tokens therefore
// have to test for EOF themselves, or for a set of kinds that includes it.
const ov_token *parser_advance(ov_parser_state *state) {
    const ov_token *token = parser_current(state);
    if (token->kind != OV_TOKEN_EOF) {
        ++state->position;
    }
    return token;
}

// For optional tokens: a mismatch is neither consumed nor reported. consume is the counterpart for
// required ones.
bool parser_match(ov_parser_state *state, int32_t kind) {
    if (!parser_check(state, kind)) {
        return false;
    }
    parser_advance(state);
    return true;
}

void parser_skip_eols(ov_parser_state *state) {
    while (parser_check(state, OV_TOKEN_EOL)) {
        parser_advance(state);
    }
}

// The words that end a statement list. parse_block_until stops at any of them, not just at the one
// its caller waits for: with a missing ENDIF the inner block ends at ENDFUNC, the IF can complain,
// and the routine still finds its own end.
bool is_block_keyword(int32_t kind) {
    switch (kind) {
        case OV_TOKEN_ENDFUNC:
        case OV_TOKEN_ENDPROC:
        case OV_TOKEN_ENDCLASS:
        case OV_TOKEN_ENDMETHOD:
        case OV_TOKEN_ELSEIF:
        case OV_TOKEN_ELSE:
        case OV_TOKEN_ENDIF:
        case OV_TOKEN_ENDDO:
        case OV_TOKEN_CASE:
        case OV_TOKEN_OTHERWISE:
        case OV_TOKEN_ENDCASE:
        case OV_TOKEN_NEXT:
        case OV_TOKEN_CATCH:
        case OV_TOKEN_FINALLY:
        case OV_TOKEN_ENDTRY:
            return true;
        default:
            return false;
    }
}

// Tokens that recovery must leave in place, because an enclosing rule needs them to close its
// block. EOF belongs here so that the skipping loops end.
bool is_recovery_token(int32_t kind) {
    return kind == OV_TOKEN_EOF || is_block_keyword(kind);
}

bool is_statement_boundary(int32_t kind) {
    return kind == OV_TOKEN_EOL || is_recovery_token(kind);
}

// Accepts some keywords as names besides plain identifiers. parse_qualified_name does not use this
// set: there a component has to be an IDENTIFIER.
bool is_member_name_token(int32_t kind) {
    switch (kind) {
        case OV_TOKEN_IDENTIFIER:
        case OV_TOKEN_AWAIT:
        case OV_TOKEN_SHOW:
        case OV_TOKEN_HIDE:
        case OV_TOKEN_CLOSE:
        case OV_TOKEN_DISPOSE:
            return true;
        default:
            return false;
    }
}

// ---------------------------------------------------------------------------
// Errors and recovery.

namespace {

void parser_report_v(ov_parser_state *state, const ov_token *token, const char *code,
                     const char *format, va_list args) {
    // Levels unwinding from a nesting excess would each complain about the
    // token where the excess stopped; the excess was reported once already.
    if (state->quiet_position != UINT64_MAX &&
        token == &state->tokens->items[state->quiet_position]) {
        return;
    }
    // Syntax messages are cut at 1023 characters: they quote at most a name or
    // a token kind, and the compiler's listings rely on that bound.
    char message[1024];
    // If formatting fails, the message becomes empty but the error is still recorded, so a faulty
    // source is not taken for a correct one.
    if (vsnprintf(message, sizeof message, format, args) < 0) {
        message[0] = '\0';
    }
    // A token of length zero is marked as one character wide, so the diagnostic has a visible
    // place. Without a code of its own an error gets OV1101.
    ov_diag_add_text(state->diagnostics, OV_DIAG_ERROR, code != nullptr ? code : "OV1101",
                     &token->location, token->length != 0 ? token->length : 1, message);
}

}  // namespace

void parser_error(ov_parser_state *state, const ov_token *token, const char *format, ...) {
    va_list args;
    va_start(args, format);
    parser_report_v(state, token, nullptr, format, args);
    va_end(args);
}

void parser_error_at(ov_parser_state *state, const ov_token *token, const char *code,
                     const char *format, ...) {
    va_list args;
    va_start(args, format);
    parser_report_v(state, token, code, format, args);
    va_end(args);
}

// Adds the kind of the current token to the message. The message is passed as an argument and not
// as the format, so a percent sign in it would do no harm.
void parser_error_found(ov_parser_state *state, const char *message) {
    const ov_token *token = parser_current(state);
    parser_error(state, token, "%s; found %s", message, ov_token_type_name(token->kind));
}

// Skips the rest of a faulty line together with the line ends after it, but stops before a
// recovery token. Already standing on such a token it consumes nothing, which is why the loops
// that call it also check their own progress.
void synchronize_to_eol(ov_parser_state *state) {
    for (;;) {
        int32_t kind = parser_current(state)->kind;
        if (is_recovery_token(kind)) {
            return;
        }
        if (kind == OV_TOKEN_EOL) {
            parser_skip_eols(state);
            return;
        }
        parser_advance(state);
    }
}

void require_statement_end(ov_parser_state *state, const char *what) {
    const ov_token *token = parser_current(state);
    // A block keyword may follow on the same line, so a = 1 ENDIF is accepted. The keyword is not
    // consumed, because it belongs to the rule that opened the block.
    if (is_recovery_token(token->kind)) {
        return;
    }
    if (token->kind == OV_TOKEN_EOL) {
        parser_skip_eols(state);
        return;
    }
    parser_error(state, token, "expected end of line after %s", what);
    synchronize_to_eol(state);
}

// On failure the token stays, an error is reported and out is left as it was. Callers that need
// the token have to test the result or preset the pointer; out may be null.
bool consume(ov_parser_state *state, int32_t kind, const char *message, const ov_token **out) {
    if (!parser_check(state, kind)) {
        parser_error_found(state, message);
        return false;
    }
    const ov_token *token = parser_advance(state);
    if (out != nullptr) {
        *out = token;
    }
    return true;
}

// Counts one level of recursion and refuses at the limit, which bounds the call stack for deeply
// nested sources. A refusal does not count the level, so parser_leave_nesting belongs only to
// calls that returned true.
bool parser_enter_nesting(ov_parser_state *state) {
    if (state->nesting < OV_PARSER_MAX_NESTING) {
        ++state->nesting;
        return true;
    }
    if (state->depth_reported == 0) {
        state->depth_reported = 1;
        parser_error(state, parser_current(state),
                     "nesting too deep: more than %u nested expressions or statements",
                     OV_PARSER_MAX_NESTING);
    }
    // The rest of the statement is skipped, since parsing it at this depth was refused. The quiet
    // position is set after the skip: the levels that now unwind find this boundary token instead
    // of what they expect, and their complaints about it are dropped.
    while (!is_statement_boundary(parser_current(state)->kind)) {
        parser_advance(state);
    }
    state->quiet_position = state->position;
    return false;
}

void parser_leave_nesting(ov_parser_state *state) {
    if (state->nesting > 0) {
        --state->nesting;
    }
}

namespace {

// DO stands for both DO WHILE and DO CASE, which is why closes_block lists ENDDO and ENDCASE for
// this one opener.
bool opens_block(int32_t kind) {
    return kind == OV_TOKEN_IF || kind == OV_TOKEN_DO || kind == OV_TOKEN_FOR ||
           kind == OV_TOKEN_TRY;
}

bool closes_block(int32_t kind) {
    return kind == OV_TOKEN_ENDIF || kind == OV_TOKEN_ENDDO || kind == OV_TOKEN_ENDCASE ||
           kind == OV_TOKEN_NEXT || kind == OV_TOKEN_ENDTRY;
}

bool ends_declaration(int32_t kind) {
    return kind == OV_TOKEN_ENDFUNC || kind == OV_TOKEN_ENDPROC || kind == OV_TOKEN_ENDCLASS ||
           kind == OV_TOKEN_ENDMETHOD;
}

}  // namespace

// Skips the lines of a block statement that was refused, up to its closer. Otherwise its body and
// its closer would be taken as part of the enclosing block and end that too early. For a refused
// IF followed by lines with FOR, NEXT and ENDIF, open goes 1, 2, 1, 0 and the skip ends behind
// ENDIF. Other kinds of statement have nothing to skip.
void skip_unopened_statement(ov_parser_state *state, int32_t first_kind) {
    if (!opens_block(first_kind)) {
        return;
    }
    // Statements open blocks only at the start of a line; closers are block
    // keywords wherever they stand. The line of the refused opener is behind.
    uint64_t open = 1;
    bool line_start = false;
    for (;;) {
        int32_t kind = parser_current(state)->kind;
        if (kind == OV_TOKEN_EOF || ends_declaration(kind)) {
            // The construct never closes: the enclosing blocks end here too,
            // and their complaints about this token would only repeat that.
            state->quiet_position = state->position;
            return;
        }
        if (kind == OV_TOKEN_EOL) {
            line_start = true;
            parser_advance(state);
            continue;
        }
        // Any closer lowers the count, whether or not it fits its opener; only the depth is
        // tracked. At zero the closer is consumed with the rest of its line, so the enclosing
        // block continues at the next statement.
        if (closes_block(kind)) {
            if (--open == 0) {
                parser_advance(state);
                while (!is_statement_boundary(parser_current(state)->kind)) {
                    parser_advance(state);
                }
                parser_skip_eols(state);
                return;
            }
        } else if (line_start && opens_block(kind)) {
            ++open;
        }
        // Cleared after each token that is not a line end, so an opener counts only as the first
        // token of its line.
        line_start = false;
        parser_advance(state);
    }
}

// Bounds the growth of one operator or call chain. Up to the limit the new wrapper becomes the top
// of the chain; beyond it the wrapper is discarded and inner stays on top, so the parser can read
// the rest of the chain without a deeper tree. The caller has to go on with the returned node,
// since wrapper may be gone.
ov_ast_node *chain_link(uint32_t *links, ov_ast_node *wrapper, ov_ast_node *inner) {
    if (*links < OV_PARSER_MAX_TREE_DEPTH) {
        ++*links;
        return wrapper;
    }
    // inner has to be taken out of the wrapper before the wrapper is freed, because it is returned
    // and still in use. What else hangs on the wrapper goes with it.
    for (uint64_t i = 0; i < wrapper->child_count; ++i) {
        if (wrapper->children[i] == inner) {
            wrapper->children[i] = nullptr;
        }
    }
    ov_ast_free(wrapper);
    return inner;
}

// ---------------------------------------------------------------------------
// Node helpers.

ov_ast_node *node_at(ov_ast_kind kind, const ov_token *token, const char *text) {
    return ov_ast_new(kind, &token->location, text);
}

char *token_text_dup(const ov_token *token) {
    return ov_xstrndup(token->text, static_cast<size_t>(token->length));
}

// Drops the first and the last character, so a string token of length 5 gives the 3 characters
// between its quotes. Nothing else is changed. A token shorter than 2 has no pair of quotes and is
// copied whole.
char *token_unquoted_dup(const ov_token *token) {
    if (token->length < 2) {
        return token_text_dup(token);
    }
    return ov_xstrndup(token->text + 1, static_cast<size_t>(token->length - 2));
}

ov_ast_node *node_with_token_text(ov_ast_kind kind, const ov_token *token) {
    ov_ast_node *node = ov_ast_new(kind, &token->location, nullptr);
    // Token text is given by pointer and length, so it is copied into a terminated string, and the
    // node keeps that copy as its own.
    node->text = token_text_dup(token);
    return node;
}

// Makes a string literal node from a name, placed at the token at. A string token already has its
// quotes and is copied as it is; a bare name gets quotes, so later stages see one form.
ov_ast_node *name_literal(const ov_token *at, const ov_token *name) {
    ov_ast_node *node = ov_ast_new(OV_AST_LITERAL, &at->location, nullptr);
    if (name->kind == OV_TOKEN_STRING) {
        node->text = token_text_dup(name);
        return node;
    }
    size_t length = static_cast<size_t>(name->length);
    // Two quotes and the terminator make the 3 extra bytes: a name of 4 characters takes 7, with
    // quotes at 0 and 5 and the terminator at 6.
    char *text = static_cast<char *>(ov_xmalloc(length + 3));
    text[0] = '"';
    memcpy(text + 1, name->text, length);
    text[length + 1] = '"';
    text[length + 2] = '\0';
    node->text = text;
    return node;
}

// ---------------------------------------------------------------------------
// Shared parse functions.

// qualified-name -> STRING | IDENTIFIER { "." IDENTIFIER }
char *parse_qualified_name(ov_parser_state *state, const char *message,
                           ov_source_location *out_location) {
    // The caller owns the returned string and has to free it or give it to a node. Null is
    // returned only when the first token is unsuitable; that token is then not consumed, and
    // out_location keeps its earlier value.
    const ov_token *first = parser_current(state);
    if (first->kind == OV_TOKEN_STRING) {
        parser_advance(state);
        if (out_location != nullptr) {
            *out_location = first->location;
        }
        return token_unquoted_dup(first);
    }
    if (first->kind != OV_TOKEN_IDENTIFIER) {
        parser_error_found(state, message);
        return nullptr;
    }
    parser_advance(state);
    if (out_location != nullptr) {
        *out_location = first->location;
    }
    // Components are counted first and copied once, so a long dotted name costs
    // one allocation.
    uint64_t length = first->length;
    uint64_t end = state->position;
    const ov_token_array *tokens = state->tokens;
    // Reading end + 1 stays inside the array: the token at end is a DOT, so at least the closing
    // EOF follows it.
    while (tokens->items[end].kind == OV_TOKEN_DOT &&
           tokens->items[end + 1].kind == OV_TOKEN_IDENTIFIER) {
        // Each further component adds its length and one dot. For a.bc.d this gives 1 + 3 + 2 = 6,
        // and the allocation adds one byte for the terminator. The copy loop below runs to the
        // same end, so it writes exactly what was counted.
        length += 1 + tokens->items[end + 1].length;
        end += 2;
    }
    char *name = static_cast<char *>(ov_xmalloc(static_cast<size_t>(length) + 1));
    memcpy(name, first->text, static_cast<size_t>(first->length));
    size_t at = static_cast<size_t>(first->length);
    while (state->position < end) {
        parser_advance(state);  // the DOT
        const ov_token *part = parser_advance(state);
        name[at++] = '.';
        memcpy(name + at, part->text, static_cast<size_t>(part->length));
        at += static_cast<size_t>(part->length);
    }
    name[at] = '\0';
    // A dot left here has no identifier behind it. It is consumed first, so that the message names
    // the token after the dot; the components read so far are still returned as the name.
    if (parser_check(state, OV_TOKEN_DOT)) {
        parser_advance(state);
        parser_error_found(state, "expected name component after '.'");
    }
    return name;
}

// Returns a fixed word that must not be freed, or null after reporting. The token is consumed only
// when it names a kind. PUBLIC is accepted as another spelling of GLOBAL.
const char *module_kind_name_from_token(ov_parser_state *state, const ov_token **out_token) {
    const ov_token *token = parser_current(state);
    const char *word = nullptr;
    switch (token->kind) {
        case OV_TOKEN_FUNCTION:
            word = "FUNCTION";
            break;
        case OV_TOKEN_PROCEDURE:
            word = "PROCEDURE";
            break;
        case OV_TOKEN_CLASS:
            word = "CLASS";
            break;
        case OV_TOKEN_PUBLIC:
            word = "GLOBAL";
            break;
        case OV_TOKEN_IDENTIFIER:
            // These three words are no keywords of the scanner and arrive as identifiers, so they
            // are compared by text, ignoring case. They remain usable as ordinary names elsewhere.
            if (ov_ascii_iequal_text(token->text, token->length, "GLOBAL")) {
                word = "GLOBAL";
            } else if (ov_ascii_iequal_text(token->text, token->length, "NATIVE")) {
                word = "NATIVE";
            } else if (ov_ascii_iequal_text(token->text, token->length, "BUILTIN")) {
                word = "BUILTIN";
            }
            break;
        default:
            break;
    }
    if (word == nullptr) {
        parser_error(state, token,
                     "expected FUNCTION, PROCEDURE, CLASS, GLOBAL, NATIVE, or BUILTIN");
        return nullptr;
    }
    parser_advance(state);
    if (out_token != nullptr) {
        *out_token = token;
    }
    return word;
}

namespace {

// After AS: an IDENTIFIER or the NULL literal names the type, stored as the
// node's type name.
void parse_type_annotation(ov_parser_state *state, ov_ast_node *node) {
    // The copy is freed right after ov_ast_set_type_name, which therefore must not keep the
    // pointer. On an error the token stays where it is and the node has no type name from this
    // clause.
    const ov_token *token = parser_current(state);
    if (token->kind == OV_TOKEN_IDENTIFIER || token->kind == OV_TOKEN_NULL) {
        parser_advance(state);
        char *type_name = token_text_dup(token);
        ov_ast_set_type_name(node, type_name);
        free(type_name);
        return;
    }
    parser_error(state, token, "expected type name after AS; found %s",
                 ov_token_type_name(token->kind));
}

}  // namespace

// decl -> IDENTIFIER [AS type]
ov_ast_node *parse_variable_declaration(ov_parser_state *state, const char *message) {
    // Null means that there was no name, and nothing was consumed. A bad type after AS is
    // reported, but the declaration is still returned, so the name stays known.
    const ov_token *name = parser_current(state);
    if (name->kind != OV_TOKEN_IDENTIFIER) {
        parser_error_found(state, message);
        return nullptr;
    }
    parser_advance(state);
    ov_ast_node *decl = node_with_token_text(OV_AST_VAR_DECL, name);
    if (parser_match(state, OV_TOKEN_AS)) {
        parse_type_annotation(state, decl);
    }
    return decl;
}

// storage -> keyword decl {"," decl} statement-end
ov_ast_node *parse_storage_statement(ov_parser_state *state, ov_ast_kind kind, const char *what) {
    // The caller has checked the keyword, which is consumed here unseen. In PUBLIC a, 5 the loop
    // stops at 5 after the error, and the node is returned with the declaration of a; the rest of
    // the line is then skipped.
    const ov_token *keyword = parser_advance(state);
    ov_ast_node *node = node_at(kind, keyword, nullptr);
    do {
        ov_ast_node *decl = parse_variable_declaration(state, "expected variable name");
        if (decl == nullptr) {
            break;
        }
        ov_ast_add_child(node, decl);
    } while (parser_match(state, OV_TOKEN_COMMA));
    require_statement_end(state, what);
    return node;
}

// routine -> keyword name ["(" [decl {"," decl}] ")"] [AS type] statement-end
//            block end-keyword statement-end
ov_ast_node *parse_function_like(ov_parser_state *state, int32_t begin_keyword, int32_t end_keyword,
                                 ov_ast_kind kind, bool is_async) {
    // Parses a FUNCTION, PROCEDURE or METHOD; a leading ASYNC has already been consumed by the
    // caller and arrives as is_async. Null is returned only for a missing name. After later errors
    // the routine is still returned with what was read.
    const ov_token *keyword = parser_current(state);
    if (keyword->kind == begin_keyword) {
        parser_advance(state);
    } else {
        parser_error_found(state, "internal parser error: missing declaration keyword");
    }
    const ov_token *name = parser_current(state);
    if (name->kind != OV_TOKEN_IDENTIFIER) {
        parser_error_found(state, "expected routine name");
        synchronize_to_eol(state);
        return nullptr;
    }
    parser_advance(state);
    ov_ast_node *routine = node_at(kind, keyword, nullptr);
    routine->text = token_text_dup(name);
    if (is_async) {
        routine->flags |= OV_AST_FLAG_ASYNC;
    }

    // Without parentheses there is no PARAMETERS child, while empty parentheses give one without
    // children. The body block is therefore at index 0 or 1, and code that reads the tree has to
    // find it by kind or as the last child.
    if (parser_match(state, OV_TOKEN_LPAREN)) {
        ov_ast_node *parameters = node_at(OV_AST_PARAMETERS, name, "HEADER");
        if (!parser_check(state, OV_TOKEN_RPAREN)) {
            do {
                ov_ast_node *decl = parse_variable_declaration(state, "expected parameter name");
                if (decl == nullptr) {
                    break;
                }
                ov_ast_add_child(parameters, decl);
            } while (parser_match(state, OV_TOKEN_COMMA));
        }
        consume(state, OV_TOKEN_RPAREN, "expected ')' after parameter list", nullptr);
        ov_ast_add_child(routine, parameters);
    }
    if (parser_match(state, OV_TOKEN_AS)) {
        parse_type_annotation(state, routine);
    }

    const char *word = kind == OV_AST_FUNCTION_DECL    ? "FUNCTION"
                       : kind == OV_AST_PROCEDURE_DECL ? "PROCEDURE"
                                                       : "METHOD";
    char what[64];
    snprintf(what, sizeof what, "%s declaration", word);
    require_statement_end(state, what);

    int32_t terminators[1] = {end_keyword};
    ov_ast_add_child(routine, parse_block_until(state, terminators, 1));

    const char *end_word = ov_token_type_name(end_keyword);
    // Another block keyword or EOF ended the body. It is not consumed, because it may close an
    // enclosing construct; where nothing claims it, the progress check of the class or top-level
    // loop steps over it.
    if (!parser_check(state, end_keyword)) {
        char message[64];
        snprintf(message, sizeof message, "expected %s to close %s", end_word, word);
        parser_error_found(state, message);
        return routine;
    }
    parser_advance(state);
    require_statement_end(state, end_word);
    return routine;
}

// Collects statements up to a block keyword, EOF or one of the given terminators, which add to the
// fixed set of block keywords. The ending token is left for the caller to check. The result is
// never null, and an empty body is a block without children.
ov_ast_node *parse_block_until(ov_parser_state *state, const int32_t *terminators,
                               uint32_t terminator_count) {
    ov_ast_node *block = node_at(OV_AST_BLOCK, parser_current(state), nullptr);
    parser_skip_eols(state);
    while (!parser_check(state, OV_TOKEN_EOF)) {
        int32_t kind = parser_current(state)->kind;
        bool terminated = is_block_keyword(kind);
        for (uint32_t i = 0; i < terminator_count && !terminated; ++i) {
            terminated = kind == terminators[i];
        }
        if (terminated) {
            break;
        }
        uint64_t start = state->position;
        ov_ast_node *statement = parse_statement(state);
        if (statement != nullptr) {
            // If a statement came back null but consumed something, its own recovery has done the
            // work and parsing goes on from there. Only when the position did not move is the
            // token skipped here, with the rest of its line.
            ov_ast_add_child(block, statement);
        } else if (state->position == start && !parser_check(state, OV_TOKEN_EOF)) {
            parser_advance(state);
            synchronize_to_eol(state);
        }
        parser_skip_eols(state);
    }
    return block;
}

// ---------------------------------------------------------------------------
// Top-level declarations.

namespace {

// MODULE qualified-name [VERSION string] statement-end
ov_ast_node *parse_module_declaration(ov_parser_state *state) {
    const ov_token *keyword = parser_advance(state);
    char *name = parse_qualified_name(state, "expected module name", nullptr);
    if (name == nullptr) {
        synchronize_to_eol(state);
        return nullptr;
    }
    ov_ast_node *node = node_at(OV_AST_MODULE_DECL, keyword, nullptr);
    // The node takes over the allocated name, so it is not freed here, unlike version below.
    node->text = name;
    char *version = nullptr;
    if (parser_match(state, OV_TOKEN_VERSION)) {
        if (parser_check(state, OV_TOKEN_STRING)) {
            version = token_unquoted_dup(parser_advance(state));
        } else {
            parser_error_found(state, "expected quoted semantic version after VERSION");
        }
    }
    // A missing version and one that is not a string both end as 0.0.0, so a module node has a
    // version text in each case.
    ov_ast_set_type_name(node, version != nullptr ? version : "0.0.0");
    free(version);
    require_statement_end(state, "MODULE declaration");
    return node;
}

// kind symbol [AS name]: the head shared by IMPORT and EXPORT. False after a
// failure that drops the declaration (reported and synchronized); a bad name
// after AS is reported and the symbol's own name stays.
bool parse_symbol_clause(ov_parser_state *state, const char *symbol_message,
                         const char *alias_message, const char **kind_word, const ov_token **symbol,
                         const ov_token **alias) {
    *kind_word = module_kind_name_from_token(state, nullptr);
    // The kind has already been reported by module_kind_name_from_token; only the rest of the line
    // remains to be skipped.
    if (*kind_word == nullptr) {
        synchronize_to_eol(state);
        return false;
    }
    *symbol = parser_current(state);
    if ((*symbol)->kind != OV_TOKEN_IDENTIFIER) {
        parser_error_found(state, symbol_message);
        synchronize_to_eol(state);
        return false;
    }
    parser_advance(state);
    *alias = *symbol;
    // alias already points to the symbol, so it is usable without an AS and after a bad one:
    // FUNCTION Foo AS 5 is reported and keeps Foo. The bad token is left for the caller, whose
    // next check meets it.
    if (parser_match(state, OV_TOKEN_AS)) {
        if (parser_check(state, OV_TOKEN_IDENTIFIER)) {
            *alias = parser_advance(state);
        } else {
            parser_error_found(state, alias_message);
        }
    }
    return true;
}

// IMPORT [OPTIONAL] kind symbol [AS alias] FROM qualified-name [VERSION string]
ov_ast_node *parse_import_declaration(ov_parser_state *state) {
    const ov_token *keyword = parser_advance(state);
    const char *optional = parser_match(state, OV_TOKEN_OPTIONAL) ? ".T." : ".F.";
    const char *kind_word = nullptr;
    const ov_token *symbol = nullptr;
    const ov_token *local = nullptr;
    if (!parse_symbol_clause(state, "expected imported symbol name",
                             "expected local alias after AS", &kind_word, &symbol, &local)) {
        return nullptr;
    }
    if (!parser_check(state, OV_TOKEN_FROM)) {
        parser_error_found(state, "expected FROM after imported symbol");
        synchronize_to_eol(state);
        return nullptr;
    }
    parser_advance(state);
    // Preset to the keyword, because parse_qualified_name writes the location only when it finds a
    // name. The module literal then has a valid position even after an error.
    ov_source_location module_location = keyword->location;
    char *module_name =
        parse_qualified_name(state, "expected source module name after FROM", &module_location);
    char *constraint = nullptr;
    if (parser_match(state, OV_TOKEN_VERSION)) {
        if (parser_check(state, OV_TOKEN_STRING)) {
            constraint = token_unquoted_dup(parser_advance(state));
        } else {
            parser_error_found(state, "expected quoted version constraint after VERSION");
        }
    }

    // The text of the node is the local name, that is the alias if there is one, but its location
    // is the IMPORT keyword. The original symbol is kept separately as a child.
    ov_ast_node *node = node_with_token_text(OV_AST_IMPORT_DECL, local);
    node->location = keyword->location;
    ov_ast_set_type_name(node, kind_word);
    // The four children have fixed places: module name, version constraint, original symbol, and
    // the optional flag as .T. or .F. A missing name or constraint becomes an empty literal
    // instead of being left out, so the indexes do not shift.
    ov_ast_add_child(node, ov_ast_new(OV_AST_LITERAL, &module_location,
                                      module_name != nullptr ? module_name : ""));
    ov_ast_add_child(node,
                     node_at(OV_AST_LITERAL, keyword, constraint != nullptr ? constraint : ""));
    ov_ast_add_child(node, node_with_token_text(OV_AST_IDENTIFIER, symbol));
    ov_ast_add_child(node, node_at(OV_AST_LITERAL, keyword, optional));
    free(module_name);
    free(constraint);
    require_statement_end(state, "IMPORT declaration");
    return node;
}

// EXPORT kind symbol [AS name] statement-end
ov_ast_node *parse_export_declaration(ov_parser_state *state) {
    const ov_token *keyword = parser_advance(state);
    const char *kind_word = nullptr;
    const ov_token *symbol = nullptr;
    const ov_token *exported = nullptr;
    if (!parse_symbol_clause(state, "expected local symbol name", "expected exported name after AS",
                             &kind_word, &symbol, &exported)) {
        return nullptr;
    }
    // The text is the name seen from outside and the child is the local one: EXPORT FUNCTION Foo
    // AS Bar gives the text Bar, the type name FUNCTION and the child Foo. Without AS both are the
    // same.
    ov_ast_node *node = node_with_token_text(OV_AST_EXPORT_DECL, exported);
    node->location = keyword->location;
    ov_ast_set_type_name(node, kind_word);
    ov_ast_add_child(node, node_with_token_text(OV_AST_IDENTIFIER, symbol));
    require_statement_end(state, "EXPORT declaration");
    return node;
}

// PROPERTY name [AS type] ["=" expression] statement-end
ov_ast_node *parse_property_declaration(ov_parser_state *state) {
    const ov_token *keyword = parser_advance(state);
    const ov_token *name = parser_current(state);
    if (name->kind != OV_TOKEN_IDENTIFIER) {
        parser_error_found(state, "expected property name");
        synchronize_to_eol(state);
        return nullptr;
    }
    parser_advance(state);
    ov_ast_node *node = node_with_token_text(OV_AST_PROPERTY_DECL, name);
    node->location = keyword->location;
    if (parser_match(state, OV_TOKEN_AS)) {
        parse_type_annotation(state, node);
    }
    // The initial value becomes the only child, so a property without one has no children.
    if (parser_match(state, OV_TOKEN_EQUAL)) {
        ov_ast_add_child(node, parse_expression(state));
    }
    require_statement_end(state, "PROPERTY declaration");
    return node;
}

// CLASS name [AS base] statement-end { member } ENDCLASS statement-end
ov_ast_node *parse_class_declaration(ov_parser_state *state) {
    const ov_token *keyword = parser_advance(state);
    const ov_token *name = parser_current(state);
    if (name->kind != OV_TOKEN_IDENTIFIER) {
        parser_error_found(state, "expected class name");
        synchronize_to_eol(state);
        return nullptr;
    }
    parser_advance(state);
    ov_ast_node *node = node_with_token_text(OV_AST_CLASS_DECL, name);
    node->location = keyword->location;
    if (parser_match(state, OV_TOKEN_AS)) {
        if (parser_check(state, OV_TOKEN_IDENTIFIER)) {
            char *base = token_text_dup(parser_advance(state));
            ov_ast_set_type_name(node, base);
            free(base);
        } else {
            parser_error_found(state, "expected base class name after AS");
        }
    }
    require_statement_end(state, "CLASS declaration");

    for (;;) {
        const ov_token *token = parser_current(state);
        if (token->kind == OV_TOKEN_ENDCLASS || token->kind == OV_TOKEN_EOF) {
            break;
        }
        // Remembered for the progress check at the end of the loop. A stray ENDIF in a class, for
        // example, is reported, but synchronize_to_eol does not move over it; without the forced
        // step the loop would meet it again forever.
        uint64_t start = state->position;
        ov_ast_node *member = nullptr;
        if (token->kind == OV_TOKEN_PROPERTY) {
            member = parse_property_declaration(state);
        } else if (token->kind == OV_TOKEN_METHOD) {
            member = parse_function_like(state, OV_TOKEN_METHOD, OV_TOKEN_ENDMETHOD,
                                         OV_AST_METHOD_DECL, false);
        } else if (token->kind == OV_TOKEN_ASYNC) {
            // ASYNC is consumed before the test, so parse_function_like starts at METHOD and an
            // error points at the token that stands in its place.
            parser_advance(state);
            if (parser_check(state, OV_TOKEN_METHOD)) {
                member = parse_function_like(state, OV_TOKEN_METHOD, OV_TOKEN_ENDMETHOD,
                                             OV_AST_METHOD_DECL, true);
            } else {
                parser_error(state, parser_current(state),
                             "ASYNC inside CLASS must be followed by METHOD");
                synchronize_to_eol(state);
            }
        } else {
            const char *class_name =
                node->text != nullptr && node->text[0] != '\0' ? node->text : "<unnamed>";
            parser_error(state, token,
                         "expected PROPERTY, METHOD, ASYNC METHOD, or ENDCLASS in class '%s'; "
                         "found %s",
                         class_name, ov_token_type_name(token->kind));
            synchronize_to_eol(state);
        }
        if (member != nullptr) {
            ov_ast_add_child(node, member);
        }
        if (state->position == start && !parser_check(state, OV_TOKEN_EOF)) {
            parser_advance(state);
        }
        parser_skip_eols(state);
    }
    // The member loop ends only at ENDCLASS or EOF.
    if (!parser_match(state, OV_TOKEN_ENDCLASS)) {
        parser_error_found(state, "expected ENDCLASS to close CLASS");
    }
    // After a missing ENDCLASS the current token is EOF, which counts as a statement end, so no
    // second message follows.
    require_statement_end(state, "ENDCLASS");
    return node;
}

// Dispatches on the first token, which the declaration rules consume themselves; only ASYNC is
// consumed here. Null means that the item was dropped after an error had been reported.
ov_ast_node *parse_top_level_item(ov_parser_state *state) {
    const ov_token *token = parser_current(state);
    switch (token->kind) {
        case OV_TOKEN_MODULE:
            return parse_module_declaration(state);
        case OV_TOKEN_IMPORT:
            return parse_import_declaration(state);
        case OV_TOKEN_EXPORT:
            return parse_export_declaration(state);
        case OV_TOKEN_PUBLIC:
            return parse_storage_statement(state, OV_AST_PUBLIC, "module PUBLIC declaration");
        case OV_TOKEN_FUNCTION:
            return parse_function_like(state, OV_TOKEN_FUNCTION, OV_TOKEN_ENDFUNC,
                                       OV_AST_FUNCTION_DECL, false);
        case OV_TOKEN_PROCEDURE:
            return parse_function_like(state, OV_TOKEN_PROCEDURE, OV_TOKEN_ENDPROC,
                                       OV_AST_PROCEDURE_DECL, false);
        case OV_TOKEN_ASYNC:
            parser_advance(state);
            if (parser_check(state, OV_TOKEN_FUNCTION)) {
                return parse_function_like(state, OV_TOKEN_FUNCTION, OV_TOKEN_ENDFUNC,
                                           OV_AST_FUNCTION_DECL, true);
            }
            if (parser_check(state, OV_TOKEN_PROCEDURE)) {
                return parse_function_like(state, OV_TOKEN_PROCEDURE, OV_TOKEN_ENDPROC,
                                           OV_AST_PROCEDURE_DECL, true);
            }
            parser_error(state, parser_current(state),
                         "ASYNC at top level must be followed by FUNCTION or PROCEDURE");
            synchronize_to_eol(state);
            return nullptr;
        case OV_TOKEN_CLASS:
            return parse_class_declaration(state);
        default:
            parser_error(state, token,
                         "expected MODULE, IMPORT, EXPORT, PUBLIC, ASYNC FUNCTION, ASYNC "
                         "PROCEDURE, FUNCTION, PROCEDURE, or CLASS at top level; found %s",
                         ov_token_type_name(token->kind));
            synchronize_to_eol(state);
            return nullptr;
    }
}

// ---------------------------------------------------------------------------
// Tree-depth bound.
//
// Left-associative chains deepen the tree without recursion in the parser: in
// a+b+c the first operand sinks one level per operator, and in a.b.c() or
// f()() the object does. One chain stops growing once it alone passes the
// bound (chain_link), so a refused source never builds more than that; where
// chains of several levels add up, the depth is only known once the item is
// built, so each finished top-level item is walked once (heap stack, no
// recursion) and cut where a path would exceed OV_PARSER_MAX_TREE_DEPTH nodes:
// the deepest allowed node loses its children and the excess is reported once
// per item.

struct depth_item {
    // A node still to be visited and its level in the finished tree.
    ov_ast_node *node;
    uint32_t depth;
};

// A growing array used as a stack, so the walk over a deep tree uses heap memory and not the call
// stack. It owns the array and frees it in the destructor; copying is disabled because two copies
// would free the same memory.
struct depth_stack {
    depth_item *items = nullptr;
    size_t count = 0;
    size_t capacity = 0;

    depth_stack() = default;
    depth_stack(const depth_stack &) = delete;
    depth_stack &operator=(const depth_stack &) = delete;
    ~depth_stack() { free(items); }

    void push(ov_ast_node *node, uint32_t depth) {
        // The capacity starts at 64 and doubles. The first call passes a null pointer to the
        // reallocation, which then acts as an allocation.
        if (count == capacity) {
            capacity = capacity == 0 ? 64 : capacity * 2;
            items = static_cast<depth_item *>(ov_xrealloc(items, capacity * sizeof *items));
        }
        items[count++] = {node, depth};
    }
};

void enforce_tree_depth(ov_parser_state *state, depth_stack &stack, ov_ast_node *item) {
    // The Program node is level 1, so a top-level item starts at level 2.
    stack.count = 0;
    stack.push(item, 2);
    while (stack.count != 0) {
        depth_item current = stack.items[--stack.count];
        ov_ast_node *node = current.node;
        // A leaf at the deepest allowed level is fine: only a node with children there would
        // exceed the bound.
        if (node->child_count == 0) {
            continue;
        }
        if (current.depth < OV_PARSER_MAX_TREE_DEPTH) {
            // Pushed from last to first, so that the first child is popped next and the tree is
            // visited in source order. The first excess found, and so the reported one, is then
            // the leftmost.
            for (uint64_t i = node->child_count; i > 0; --i) {
                if (node->children[i - 1] != nullptr) {
                    stack.push(node->children[i - 1], current.depth + 1);
                }
            }
            continue;
        }
        // The flag is shared with parser_enter_nesting, so an item that already got its nesting
        // error while being parsed gets no second one here. The cut below is made in either case.
        if (state->depth_reported == 0) {
            state->depth_reported = 1;
            const ov_ast_node *first = node->children[0] != nullptr ? node->children[0] : node;
            ov_diag_add_ex(state->diagnostics, OV_DIAG_ERROR, "OV1101", &first->location, 1,
                           "nesting too deep: the syntax tree would exceed %u levels",
                           OV_PARSER_MAX_TREE_DEPTH);
        }
        for (uint64_t i = 0; i < node->child_count; ++i) {
            ov_ast_free(node->children[i]);
        }
        // Set to zero after the children are freed, so that freeing the tree later does not reach
        // them again.
        node->child_count = 0;
    }
}

}  // namespace

}  // namespace ov_compiler

using namespace ov_compiler;

ov_ast_node *ov_parse_program(const ov_token_array *tokens, ov_diag *diagnostics) {
    // An unusable token array gives an empty Program node without a diagnostic. The test for a
    // final EOF is what the unchecked reads in parser_current and parser_peek rely on.
    if (tokens == nullptr || tokens->count == 0 || tokens->items == nullptr ||
        tokens->items[tokens->count - 1].kind != OV_TOKEN_EOF) {
        ov_source_location start{"<source>", 0, 1, 1};
        return ov_ast_new(OV_AST_PROGRAM, &start, nullptr);
    }
    ov_parser_state state{};
    state.tokens = tokens;
    state.diagnostics = diagnostics;
    // The zeroed state would make token 0 the quiet one and swallow an error there, so the value
    // for no quiet token is set explicitly.
    state.quiet_position = UINT64_MAX;

    ov_ast_node *program = node_at(OV_AST_PROGRAM, parser_current(&state), nullptr);
    // One stack serves the whole program: its array is kept from item to item, and
    // enforce_tree_depth only resets the count.
    depth_stack stack;
    parser_skip_eols(&state);
    while (!parser_check(&state, OV_TOKEN_EOF)) {
        uint64_t start = state.position;
        // Both are reset for each item, so a nesting error in one routine does not hide errors in
        // the next.
        state.depth_reported = 0;
        state.quiet_position = UINT64_MAX;
        ov_ast_node *item = parse_top_level_item(&state);
        if (item != nullptr) {
            // The item is cut to the allowed depth before it joins the program, so the tree that
            // is returned holds the bound throughout.
            enforce_tree_depth(&state, stack, item);
            ov_ast_add_child(program, item);
        }
        // Covers a stray block keyword at the top level, such as an ENDIF without IF: it is
        // reported, recovery stops before it, and this step moves past it.
        if (state.position == start && !parser_check(&state, OV_TOKEN_EOF)) {
            parser_advance(&state);
        }
        parser_skip_eols(&state);
    }
    return program;
}
