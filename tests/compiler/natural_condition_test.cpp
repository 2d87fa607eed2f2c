// Natural-language conditions: plan maps with their key order (golden), the
// grammar's precedence and words (table of compact plans), broken conditions
// with their exact diagnostics, and the two limits: each reported once per
// statement, and deep conditions parsed without deep native recursion.
#include <gtest/gtest.h>
#include <pthread.h>

#include <string>
#include <vector>

#include "vm/find_contract.h"
#include "compiler/support/front_end.h"
#include "compiler/support/tree_text.h"
#include "runtime/ast.h"

namespace {

std::string in_routine(const std::string &body) {
    return "PROCEDURE p\n" + body + "\nENDPROC\n";
}

// The plan (argument 6) of a statement's ZARNOFIND call: the Assign's call is
// its second child, ITERATE's the one before its Block.
const ov_ast_node *plan_of(const ov_ast_node *statement) {
    if (statement == nullptr || statement->child_count < 2) {
        return nullptr;
    }
    const ov_ast_node *call = statement->kind == OV_AST_FOR_EACH
                                  ? statement->children[statement->child_count - 2]
                                  : statement->children[1];
    return call->child_count == OV_FIND_ARGUMENT_COUNT ? call->children[OV_FIND_ARG_PLAN] : nullptr;
}

// ---------------------------------------------------------------------------
// Golden: every test word, atom, quantifier and capture form, printed whole so
// that the key order of each map shows.

TEST(NaturalConditionGolden, PlansKeepTheirKeyOrder) {
    parsed_source parsed(read_test_data("compiler/natural/conditions.zs"));
    std::string output;
    for (uint64_t i = 0; parsed.statement(i) != nullptr; ++i) {
        output += tree_dump(plan_of(parsed.statement(i)));
    }
    EXPECT_EQ(output + parsed.diagnostics(),
              read_test_data("compiler/natural/conditions.expected"));
}

// ---------------------------------------------------------------------------
// Compact plans: VALIDATE FROM TEXT s WHERE <condition> INTO r.

struct plan_case {
    const char *condition;
    const char *plan;
};

const plan_case kPlanCases[] = {
    // AND binds tighter than OR; chains are left-associative; parentheses
    // override and leave no wrapper.
    {"CONTAINS 'a' OR CONTAINS 'b' AND CONTAINS 'c'",
     "{op: \"OR\", left: {op: \"CONTAINS\", value: 'a'}, right: {op: \"AND\", left: {op: "
     "\"CONTAINS\", value: 'b'}, right: {op: \"CONTAINS\", value: 'c'}}}"},
    {"(CONTAINS 'a' OR CONTAINS 'b') AND CONTAINS 'c'",
     "{op: \"AND\", left: {op: \"OR\", left: {op: \"CONTAINS\", value: 'a'}, right: {op: "
     "\"CONTAINS\", value: 'b'}}, right: {op: \"CONTAINS\", value: 'c'}}"},
    {"CONTAINS 'a' OR CONTAINS 'b' OR CONTAINS 'c'",
     "{op: \"OR\", left: {op: \"OR\", left: {op: \"CONTAINS\", value: 'a'}, right: {op: "
     "\"CONTAINS\", value: 'b'}}, right: {op: \"CONTAINS\", value: 'c'}}"},
    {"((( CONTAINS 'a' )))", "{op: \"CONTAINS\", value: 'a'}"},
    // NOT NOT cancels; the NOT of IS NOT BLANK is part of the test.
    {"NOT NOT CONTAINS 'a'", "{op: \"CONTAINS\", value: 'a'}"},
    {"NOT NOT NOT CONTAINS 'a'", "{op: \"NOT\", child: {op: \"CONTAINS\", value: 'a'}}"},
    {"NOT (IS BLANK)", "{op: \"NOT\", child: {op: \"IS_BLANK\"}}"},
    {"IS NOT BLANK", "{op: \"IS_NOT_BLANK\"}"},
    {"NOT (NOT CONTAINS 'a' AND CONTAINS 'b')",
     "{op: \"NOT\", child: {op: \"AND\", left: {op: \"NOT\", child: {op: \"CONTAINS\", value: "
     "'a'}}, right: {op: \"CONTAINS\", value: 'b'}}}"},
    // STARTS goes with WITH, STARTING with FROM.
    {"STARTS WITH 'x'", "{op: \"STARTS_WITH\", value: 'x'}"},
    {"STARTING FROM 'x'", "{op: \"STARTS_WITH\", value: 'x'}"},
    {"ENDING WITH 'x'", "{op: \"ENDS_WITH\", value: 'x'}"},
    {"EQUALS prefix + 'x'", "{op: \"EQUALS\", value: (prefix + 'x')}"},
    {"MATCHES REGEX pattern", "{op: \"REGEX\", value: pattern}"},
    // Values stop before AND and OR unless parenthesised.
    {"CONTAINS (a OR b)", "{op: \"CONTAINS\", value: Grouping((a OR b))}"},
    {"CONTAINS a = b", "{op: \"CONTAINS\", value: (a = b)}"},
    // Words in any case, spread over lines.
    {"contains 'a'\n and\n not\n contains 'b'\n or\n digits\n followed\n by\n letter",
     "{op: \"OR\", left: {op: \"AND\", left: {op: \"CONTAINS\", value: 'a'}, right: {op: \"NOT\", "
     "child: {op: \"CONTAINS\", value: 'b'}}}, right: {op: \"PATTERN\", items: [{atom: \"DIGIT\", "
     "quantifier: {kind: \"ONE\"}}, {atom: \"LETTER\", quantifier: {kind: \"ONE\"}}]}}"},
    // ONE OF is an atom, ONE OR MORE a quantifier.
    {"ONE OF 'aeiou'",
     "{op: \"PATTERN\", items: [{value: 'aeiou', atom: \"ONE_OF\", quantifier: {kind: "
     "\"ONE\"}}]}"},
    {"ONE OR MORE LETTERS",
     "{op: \"PATTERN\", items: [{atom: \"LETTER\", quantifier: {kind: \"ONE_OR_MORE\"}}]}"},
    {"ONE OR MORE ONE OF 'ab'",
     "{op: \"PATTERN\", items: [{value: 'ab', atom: \"ONE_OF\", quantifier: {kind: "
     "\"ONE_OR_MORE\"}}]}"},
    {"BETWEEN 2 AND 4 LETTERS",
     "{op: \"PATTERN\", items: [{atom: \"LETTER\", quantifier: {kind: \"BETWEEN\", min: 2, max: "
     "4}}]}"},
    {"EXACTLY 3 DIGITS",
     "{op: \"PATTERN\", items: [{atom: \"DIGIT\", quantifier: {kind: \"EXACTLY\", min: 3}}]}"},
    {"AT MOST n - 1 TAB",
     "{op: \"PATTERN\", items: [{atom: \"TAB\", quantifier: {kind: \"AT_MOST\", max: (n - "
     "1)}}]}"},
    // A pattern ends the condition unless AND or OR follows.
    {"DIGIT FOLLOWED BY 'x' AND IS NOT BLANK",
     "{op: \"AND\", left: {op: \"PATTERN\", items: [{atom: \"DIGIT\", quantifier: {kind: "
     "\"ONE\"}}, {value: 'x', atom: \"LITERAL\", quantifier: {kind: \"ONE\"}}]}, right: {op: "
     "\"IS_NOT_BLANK\"}}"},
    // CAPTURE without AS gives an empty name.
    {"CAPTURE OPTIONAL WHITESPACE",
     "{op: \"PATTERN\", items: [{atom: \"WHITESPACE\", quantifier: {kind: \"OPTIONAL\"}, "
     "capture: \"\"}]}"},
};

class NaturalConditionPlans : public testing::TestWithParam<plan_case> {};

TEST_P(NaturalConditionPlans, BuildsThePlan) {
    parsed_source parsed(
        in_routine(std::string("VALIDATE FROM TEXT s WHERE ") + GetParam().condition + " INTO r"));
    EXPECT_EQ(parsed.diagnostics(), "");
    EXPECT_EQ(tree_text(plan_of(parsed.statement(0))), GetParam().plan);
}

INSTANTIATE_TEST_SUITE_P(Conditions, NaturalConditionPlans, testing::ValuesIn(kPlanCases));

// An atom without CAPTURE leaves AS to the statement: ITERATE takes its match
// variable from it. With CAPTURE, AS names the capture instead.
TEST(NaturalConditionPlans, AsAfterAPatternBelongsToIterate) {
    parsed_source plain(in_routine("ITERATE FROM TEXT s WHERE DIGITS AS x\nENDITERATE"));
    EXPECT_EQ(plain.diagnostics(), "");
    EXPECT_EQ(plain.statement(0)->children[0]->text, std::string("x"));

    parsed_source captured(
        in_routine("ITERATE FROM TEXT s WHERE CAPTURE DIGITS AS x AS m\nENDITERATE"));
    EXPECT_EQ(captured.diagnostics(), "");
    EXPECT_EQ(tree_text(plan_of(captured.statement(0))),
              "{op: \"PATTERN\", items: [{atom: \"DIGIT\", quantifier: {kind: \"ONE\"}, capture: "
              "\"x\"}]}");
    EXPECT_EQ(captured.statement(0)->children[0]->text, std::string("m"));
}

// NEWLINE cannot match inside a line: refused in FIND over LINES only.
TEST(NaturalConditionPlans, NewlineIsRefusedOnlyOverLines) {
    const char *accepted[] = {
        "FIND FROM TEXT s ALL TEXT WHERE NEWLINE INTO r",
        "FIND FROM TEXT s ALL MATCHES WHERE NEWLINE INTO r",
        "VALIDATE FROM TEXT s WHERE NEWLINE INTO r",
        "REPLACE FROM TEXT s WHERE NEWLINE WITH ' ' INTO r",
        "SPLIT FROM TEXT s WHERE NEWLINE INTO r",
    };
    for (const char *statement : accepted) {
        EXPECT_EQ(parse_text(in_routine(statement)).diagnostics, "") << statement;
    }
    EXPECT_EQ(parse_text(in_routine("FIND FROM TEXT s FIRST 2 line WHERE 'a' FOLLOWED BY newline "
                                    "INTO r"))
                  .diagnostics,
              "t:2:53: error ZRG1104: NEWLINE cannot be matched after the input has been divided "
              "into LINES. Use IS BLANK, or search ALL MATCHES in TEXT mode.\n");
}

// ---------------------------------------------------------------------------
// Broken conditions: VALIDATE FROM TEXT s WHERE <condition> INTO r inside a
// routine; the condition starts at line 2, column 28.

struct broken_condition {
    const char *name;
    const char *condition;
    const char *diagnostics;
};

const broken_condition kBrokenConditions[] = {
    {"missing_condition", "", "t:2:29: error ZRG1001: expected a condition after WHERE\n"},
    {"stop_word_after_and", "CONTAINS 'a' AND LIMIT",
     "t:2:45: error ZRG1001: expected a condition after WHERE\n"
     "t:2:45: error ZRG1501: VALIDATE requires INTO <destination>\n"
     "t:2:51: error OV1101: expected end of line after expression statement\n"},
    {"closing_parenthesis_first", ") OR CONTAINS 'a'",
     "t:2:28: error ZRG1001: expected a condition after WHERE\n"
     "t:2:28: error ZRG1501: VALIDATE requires INTO <destination>\n"
     "t:2:28: error OV1101: expected expression; found RPAREN\n"
     "t:2:28: error OV1101: expected end of line after expression statement\n"},
    {"unclosed_parenthesis", "(CONTAINS 'a' OR CONTAINS 'b'",
     "t:2:58: error OV1101: expected ')' after natural pattern condition; found IDENTIFIER\n"},
    {"dot_and_is_no_operator", "CONTAINS 'a' .AND. CONTAINS 'b'",
     "t:2:41: error ZRG1501: VALIDATE requires INTO <destination>\n"
     "t:2:41: error OV1101: expected expression; found AND\n"
     "t:2:47: error OV1101: expected end of line after expression statement\n"},
    {"ends_without_with", "ENDS 'x'",
     "t:2:33: error ZRG1001: expected WITH after ENDS/ENDING; found STRING\n"},
    {"starts_without_with", "STARTS 'x'",
     "t:2:35: error ZRG1001: expected WITH after STARTS; found STRING\n"},
    {"starting_with", "STARTING WITH 'x'",
     "t:2:37: error ZRG1001: expected FROM after STARTING; found IDENTIFIER\n"
     "t:2:42: error ZRG1501: VALIDATE requires INTO <destination>\n"
     "t:2:46: error OV1101: expected end of line after expression statement\n"},
    {"matches_without_regex", "MATCHES 'x'",
     "t:2:36: error ZRG1001: expected REGEX after MATCHES; found STRING\n"},
    {"is_without_blank", "IS NOT EMPTY",
     "t:2:35: error ZRG1001: expected BLANK after IS; found IDENTIFIER\n"
     "t:2:35: error ZRG1501: VALIDATE requires INTO <destination>\n"
     "t:2:41: error OV1101: expected end of line after expression statement\n"},
    {"followed_without_by", "DIGIT FOLLOWED LETTER",
     "t:2:43: error ZRG1001: expected BY after FOLLOWED; found IDENTIFIER\n"},
    {"between_without_and", "BETWEEN 1 4 DIGITS",
     "t:2:38: error ZRG1001: expected AND in BETWEEN quantifier; found NUMBER\n"},
    {"at_without_least_or_most", "AT 2 DIGITS",
     "t:2:31: error ZRG1001: expected LEAST or MOST after AT\n"
     "t:2:31: error ZRG1001: expected a natural pattern atom; found NUMBER\n"
     "t:2:33: error ZRG1501: VALIDATE requires INTO <destination>\n"
     "t:2:40: error OV1101: expected end of line after expression statement\n"},
    {"any_without_character", "ANY LETTER",
     "t:2:32: error ZRG1001: expected CHARACTER after ANY; found IDENTIFIER\n"
     "t:2:32: error ZRG1501: VALIDATE requires INTO <destination>\n"
     "t:2:39: error OV1101: expected end of line after expression statement\n"},
    {"word_without_kind", "WORD 'x'",
     "t:2:33: error ZRG1001: expected CHARACTER, CHARACTERS, or BOUNDARY after WORD\n"
     "t:2:33: error ZRG1501: VALIDATE requires INTO <destination>\n"
     "t:2:37: error OV1101: expected end of line after expression statement\n"},
    {"one_or_without_more", "ONE OR 'x'",
     "t:2:32: error ZRG1001: expected OF after ONE; found OR\n"
     "t:2:32: error OV1101: expected expression; found OR\n"
     "t:2:35: error ZRG1501: VALIDATE requires INTO <destination>\n"
     "t:2:39: error OV1101: expected end of line after expression statement\n"},
    {"none_without_of", "NONE 'x'",
     "t:2:33: error ZRG1001: expected OF after NONE; found STRING\n"},
    {"character_without_between", "CHARACTER 'a' AND 'z'",
     "t:2:38: error ZRG1001: expected BETWEEN after CHARACTER; found STRING\n"},
    {"character_between_without_and", "CHARACTER BETWEEN 'a' 'z'",
     "t:2:50: error ZRG1001: expected AND in CHARACTER BETWEEN; found STRING\n"},
    {"start_without_of", "START TEXT",
     "t:2:34: error ZRG1001: expected OF after START; found IDENTIFIER\n"},
    {"start_of_other", "START OF WORD",
     "t:2:37: error ZRG1001: expected TEXT or LINE after START OF\n"
     "t:2:37: error ZRG1501: VALIDATE requires INTO <destination>\n"
     "t:2:42: error OV1101: expected end of line after expression statement\n"},
    {"end_without_of", "END LINE",
     "t:2:32: error ZRG1001: expected OF after END; found IDENTIFIER\n"},
    {"end_of_other", "END OF FILE",
     "t:2:35: error ZRG1001: expected TEXT or LINE after END OF\n"
     "t:2:35: error ZRG1501: VALIDATE requires INTO <destination>\n"
     "t:2:40: error OV1101: expected end of line after expression statement\n"},
    {"unknown_atom", "42",
     "t:2:28: error ZRG1001: expected a natural pattern atom; found NUMBER\n"},
    {"capture_as_without_name", "CAPTURE DIGITS AS 1",
     "t:2:46: error OV1101: expected capture name after AS; found NUMBER\n"
     "t:2:46: error ZRG1501: VALIDATE requires INTO <destination>\n"
     "t:2:48: error OV1101: expected end of line after expression statement\n"},
};

class NaturalConditionBroken : public testing::TestWithParam<broken_condition> {};

TEST_P(NaturalConditionBroken, ReportsExactly) {
    std::string source =
        in_routine(std::string("VALIDATE FROM TEXT s WHERE ") + GetParam().condition + " INTO r");
    EXPECT_EQ(parse_text(source).diagnostics, GetParam().diagnostics);
}

INSTANTIATE_TEST_SUITE_P(Conditions, NaturalConditionBroken, testing::ValuesIn(kBrokenConditions),
                         [](const testing::TestParamInfo<broken_condition> &info) {
                             return std::string(info.param.name);
                         });

// ---------------------------------------------------------------------------
// Limits.

// Nodes of `kind` whose "op" is `op`, counted without recursion.
uint64_t count_ops(const ov_ast_node *root, const char *op) {
    std::string quoted = std::string("\"") + op + "\"";
    uint64_t count = 0;
    std::vector<const ov_ast_node *> pending{root};
    while (!pending.empty()) {
        const ov_ast_node *node = pending.back();
        pending.pop_back();
        if (node->kind == OV_AST_MAP_ENTRY && node->child_count == 2 &&
            node->children[0]->text == std::string("\"op\"") && node->children[1]->text == quoted) {
            ++count;
        }
        for (uint64_t i = 0; i < node->child_count; ++i) {
            pending.push_back(node->children[i]);
        }
    }
    return count;
}

// "CONTAINS 'a'" joined by `count` times " AND CONTAINS 'a'".
std::string and_chain(int count) {
    std::string condition = "CONTAINS 'a'";
    for (int i = 0; i < count; ++i) {
        condition += " AND CONTAINS 'a'";
    }
    return condition;
}

std::string nested(int depth, const std::string &inner) {
    return std::string(depth, '(') + inner + std::string(depth, ')');
}

std::string validate(const std::string &condition) {
    return "VALIDATE FROM TEXT s WHERE " + condition + " INTO r";
}

TEST(NaturalConditionLimits, OperatorsBeyondTheLimitAreReportedOnceAndDropped) {
    parsed_source at_limit(in_routine(validate(and_chain(2048))));
    EXPECT_EQ(at_limit.diagnostics(), "");
    EXPECT_EQ(count_ops(at_limit.program(), "AND"), 2048u);

    // The 2,049th AND is the first one reported; the plan keeps 2,048.
    parsed_source beyond(in_routine(validate(and_chain(2100))));
    std::string column = std::to_string(28 + 12 + 2048 * 17 + 1);
    EXPECT_EQ(beyond.diagnostics(),
              "t:2:" + column +
                  ": error ZRG1706: Natural Pattern condition exceeds the 2048-operator complexity "
                  "limit\n");
    EXPECT_EQ(count_ops(beyond.program(), "AND"), 2048u);
    EXPECT_EQ(count_ops(beyond.program(), "CONTAINS"), 2049u);

    // NOT words beyond the limit are consumed and ignored: three of them do
    // not wrap the last term.
    parsed_source nots(in_routine(validate(and_chain(2048) + " OR NOT NOT NOT CONTAINS 'b'")));
    EXPECT_EQ(count_ops(nots.program(), "NOT"), 0u);
    EXPECT_EQ(count_ops(nots.program(), "OR"), 0u);
    EXPECT_EQ(nots.error_count(), 1u);

    // Each statement starts counting afresh and reports its own excess.
    parsed_source two(in_routine(validate(and_chain(2049)) + "\n" + validate(and_chain(2049))));
    EXPECT_EQ(two.error_count(), 2u);
    EXPECT_NE(two.diagnostics().find("t:3:"), std::string::npos);
}

TEST(NaturalConditionLimits, NestingBeyondTheLimitIsReportedOnceAndSkipped) {
    parsed_source at_limit(in_routine(validate(nested(1024, "CONTAINS 'a'"))));
    EXPECT_EQ(at_limit.diagnostics(), "");
    EXPECT_EQ(tree_text(plan_of(at_limit.statement(0))), "{op: \"CONTAINS\", value: 'a'}");

    // The 1,025th "(" is reported; everything up to its ")" is skipped, so
    // the plan is the invalid one and the statement still ends well.
    std::string deep = nested(1025, "CONTAINS 'a' OR (IS BLANK)");
    parsed_source beyond(in_routine(validate(deep + " AND " + deep)));
    EXPECT_EQ(beyond.diagnostics(),
              "t:2:1052: error ZRG1705: Natural Pattern condition nesting exceeds the 1024-level "
              "safety limit\n");
    EXPECT_EQ(tree_text(plan_of(beyond.statement(0))),
              "{op: \"AND\", left: {op: \"INVALID\"}, right: {op: \"INVALID\"}}");

    parsed_source two(
        in_routine(validate(nested(1025, "DIGIT")) + "\n" + validate(nested(1025, "DIGIT"))));
    EXPECT_EQ(two.error_count(), 2u);
}

// Right-nested groups each holding an operator: the deepest plan the limits
// allow stays inside the parser's tree-depth bound, so the only complaint is
// the condition's own.
TEST(NaturalConditionLimits, DeepPlansFitTheTreeDepthBound) {
    std::string condition = "CONTAINS 'a'";
    for (int i = 0; i < 1024; ++i) {
        condition = "NOT CONTAINS 'a' AND (" + condition + ")";
    }
    parsed_source parsed(in_routine(validate(condition)));
    EXPECT_EQ(parsed.diagnostics(), "");
    EXPECT_EQ(count_ops(parsed.program(), "AND"), 1024u);
    EXPECT_EQ(count_ops(parsed.program(), "NOT"), 1024u);
}

// The parenthesis levels live on the heap: conditions at both limits parse
// on a thread of 128 KiB. A recursive descent would need three frames per
// level, 3,072 frames in all, which cannot fit in 42 bytes each.
void *parse_deep_conditions(void *) {
    parsed_source parsed(in_routine(validate(nested(1024, and_chain(2048))) + "\n" +
                                    validate(nested(1100, "CONTAINS 'a'"))));
    return new std::string(parsed.diagnostics());
}

TEST(NaturalConditionLimits, DeepConditionsNeedLittleNativeStack) {
    pthread_attr_t attributes;
    ASSERT_EQ(pthread_attr_init(&attributes), 0);
    ASSERT_EQ(pthread_attr_setstacksize(&attributes, 128 * 1024), 0);
    pthread_t thread;
    ASSERT_EQ(pthread_create(&thread, &attributes, parse_deep_conditions, nullptr), 0);
    pthread_attr_destroy(&attributes);
    void *out = nullptr;
    ASSERT_EQ(pthread_join(thread, &out), 0);
    std::string *diagnostics = static_cast<std::string *>(out);
    EXPECT_EQ(*diagnostics,
              "t:3:1052: error ZRG1705: Natural Pattern condition nesting exceeds the 1024-level "
              "safety limit\n");
    delete diagnostics;
}

}  // namespace
