// Expressions: precedence levels, prefix operators, primary forms and the
// postfix chain.
//
//   expression -> and { OR and }
//   and        -> equality { AND equality }
//   equality   -> comparison { ("=" | "==" | "!=" | "<>" | "#") comparison }
//   comparison -> term { ("<" | "<=" | ">" | ">=") term }
//   term       -> factor { ("+" | "-") factor }
//   factor     -> unary { ("*" | "/" | "%") unary }
//   unary      -> (NOT | "+" | "-" | AWAIT) unary | primary { postfix }
//   postfix    -> "." member-name | "[" expression "]" | "(" [arguments] ")"
//
// Every binary level is left-associative and none recurses on its own chain, so
// a+b+c... costs no native stack; a chain stops growing the tree once it alone
// would pass the depth bound (chain_link), and the exact depth is checked after
// each top-level item (parser.cpp). Recursion happens only through unary,
// which opens a nesting level. Operator texts stay as written (".AND.", "and",
// "<>", "#"); semantic analysis interprets the spellings.
#include "compiler/parser_internal.h"
#include "runtime/platform/platform.h"

namespace ov_compiler {

namespace {

using parse_level = ov_ast_node *(*)(ov_parser_state *);

// Each token kind stands in one of these six tables. A kind listed in two would be taken by the
// tighter level, whose loop sees the token first, and the looser level would not get to it.
constexpr int32_t kOrOperators[] = {OV_TOKEN_OR};
constexpr int32_t kAndOperators[] = {OV_TOKEN_AND};
constexpr int32_t kEqualityOperators[] = {OV_TOKEN_EQUAL, OV_TOKEN_EQUAL_EQUAL, OV_TOKEN_BANG_EQUAL,
                                          OV_TOKEN_NOT_EQUAL_ANGLE, OV_TOKEN_NOT_EQUAL_HASH};
constexpr int32_t kComparisonOperators[] = {OV_TOKEN_LESS, OV_TOKEN_LESS_EQUAL, OV_TOKEN_GREATER,
                                            OV_TOKEN_GREATER_EQUAL};
constexpr int32_t kTermOperators[] = {OV_TOKEN_PLUS, OV_TOKEN_MINUS};
constexpr int32_t kFactorOperators[] = {OV_TOKEN_STAR, OV_TOKEN_SLASH, OV_TOKEN_PERCENT};

// Reads operands with `next`, the tighter level, and folds them into `left` as it goes. For a - b
// - c the first round makes Binary(-, a, b) and the second Binary(-, that, c). For 1 + 2 * 3 the
// term level asks parse_factor for its right side, which returns 2 * 3 already joined.
template <size_t N>
ov_ast_node *parse_binary_level(ov_parser_state *state, const int32_t (&operators)[N],
                                parse_level next) {
    ov_ast_node *left = next(state);
    // Counts the operators of this one chain. Operands start counts of their own when `next` runs
    // its loop.
    uint32_t links = 0;
    for (;;) {
        int32_t kind = parser_current(state)->kind;
        bool is_operator = false;
        for (int32_t candidate : operators) {
            is_operator = is_operator || kind == candidate;
        }
        if (!is_operator) {
            return left;
        }
        const ov_token *op = parser_advance(state);
        // The right side comes from `next`, not from this level: reading it at the same level
        // would take the rest of the chain and make a - b - c mean a - (b - c).
        ov_ast_node *right = next(state);
        // The node gets the operator's text and position, not those of its left operand.
        ov_ast_node *binary = node_with_token_text(OV_AST_BINARY, op);
        ov_ast_add_child(binary, left);
        ov_ast_add_child(binary, right);
        left = chain_link(&links, binary, left);
    }
}

// File-local because only parse_equality uses it. As comparison binds tighter, a < b == c < d
// compares the two results with each other.
ov_ast_node *parse_comparison(ov_parser_state *state) {
    return parse_binary_level(state, kComparisonOperators, parse_term);
}

// Stands in for an operand that could not be read, so that callers can add the result as a child
// without a null test. It reports nothing itself.
ov_ast_node *error_literal(const ov_token *token) {
    return node_at(OV_AST_LITERAL, token, "<error>");
}

// expression {"," expression} appended to `node`, up to (not including) `close`;
// an immediate `close` gives no element.
void parse_expression_list(ov_parser_state *state, ov_ast_node *node, int32_t close) {
    if (parser_check(state, close)) {
        return;
    }
    do {
        ov_ast_add_child(node, parse_expression(state));
    } while (parser_match(state, OV_TOKEN_COMMA));
}

// NEW name "(" [arguments] ")"
ov_ast_node *parse_new(ov_parser_state *state) {
    const ov_token *keyword = parser_advance(state);
    if (!parser_check(state, OV_TOKEN_IDENTIFIER)) {
        parser_error_found(state, "expected class name after NEW");
        return node_at(OV_AST_NEW, keyword, "<error>");
    }
    const ov_token *name = parser_advance(state);
    ov_ast_node *node = node_at(OV_AST_NEW, keyword, nullptr);
    node->text = token_text_dup(name);
    // The result is not tested, so the arguments are still read when the "(" is missing.
    consume(state, OV_TOKEN_LPAREN, "expected '(' after class name in NEW expression", nullptr);
    parse_expression_list(state, node, OV_TOKEN_RPAREN);
    consume(state, OV_TOKEN_RPAREN, "expected ')' after constructor arguments", nullptr);
    return node;
}

// "{" "|" [name {"," name}] "|" expression "}"
ov_ast_node *parse_code_block(ov_parser_state *state) {
    const ov_token *brace = parser_advance(state);
    parser_advance(state);  // the first '|'
    ov_ast_node *node = node_at(OV_AST_CODE_BLOCK, brace, nullptr);
    // A second "|" right after the first means an empty parameter list, and this match consumes it
    // as the closing one.
    if (!parser_match(state, OV_TOKEN_PIPE)) {
        const ov_token *name = nullptr;
        if (consume(state, OV_TOKEN_IDENTIFIER, "expected code-block parameter name", &name)) {
            ov_ast_add_child(node, node_with_token_text(OV_AST_VAR_DECL, name));
            while (parser_match(state, OV_TOKEN_COMMA)) {
                if (!parser_check(state, OV_TOKEN_IDENTIFIER)) {
                    parser_error_found(state, "expected code-block parameter name");
                    break;
                }
                ov_ast_add_child(node,
                                 node_with_token_text(OV_AST_VAR_DECL, parser_advance(state)));
            }
        }
        consume(state, OV_TOKEN_PIPE, "expected '|' after code-block parameters", nullptr);
    }
    ov_ast_add_child(node, parse_expression(state));
    consume(state, OV_TOKEN_RBRACE, "expected '}' after code block", nullptr);
    return node;
}

// "{" [key ":" value {"," key ":" value}] "}"
ov_ast_node *parse_map(ov_parser_state *state) {
    ov_ast_node *node = node_at(OV_AST_MAP, parser_advance(state), nullptr);
    if (!parser_check(state, OV_TOKEN_RBRACE)) {
        do {
            ov_ast_node *entry = node_at(OV_AST_MAP_ENTRY, parser_current(state), nullptr);
            ov_ast_add_child(entry, parse_expression(state));
            if (!parser_match(state, OV_TOKEN_COLON)) {
                parser_error_found(state, "expected ':' between map key and value");
            }
            // The value is read even after a missing ":", which keeps two children in each entry:
            // {"a" 1} is reported once here and still pairs "a" with 1.
            ov_ast_add_child(entry, parse_expression(state));
            ov_ast_add_child(node, entry);
        } while (parser_match(state, OV_TOKEN_COMMA));
    }
    consume(state, OV_TOKEN_RBRACE, "expected '}' after map literal", nullptr);
    return node;
}

// Reads one operand without its postfix chain, and returns a node on failure too.
ov_ast_node *parse_primary(ov_parser_state *state) {
    const ov_token *token = parser_current(state);
    switch (token->kind) {
        case OV_TOKEN_IDENTIFIER:
            return node_with_token_text(OV_AST_IDENTIFIER, parser_advance(state));
        case OV_TOKEN_NUMBER:
        case OV_TOKEN_DECIMAL:
        case OV_TOKEN_STRING:
        case OV_TOKEN_BOOL_TRUE:
        case OV_TOKEN_BOOL_FALSE:
        case OV_TOKEN_NULL:
            return node_with_token_text(OV_AST_LITERAL, parser_advance(state));
        case OV_TOKEN_NEW:
            return parse_new(state);
        case OV_TOKEN_LPAREN: {
            // Parentheses keep a node of their own. This is why (f)(1) is a computed call: its
            // callee is a Grouping, not an Identifier.
            ov_ast_node *node = node_at(OV_AST_GROUPING, parser_advance(state), nullptr);
            ov_ast_add_child(node, parse_expression(state));
            consume(state, OV_TOKEN_RPAREN, "expected ')' after expression", nullptr);
            return node;
        }
        case OV_TOKEN_LBRACKET: {
            ov_ast_node *node = node_at(OV_AST_ARRAY, parser_advance(state), nullptr);
            parse_expression_list(state, node, OV_TOKEN_RBRACKET);
            consume(state, OV_TOKEN_RBRACKET, "expected ']' after array literal", nullptr);
            return node;
        }
        case OV_TOKEN_LBRACE:
            // No expression starts with "|", so one token of lookahead tells a code block from a
            // map.
            if (parser_peek(state, 1)->kind == OV_TOKEN_PIPE) {
                return parse_code_block(state);
            }
            return parse_map(state);
        default:
            break;
    }
    parser_error(state, token, "expected expression; found %s", ov_token_type_name(token->kind));
    ov_ast_node *node = error_literal(token);
    // Tokens that close or separate an enclosing construct are left to it.
    switch (token->kind) {
        case OV_TOKEN_EOL:
        case OV_TOKEN_COMMA:
        case OV_TOKEN_RPAREN:
        case OV_TOKEN_RBRACKET:
        case OV_TOKEN_RBRACE:
            break;
        default:
            // Other tokens are consumed, so the parser moves past them: in 1 + * 2 the "*" is
            // dropped and becomes the right operand as an error literal.
            if (!is_recovery_token(token->kind)) {
                parser_advance(state);
            }
            break;
    }
    return node;
}

// Takes over `object` and wraps it once per suffix, innermost first: a.b[1] becomes Index(Member
// b(a), 1).
ov_ast_node *parse_postfix_chain(ov_parser_state *state, ov_ast_node *object) {
    uint32_t links = 0;
    for (;;) {
        const ov_token *token = parser_current(state);
        if (token->kind == OV_TOKEN_DOT) {
            parser_advance(state);
            object = chain_link(&links, parse_member_after_dot(state, token, object), object);
        } else if (token->kind == OV_TOKEN_LBRACKET) {
            parser_advance(state);
            object = chain_link(
                &links,
                parse_index_after_bracket(state, token, object, "expected ']' after index"),
                object);
        } else if (token->kind == OV_TOKEN_LPAREN) {
            parser_advance(state);
            ov_ast_node *call;
            // f(1) turns the Identifier into Call "f" with 1 as its first child. In a.b(1) the
            // Call has no text, its first child is the Member and the arguments start at the
            // second. In f(1)(2) the object is already a Call, so the second call is a computed
            // one.
            if (object->kind == OV_AST_IDENTIFIER && object->text != nullptr &&
                object->text[0] != '\0') {
                // A named call: the Call takes over the Identifier's name and
                // location, so consumers tell it from a computed call by its text.
                call = object;
                call->kind = OV_AST_CALL;
            } else {
                call = node_at(OV_AST_CALL, token, nullptr);
                ov_ast_add_child(call, object);
            }
            parse_expression_list(state, call, OV_TOKEN_RPAREN);
            consume(state, OV_TOKEN_RPAREN, "expected ')' after call arguments", nullptr);
            // A named call reuses the object's node and adds no level above it, so it does not
            // count as a link.
            object = call == object ? call : chain_link(&links, call, object);
        } else {
            return object;
        }
    }
}

// The operand of a prefix goes back through parse_unary, so - - x opens a nesting level for each
// sign. NOT binds like a sign: NOT a = b is read as (NOT a) = b.
ov_ast_node *parse_unary_level(ov_parser_state *state) {
    const ov_token *token = parser_current(state);
    switch (token->kind) {
        case OV_TOKEN_NOT:
        case OV_TOKEN_PLUS:
        case OV_TOKEN_MINUS: {
            // Prefix operators bind tighter than every binary operator but looser
            // than the postfix chain, which is applied inside the operand.
            ov_ast_node *node = node_with_token_text(OV_AST_UNARY, parser_advance(state));
            ov_ast_add_child(node, parse_unary(state));
            return node;
        }
        case OV_TOKEN_AWAIT: {
            ov_ast_node *node = node_at(OV_AST_AWAIT, parser_advance(state), "AWAIT");
            ov_ast_add_child(node, parse_unary(state));
            return node;
        }
        default:
            return parse_postfix_chain(state, parse_primary(state));
    }
}

}  // namespace

ov_ast_node *parse_member_after_dot(ov_parser_state *state, const ov_token *dot,
                                    ov_ast_node *object) {
    ov_ast_node *member = node_at(OV_AST_MEMBER, dot, nullptr);
    const ov_token *name = parser_current(state);
    if (is_member_name_token(name->kind)) {
        member->text = token_text_dup(parser_advance(state));
    } else {
        parser_error(state, name, "expected member name after '.'; found %s",
                     ov_token_type_name(name->kind));
        // Both branches store a heap copy, so ownership of the text does not depend on whether the
        // name was valid.
        member->text = ov_xstrdup("<error>");
    }
    ov_ast_add_child(member, object);
    return member;
}

ov_ast_node *parse_index_after_bracket(ov_parser_state *state, const ov_token *bracket,
                                       ov_ast_node *object, const char *message) {
    ov_ast_node *index = node_at(OV_AST_INDEX, bracket, nullptr);
    // The object must be added before the index: consumers can tell the two apart only by their
    // order.
    ov_ast_add_child(index, object);
    ov_ast_add_child(index, parse_expression(state));
    consume(state, OV_TOKEN_RBRACKET, message, nullptr);
    return index;
}

ov_ast_node *parse_expression(ov_parser_state *state) {
    return parse_binary_level(state, kOrOperators, parse_and);
}

ov_ast_node *parse_and(ov_parser_state *state) {
    return parse_binary_level(state, kAndOperators, parse_equality);
}

// A single "=" is an operator at this level, so a = b yields a Binary node here. Called directly,
// this level leaves AND unread: in BETWEEN 2 AND 5 the first call returns 2 and the word AND is
// still current.
ov_ast_node *parse_equality(ov_parser_state *state) {
    return parse_binary_level(state, kEqualityOperators, parse_comparison);
}

ov_ast_node *parse_term(ov_parser_state *state) {
    return parse_binary_level(state, kTermOperators, parse_factor);
}

ov_ast_node *parse_factor(ov_parser_state *state) {
    return parse_binary_level(state, kFactorOperators, parse_unary);
}

ov_ast_node *parse_unary(ov_parser_state *state) {
    // A refused level consumes no token and is not left again, since parser_leave_nesting must
    // pair with a successful entry only.
    if (!parser_enter_nesting(state)) {
        return error_literal(parser_current(state));
    }
    // The level stays open while the whole operand is read, so ((1)) holds three at once, while 1
    // + 1 + 1 opens and closes one level three times.
    ov_ast_node *node = parse_unary_level(state);
    parser_leave_nesting(state);
    return node;
}

}  // namespace ov_compiler
