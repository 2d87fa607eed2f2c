// ZCONNECT and CREATE TABLE: database statements written in statement form and
// compiled as ordinary calls, so that analysis, lowering and the virtual
// machine see nothing special.
//
//   ZCONNECT USING path                  -> ExprStmt(Call "ZCONNECT"(Literal path))
//   CREATE TABLE name ON DATA db FROM src [SCHEMA ONLY]
//     -> ExprStmt(Call(Member "CreateTableFromJson"(db), Literal name, src, Literal .T./.F.))
//
// None of the words is a lexer keyword except FROM; the others are identifiers
// compared ASCII case-insensitively. A statement that fails yields an ExprStmt
// without children, so no call is compiled.
#include <stdlib.h>
#include <string.h>

#include "compiler/parser_internal.h"
#include "runtime/platform/platform.h"

namespace ov_compiler {

namespace {

bool token_is_word(const ov_token *token, const char *word) {
    return token->kind == OV_TOKEN_IDENTIFIER &&
           ov_ascii_iequal_text(token->text, token->length, word);
}

// Consumes the identifier `word` or reports "<message>; found <kind>".
bool consume_word(ov_parser_state *state, const char *word, const char *message) {
    if (!token_is_word(parser_current(state), word)) {
        parser_error_found(state, message);
        return false;
    }
    parser_advance(state);
    return true;
}

// The unquoted path: the source texts of every token up to the end of the line,
// joined with nothing between them, between double quotes. Null when the
// length does not fit the size type.
char *join_path_tokens(const ov_token_array *tokens, uint64_t first, uint64_t end) {
    size_t length = 2;
    for (uint64_t i = first; i < end; ++i) {
        uint64_t part = tokens->items[i].length;
        if (part > SIZE_MAX - 1 - length) {
            return nullptr;
        }
        length += static_cast<size_t>(part);
    }
    char *text = static_cast<char *>(ov_xmalloc(length + 1));
    size_t at = 0;
    text[at++] = '"';
    for (uint64_t i = first; i < end; ++i) {
        memcpy(text + at, tokens->items[i].text, static_cast<size_t>(tokens->items[i].length));
        at += static_cast<size_t>(tokens->items[i].length);
    }
    text[at++] = '"';
    text[at] = '\0';
    return text;
}

}  // namespace

bool is_zconnect_statement(const ov_token_array *tokens, uint64_t index) {
    return index < tokens->count && token_is_word(&tokens->items[index], "ZCONNECT");
}

bool is_create_table_statement(const ov_token_array *tokens, uint64_t index) {
    return index + 1 < tokens->count && token_is_word(&tokens->items[index], "CREATE") &&
           token_is_word(&tokens->items[index + 1], "TABLE");
}

// ZCONNECT USING (STRING | token...) statement-end
ov_ast_node *parse_zconnect_statement(ov_parser_state *state) {
    const ov_token *word = parser_advance(state);
    ov_ast_node *node = node_at(OV_AST_EXPR_STMT, word, nullptr);
    if (!consume_word(state, "USING", "expected USING after ZCONNECT")) {
        synchronize_to_eol(state);
        return node;
    }
    const ov_token *first = parser_current(state);
    if (is_statement_boundary(first->kind)) {
        parser_error_at(state, first, "OV1036",
                        "expected a configuration path after ZCONNECT USING");
        require_statement_end(state, "ZCONNECT USING statement");
        return node;
    }
    ov_ast_node *path;
    if (first->kind == OV_TOKEN_STRING) {
        path = node_with_token_text(OV_AST_LITERAL, parser_advance(state));
    } else {
        // Spaces between the tokens are not part of the path: "config / db.conf"
        // and "config/db.conf" name the same file.
        uint64_t start = state->position;
        while (!is_statement_boundary(parser_current(state)->kind)) {
            parser_advance(state);
        }
        char *text = join_path_tokens(state->tokens, start, state->position);
        if (text == nullptr) {
            parser_error(state, first, "ZCONNECT configuration path is too long");
            return node;
        }
        path = node_at(OV_AST_LITERAL, first, nullptr);
        path->text = text;
    }
    ov_ast_node *call = node_at(OV_AST_CALL, word, "ZCONNECT");
    ov_ast_add_child(call, path);
    ov_ast_add_child(node, call);
    require_statement_end(state, "ZCONNECT USING statement");
    return node;
}

// CREATE TABLE name ON DATA expression FROM expression [SCHEMA ONLY] statement-end
ov_ast_node *parse_create_table_from_json_statement(ov_parser_state *state) {
    const ov_token *create = parser_advance(state);
    ov_ast_node *node = node_at(OV_AST_EXPR_STMT, create, nullptr);
    if (!consume_word(state, "TABLE", "expected TABLE after CREATE")) {
        synchronize_to_eol(state);
        return node;
    }
    const ov_token *name = parser_current(state);
    if (name->kind != OV_TOKEN_IDENTIFIER && name->kind != OV_TOKEN_STRING) {
        parser_error_at(state, name, "OV1035",
                        "expected a table identifier or string literal after CREATE TABLE");
        synchronize_to_eol(state);
        return node;
    }
    parser_advance(state);
    if (!consume_word(state, "ON", "expected ON after CREATE TABLE name") ||
        !consume_word(state, "DATA", "expected DATA after ON")) {
        synchronize_to_eol(state);
        return node;
    }
    ov_ast_node *database = parse_expression(state);
    if (!parser_check(state, OV_TOKEN_FROM)) {
        parser_error_found(state, "expected FROM after database expression");
        ov_ast_free(database);
        synchronize_to_eol(state);
        return node;
    }
    parser_advance(state);
    ov_ast_node *source = parse_expression(state);
    ov_ast_node *schema_only = nullptr;
    const ov_token *schema = parser_current(state);
    if (token_is_word(schema, "SCHEMA")) {
        parser_advance(state);
        if (!consume_word(state, "ONLY", "expected ONLY after SCHEMA")) {
            ov_ast_free(database);
            ov_ast_free(source);
            synchronize_to_eol(state);
            return node;
        }
        schema_only = node_at(OV_AST_LITERAL, schema, ".T.");
    } else {
        schema_only = node_at(OV_AST_LITERAL, create, ".F.");
    }

    ov_ast_node *method = node_at(OV_AST_MEMBER, create, "CreateTableFromJson");
    ov_ast_add_child(method, database);
    ov_ast_node *call = node_at(OV_AST_CALL, create, nullptr);
    ov_ast_add_child(call, method);
    ov_ast_add_child(call, name_literal(name, name));
    ov_ast_add_child(call, source);
    ov_ast_add_child(call, schema_only);
    ov_ast_add_child(node, call);
    require_statement_end(state, "CREATE TABLE ON DATA FROM statement");
    return node;
}

}  // namespace ov_compiler
