// Natural-language statements: golden trees for every statement form, the
// eleven ZARNOFIND arguments each form passes, and a table of broken
// statements with their exact diagnostics (code, line:column and text).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vm/find_contract.h"
#include "compiler/support/front_end.h"
#include "compiler/support/tree_text.h"
#include "runtime/ast.h"
#include "vm/builtins.h"

namespace {

std::string in_routine(const std::string &body) {
    return "PROCEDURE p\n" + body + "\nENDPROC\n";
}

// ---------------------------------------------------------------------------
// Golden programs: tests/data/compiler/natural/<name>.zs parses to the tree and
// diagnostics in <name>.expected.

class NaturalGolden : public testing::TestWithParam<const char *> {};

// The parameter is the bare golden name. The same base yields both the source path and the
// expected path, so a golden is a pair of files that differ in extension.
TEST_P(NaturalGolden, MatchesExpectedTreeAndDiagnostics) {
    std::string base = std::string("compiler/natural/") + GetParam();
    std::string source = read_test_data(base + ".zs");
    // Stops here on an empty source, since comparing the result of parsing nothing would say
    // nothing about the statements. Printing base tells which golden is concerned.
    ASSERT_FALSE(source.empty()) << base;
    front_end_result result = parse_text(source);
    // The tree text comes first and the diagnostics follow directly, with no separator, so the
    // .expected file must hold both in that order. A change in either one fails the comparison.
    EXPECT_EQ(result.output + result.diagnostics, read_test_data(base + ".expected"));
}

// The same four names are written out again in the loop of EveryCallMatchesTheBuiltInTable. A new
// golden has to be added in both places to get both checks.
INSTANTIATE_TEST_SUITE_P(Statements, NaturalGolden,
                         testing::Values("find", "replace", "iterate", "recovery"));

// Every ZARNOFIND call of the golden programs has exactly the arity the
// built-in table gives the name, which is the contract's id.
TEST(NaturalContract, EveryCallMatchesTheBuiltInTable) {
    // Ties the name to the id in the contract header before the id is used for the row lookup
    // below. If the two disagreed, the arity checks could be reading the row of another built-in,
    // so the test stops here.
    ASSERT_EQ(ov_builtin_id_for_name(OV_FIND_BUILTIN_NAME), OV_FIND_BUILTIN_ID);
    const ov_builtin_definition *row = ov_builtin_definition_for_id(OV_FIND_BUILTIN_ID);
    // Must be an ASSERT: row is dereferenced by the next two lines, and an EXPECT would carry on
    // with a null pointer.
    ASSERT_NE(row, nullptr);
    // Minimum and maximum are both the contract's count, so the built-in has a fixed arity and no
    // optional trailing arguments. Adding an argument to the contract means changing both bounds
    // in the table along with the constant.
    EXPECT_EQ(row->min_args, OV_FIND_ARGUMENT_COUNT);
    EXPECT_EQ(row->max_args, OV_FIND_ARGUMENT_COUNT);

    // The recovery golden is included on purpose of the rule that calls built from broken
    // statements carry the full argument count too, just as ShapesStayComplete checks on single
    // statements.
    for (const char *name : {"find", "replace", "iterate", "recovery"}) {
        // Holds the parse result for this round of the loop. The node pointers in pending are used
        // within the same round, while parsed is still alive.
        parsed_source parsed(read_test_data(std::string("compiler/natural/") + name + ".zs"));
        // Walks the whole tree with an explicit stack in place of recursion, starting at the
        // program node. This finds calls at any depth, such as those inside ITERATE bodies. The
        // stack is never given a null root by way of an empty list: it starts with one entry and
        // the loop ends when the last one is popped.
        std::vector<const ov_ast_node *> pending{parsed.program()};
        int calls = 0;
        while (!pending.empty()) {
            const ov_ast_node *node = pending.back();
            pending.pop_back();
            // The null test must come before the comparison, because building a std::string from a
            // null pointer is undefined. The kind test limits the match to calls, so another node
            // carrying the same text is not counted.
            if (node->kind == OV_AST_CALL && node->text != nullptr &&
                std::string(node->text) == OV_FIND_BUILTIN_NAME) {
                ++calls;
                // An EXPECT lets the walk go on after a mismatch, so one run lists the calls with
                // a wrong count, by golden name and source line.
                EXPECT_EQ(node->child_count, OV_FIND_ARGUMENT_COUNT)
                    << name << " line " << node->location.line;
            }
            // Children are pushed for calls as well as for other nodes, so a call nested in
            // another call's arguments is also checked. Taking nodes from the back visits the last
            // child first, which does no harm because the checks do not depend on order.
            for (uint64_t i = 0; i < node->child_count; ++i) {
                pending.push_back(node->children[i]);
            }
        }
        // Without this a golden that produced no ZARNOFIND call would pass, since the arity check
        // above would simply not run.
        EXPECT_GT(calls, 0) << name;
    }
}

// ---------------------------------------------------------------------------
// The arguments each form passes, one statement per row. `shape` is the
// statement node with its target and call; the plan is always CONTAINS 'a'
// unless the row is about something else.

struct argument_case {
    // One statement without the routine around it; the test adds that. It may contain line breaks.
    const char *statement;
    // Compared as exact text with the output of tree_text, so spacing, quote style and the
    // parentheses around a compound expression such as (k * 2) all count.
    const char *shape;
};

// A macro and not a constant, because the rows rely on the compiler joining adjacent string
// literals, which does not work with a variable. It is undefined again right after the table.
#define PLAN_A "{op: \"CONTAINS\", value: 'a'}"

// Reading a row: after the source and its kind come selection, count, start, unit, plan, flags,
// limit, one form-specific value and the mode, eleven in all. FIRST 2 LINES thus gives "FIRST", 2,
// 1, "LINES", while ALTERNATE MATCHES STARTING WITH k * 2 leaves the count at 0 and puts (k * 2)
// in the start. A limit of -1 stands where no LIMIT was written. The tenth argument is the
// replacement in REPLACE, KEEP DELIMITERS in SPLIT and WITH DETAILS in FIND. Flags begin with "u";
// IGNORE CASE adds i, MULTILINE m and DOT MATCHES NEWLINE s, whereas CASE SENSITIVE adds nothing.
const argument_case kArgumentCases[] = {
    // REPLACE: no selection, or ALL MATCHES, passes ALL, 0, 1.
    {"REPLACE FROM TEXT s WHERE CONTAINS 'a' WITH 'b' INTO t",
     "Assign(t, ZARNOFIND(s, \"TEXT\", \"ALL\", 0, 1, \"MATCHES\", " PLAN_A
     ", \"u\", -1, 'b', \"REPLACE\"))"},
    {"REPLACE FROM TEXT s ALL MATCHES WHERE CONTAINS 'a' WITH 'b' INTO t",
     "Assign(t, ZARNOFIND(s, \"TEXT\", \"ALL\", 0, 1, \"MATCHES\", " PLAN_A
     ", \"u\", -1, 'b', \"REPLACE\"))"},
    // FIRST MATCH counts one; FIRST 3 MATCHES takes the expression.
    {"REPLACE FROM TEXT s FIRST MATCH WHERE CONTAINS 'a' WITH 'b' INTO t",
     "Assign(t, ZARNOFIND(s, \"TEXT\", \"FIRST\", 1, 1, \"MATCHES\", " PLAN_A
     ", \"u\", -1, 'b', \"REPLACE\"))"},
    {"REPLACE FROM TEXT s FIRST 3 MATCHES WHERE CONTAINS 'a' WITH 'b' INTO t",
     "Assign(t, ZARNOFIND(s, \"TEXT\", \"FIRST\", 3, 1, \"MATCHES\", " PLAN_A
     ", \"u\", -1, 'b', \"REPLACE\"))"},
    {"REPLACE FROM TEXT s EXCEPT LAST MATCHES WHERE CONTAINS 'a' WITH 'b' INTO t",
     "Assign(t, ZARNOFIND(s, \"TEXT\", \"EXCEPT_LAST\", 1, 1, \"MATCHES\", " PLAN_A
     ", \"u\", -1, 'b', \"REPLACE\"))"},
    {"REPLACE FROM TEXT s ALTERNATE MATCHES STARTING WITH k * 2 WHERE CONTAINS 'a' WITH 'b' "
     "INTO t",
     "Assign(t, ZARNOFIND(s, \"TEXT\", \"ALTERNATE\", 0, (k * 2), \"MATCHES\", " PLAN_A
     ", \"u\", -1, 'b', \"REPLACE\"))"},
    // INTO takes any assignment target.
    {"REPLACE FROM 'a.txt' WHERE CONTAINS 'a' WITH 'b' INTO m[\"k\"].v",
     "Assign(m[\"k\"].v, ZARNOFIND('a.txt', \"PATH\", \"ALL\", 0, 1, \"MATCHES\", " PLAN_A
     ", \"u\", -1, 'b', \"REPLACE\"))"},
    // The flag letters keep their order whatever the order of the options.
    {"SPLIT FROM FILE f WHERE CONTAINS 'a' DOT MATCHES NEWLINE MULTILINE IGNORE CASE INTO t",
     "Assign(t, ZARNOFIND(f, \"FILE\", \"ALL\", 0, 1, \"MATCHES\", " PLAN_A
     ", \"uims\", -1, .F., \"SPLIT\"))"},
    {"SPLIT FROM TEXT s WHERE CONTAINS 'a' CASE SENSITIVE KEEP DELIMITERS LIMIT 4 INTO t",
     "Assign(t, ZARNOFIND(s, \"TEXT\", \"ALL\", 0, 1, \"MATCHES\", " PLAN_A
     ", \"u\", 4, .T., \"SPLIT\"))"},
    {"VALIDATE FROM TEXT s WHERE CONTAINS 'a' MULTILINE INTO t.ok",
     "Assign(t.ok, ZARNOFIND(s, \"TEXT\", \"ALL\", 0, 1, \"TEXT\", " PLAN_A
     ", \"um\", -1, .T., \"VALIDATE\"))"},
    // FIND: FIRST and LAST always read a count; EXCEPT before a unit counts one.
    {"FIND FROM TEXT s FIRST 2 LINES WHERE CONTAINS 'a' INTO r",
     "Assign(r, ZARNOFIND(s, \"TEXT\", \"FIRST\", 2, 1, \"LINES\", " PLAN_A
     ", \"u\", -1, .F., \"INTO\"))"},
    {"FIND FROM TEXT s EXCEPT FIRST WORD WHERE CONTAINS 'a' COUNT TO n",
     "Assign(n, ZARNOFIND(s, \"TEXT\", \"EXCEPT_FIRST\", 1, 1, \"WORDS\", " PLAN_A
     ", \"u\", -1, .F., \"COUNT\"))"},
    {"FIND FROM TEXT s EXCEPT LAST n MATCH WHERE CONTAINS 'a' INTO r",
     "Assign(r, ZARNOFIND(s, \"TEXT\", \"EXCEPT_LAST\", n, 1, \"MATCHES\", " PLAN_A
     ", \"u\", -1, .F., \"INTO\"))"},
    // Both STARTING WITH forms of FIND; the later one wins.
    {"FIND FROM TEXT s ALTERNATE STARTING WITH 2 TEXT STARTING WITH 5 WHERE CONTAINS 'a' INTO r",
     "Assign(r, ZARNOFIND(s, \"TEXT\", \"ALTERNATE\", 0, 5, \"TEXT\", " PLAN_A
     ", \"u\", -1, .F., \"INTO\"))"},
    {"FIND FROM TEXT s ALL LINES WHERE CONTAINS 'a' WITH DETAILS IGNORE CASE LIMIT 10 INTO r",
     "Assign(r, ZARNOFIND(s, \"TEXT\", \"ALL\", 0, 1, \"LINES\", " PLAN_A
     ", \"ui\", 10, .T., \"INTO\"))"},
    // Words in any case, spread over lines.
    {"find\n from\n text s\n all\n lines\n where\n contains 'a'\n into\n r",
     "Assign(r, ZARNOFIND(s, \"TEXT\", \"ALL\", 0, 1, \"LINES\", " PLAN_A
     ", \"u\", -1, .F., \"INTO\"))"},
    // A path keeps its quotes, whichever they were.
    {"FIND FROM \"dir/a b.txt\" ALL TEXT WHERE CONTAINS 'a' INTO r",
     "Assign(r, ZARNOFIND(\"dir/a b.txt\", \"PATH\", \"ALL\", 0, 1, \"TEXT\", " PLAN_A
     ", \"u\", -1, .F., \"INTO\"))"},
};

#undef PLAN_A

// Empty fixture that gives the table's rows to the TEST_P. The plain TEST further down shares the
// name but not the parameters: it runs as NaturalArguments, the table as
// Statements/NaturalArguments, so a test filter needs a leading wildcard to select both.
class NaturalArguments : public testing::TestWithParam<argument_case> {};

// Parses one row as the first statement of a routine and compares the whole statement, target
// included, not just the call.
TEST_P(NaturalArguments, PassesTheContractArguments) {
    parsed_source parsed(in_routine(GetParam().statement));
    // The tree alone would not prove that the statement was accepted, because a broken statement
    // also yields a complete Assign and call. Empty diagnostics settle that.
    EXPECT_EQ(parsed.diagnostics(), "");
    EXPECT_EQ(tree_text(parsed.statement(0)), GetParam().shape);
}

// No name generator is given, so the cases are numbered by their place in the table. Inserting a
// row renumbers those after it.
INSTANTIATE_TEST_SUITE_P(Statements, NaturalArguments, testing::ValuesIn(kArgumentCases));

// The made-up string arguments are escaped so that lowering reads them back
// like source literals; a capture name is the only one that comes from source.
TEST(NaturalArguments, MadeUpStringsAreEscapedLiterals) {
    // The capture name d is a bare word in the source, which makes it a good probe: it has to come
    // out of the plan as a quoted string like the made-up ones around it.
    parsed_source parsed(in_routine("VALIDATE FROM TEXT s WHERE CAPTURE DIGIT AS d INTO r"));
    // Child 0 of the Assign is the target r and child 1 the call. The call's own children are then
    // picked by the contract's index constants, so this test does not depend on counting argument
    // positions by hand.
    const ov_ast_node *call = parsed.statement(0)->children[1];
    EXPECT_EQ(tree_text(call->children[OV_FIND_ARG_PLAN]),
              "{op: \"PATTERN\", items: [{atom: \"DIGIT\", quantifier: {kind: \"ONE\"}, capture: "
              "\"d\"}]}");
    // The inner quotes are part of what is checked. Without them the text would read like a
    // variable name, as s does in the rows above.
    EXPECT_EQ(tree_text(call->children[OV_FIND_ARG_SOURCE_KIND]), "\"TEXT\"");
}

// ---------------------------------------------------------------------------
// Broken statements inside PROCEDURE p ... ENDPROC (the body is line 2).

struct broken_case {
    // Becomes part of the test's name through the generator below. GoogleTest therefore needs it
    // to be unique within the table and made of letters, digits and underscores, with no spaces or
    // hyphens.
    const char *name;
    const char *body;
    // The full report as one string, a line break after each message, in the order in which they
    // are issued. That order need not follow the positions: source_missing has several messages at
    // 3:1 before the one at 2:13.
    const char *diagnostics;
    // Has a default so that ordinary rows can leave it out. The row that reaches the end of the
    // input sets it, because the wrapper would supply the ENDPROC whose absence is being tested.
    bool whole = false;  // the body is the whole source, not wrapped in a routine
};

// Columns count from 1 and mark where the parser stood: "FIND FROM " is ten characters, so the 42
// in the first row is at 2:11. A repeated option is reported at its first word, but a case
// conflict at its last: in IGNORE CASE CASE SENSITIVE the position 2:55 is that of SENSITIVE.
// Where one slip brings several messages, the later ones are part of the expectation, since they
// show where parsing resumed. In iterate_closed_by_endproc a single message shows that ENDPROC
// ends the loop and still closes the procedure; in iterate_reaches_eof the inner block complains
// before the routine.
const broken_case kBrokenCases[] = {
    // Sources.
    {"source_not_a_source", "FIND FROM 42 ALL LINES WHERE CONTAINS 'a' INTO r",
     "t:2:11: error ZRG1001: FIND FROM expects a quoted filename, FILE expression, or TEXT "
     "expression\n"},
    // Each missing part is reported where the statement's parts were looked
    // for (line ends are skipped between them), but the routine keeps ENDPROC.
    {"source_missing", "REPLACE FROM",
     "t:3:1: error ZRG1001: REPLACE FROM expects a quoted filename, FILE expression, or TEXT "
     "expression\n"
     "t:3:1: error ZRG1001: REPLACE expects ALL, FIRST, LAST, ALTERNATE, or EXCEPT match "
     "selection\n"
     "t:3:1: error ZRG1001: REPLACE selection must be followed by MATCHES\n"
     "t:3:1: error ZRG1001: expected WHERE in REPLACE; found ENDPROC\n"
     "t:3:1: error ZRG1001: expected a natural pattern atom; found ENDPROC\n"
     "t:3:1: error ZRG1001: expected WITH replacement expression; found ENDPROC\n"
     "t:3:1: error OV1101: expected expression; found ENDPROC\n"
     "t:2:13: error ZRG1501: REPLACE requires INTO <destination>\n"},
    // Selections of REPLACE and ITERATE.
    {"selection_unknown_word",
     "REPLACE FROM TEXT s EVERY MATCHES WHERE CONTAINS 'a' WITH 'b' INTO t",
     "t:2:21: error ZRG1001: REPLACE expects ALL, FIRST, LAST, ALTERNATE, or EXCEPT match "
     "selection\n"
     "t:2:21: error ZRG1001: REPLACE selection must be followed by MATCHES\n"
     "t:2:21: error ZRG1001: expected WHERE in REPLACE; found IDENTIFIER\n"
     "t:2:21: error ZRG1001: expected a natural pattern atom; found IDENTIFIER\n"
     "t:2:27: error ZRG1001: expected WITH replacement expression; found IDENTIFIER\n"
     "t:2:35: error ZRG1501: REPLACE requires INTO <destination>\n"
     "t:2:41: error OV1101: expected end of line after expression statement\n"},
    {"selection_without_matches", "ITERATE FROM TEXT s FIRST 2 WHERE CONTAINS 'a' AS m\nENDITERATE",
     "t:2:29: error ZRG1001: ITERATE selection must be followed by MATCHES\n"},
    {"except_without_first_or_last",
     "REPLACE FROM TEXT s EXCEPT MATCHES WHERE CONTAINS 'a' WITH 'b' INTO t",
     "t:2:28: error ZRG1001: expected FIRST or LAST after EXCEPT\n"},
    {"alternate_starting_without_with",
     "REPLACE FROM TEXT s ALTERNATE MATCHES STARTING 2 WHERE CONTAINS 'a' WITH 'b' INTO t",
     "t:2:48: error ZRG1001: expected WITH after ALTERNATE MATCHES STARTING; found NUMBER\n"},
    // FIND's selection and unit.
    {"find_selection_missing", "FIND FROM TEXT s LINES WHERE CONTAINS 'a' INTO r",
     "t:2:18: error ZRG1001: expected ALL, FIRST, LAST, ALTERNATE, or EXCEPT selection\n"},
    {"find_unit_missing", "FIND FROM TEXT s ALL WHERE CONTAINS 'a' INTO r",
     "t:2:22: error ZRG1001: expected LINES, WORDS, MATCHES, or TEXT after selection\n"},
    {"find_alternate_starting_without_with",
     "FIND FROM TEXT s ALTERNATE STARTING 2 LINES WHERE CONTAINS 'a' INTO r",
     "t:2:37: error ZRG1001: expected WITH after ALTERNATE STARTING; found NUMBER\n"},
    {"find_alternate_unit_starting_without_with",
     "FIND FROM TEXT s ALTERNATE LINES STARTING 2 WHERE CONTAINS 'a' INTO r",
     "t:2:43: error ZRG1001: expected WITH after ALTERNATE unit STARTING; found NUMBER\n"},
    {"find_except_without_first_or_last",
     "FIND FROM TEXT s EXCEPT 2 LINES WHERE CONTAINS 'a' INTO r",
     "t:2:25: error ZRG1001: expected FIRST or LAST after EXCEPT\n"},
    // WHERE and WITH.
    {"find_without_where", "FIND FROM TEXT s ALL LINES CONTAINS 'a' INTO r",
     "t:2:28: error ZRG1001: expected WHERE after FIND unit; found IDENTIFIER\n"},
    {"split_without_where", "SPLIT FROM TEXT s CONTAINS ',' INTO t",
     "t:2:19: error ZRG1001: expected WHERE in SPLIT; found IDENTIFIER\n"},
    {"validate_without_where", "VALIDATE FROM TEXT s IS BLANK INTO t",
     "t:2:22: error ZRG1001: expected WHERE in VALIDATE; found IDENTIFIER\n"},
    {"iterate_without_where", "ITERATE FROM TEXT s ALL MATCHES CONTAINS 'a' AS m\nENDITERATE",
     "t:2:33: error ZRG1001: expected WHERE in ITERATE; found IDENTIFIER\n"},
    {"replace_without_with", "REPLACE FROM TEXT s WHERE CONTAINS 'a' 'b' INTO t",
     "t:2:40: error ZRG1001: expected WITH replacement expression; found STRING\n"},
    // Options.
    {"case_without_sensitive", "SPLIT FROM TEXT s WHERE CONTAINS 'a' CASE INTO t",
     "t:2:43: error ZRG1001: expected SENSITIVE after CASE; found IDENTIFIER\n"},
    {"ignore_without_case", "SPLIT FROM TEXT s WHERE CONTAINS 'a' IGNORE INTO t",
     "t:2:45: error ZRG1001: expected CASE after IGNORE; found IDENTIFIER\n"},
    {"case_sensitive_after_ignore_case",
     "SPLIT FROM TEXT s WHERE CONTAINS 'a' IGNORE CASE CASE SENSITIVE INTO t",
     "t:2:55: error ZRG1005: CASE SENSITIVE conflicts with IGNORE CASE\n"},
    {"ignore_case_after_case_sensitive",
     "FIND FROM TEXT s ALL LINES WHERE CONTAINS 'a' CASE SENSITIVE IGNORE CASE INTO r",
     "t:2:69: error ZRG1005: IGNORE CASE conflicts with CASE SENSITIVE\n"},
    {"dot_without_matches", "SPLIT FROM TEXT s WHERE CONTAINS 'a' DOT NEWLINE INTO t",
     "t:2:42: error ZRG1001: expected MATCHES after DOT; found IDENTIFIER\n"},
    {"dot_matches_without_newline", "SPLIT FROM TEXT s WHERE CONTAINS 'a' DOT MATCHES INTO t",
     "t:2:50: error ZRG1001: expected NEWLINE after DOT MATCHES; found IDENTIFIER\n"},
    {"limit_twice", "REPLACE FROM TEXT s WHERE CONTAINS 'a' WITH 'b' LIMIT 1 LIMIT 2 INTO t",
     "t:2:57: error ZRG1006: LIMIT may appear only once in a REPLACE statement\n"},
    {"find_limit_twice", "FIND FROM TEXT s ALL LINES WHERE CONTAINS 'a' LIMIT 1\n LIMIT 2 INTO r",
     "t:3:2: error ZRG1006: LIMIT may appear only once in a FIND statement\n"},
    {"keep_twice", "SPLIT FROM TEXT s WHERE CONTAINS 'a' KEEP DELIMITERS KEEP DELIMITERS INTO t",
     "t:2:54: error ZRG1006: KEEP DELIMITERS may appear only once in a SPLIT statement\n"},
    {"keep_without_delimiters", "SPLIT FROM TEXT s WHERE CONTAINS 'a' KEEP INTO t",
     "t:2:43: error ZRG1001: expected DELIMITERS after KEEP; found IDENTIFIER\n"},
    {"find_with_without_details", "FIND FROM TEXT s ALL LINES WHERE CONTAINS 'a' WITH INTO r",
     "t:2:52: error ZRG1001: expected DETAILS after WITH; found IDENTIFIER\n"},
    // INTO targets.
    {"validate_limit_ends_options", "VALIDATE FROM TEXT s WHERE CONTAINS 'a' LIMIT 2 INTO t",
     "t:2:41: error ZRG1501: VALIDATE requires INTO <destination>\n"
     "t:2:47: error OV1101: expected end of line after expression statement\n"},
    {"replace_without_into_stands_at_line_end",
     "REPLACE FROM TEXT s WHERE CONTAINS 'a' WITH 'b' MULTILINE\n x = 1",
     "t:2:58: error ZRG1501: REPLACE requires INTO <destination>\n"},
    {"split_without_into_after_pattern", "SPLIT FROM TEXT s WHERE DIGITS\n x = 1",
     "t:2:31: error ZRG1501: SPLIT requires INTO <destination>\n"},
    {"into_not_a_target", "SPLIT FROM TEXT s WHERE CONTAINS 'a' INTO 3",
     "t:2:43: error ZRG1501: SPLIT INTO requires a variable, indexed value, map member, or "
     "object property\n"
     "t:2:43: error OV1101: expected end of line after SPLIT statement\n"},
    {"find_into_not_a_name", "FIND FROM TEXT s ALL LINES WHERE CONTAINS 'a' INTO 3",
     "t:2:52: error OV1101: expected result variable after INTO; found NUMBER\n"
     "t:2:52: error OV1101: expected end of line after FIND statement\n"},
    {"find_into_member_is_no_plain_variable",
     "FIND FROM TEXT s ALL LINES WHERE CONTAINS 'a' INTO r.x",
     "t:2:53: error OV1101: expected end of line after FIND statement\n"},
    {"find_count_without_to", "FIND FROM TEXT s ALL LINES WHERE CONTAINS 'a' COUNT n",
     "t:2:53: error OV1101: expected TO after COUNT; found IDENTIFIER\n"},
    {"find_count_to_not_a_name", "FIND FROM TEXT s ALL LINES WHERE CONTAINS 'a' COUNT TO 1",
     "t:2:56: error OV1101: expected numeric variable after COUNT TO; found NUMBER\n"
     "t:2:56: error OV1101: expected end of line after FIND statement\n"},
    {"find_option_after_target", "FIND FROM TEXT s ALL LINES WHERE CONTAINS 'a' INTO r LIMIT 2",
     "t:2:54: error OV1101: expected end of line after FIND statement\n"},
    // Every unknown token on the line is reported; the next line is not taken apart.
    {"find_without_target", "FIND FROM TEXT s ALL LINES WHERE CONTAINS 'a' x y\n z = 1",
     "t:2:47: error ZRG1501: FIND requires INTO <variable> or COUNT TO <variable>\n"
     "t:2:49: error ZRG1501: FIND requires INTO <variable> or COUNT TO <variable>\n"
     "t:2:50: error ZRG1501: FIND requires INTO <variable> or COUNT TO <variable>\n"},
    {"find_without_target_after_pattern", "FIND FROM TEXT s ALL LINES WHERE DIGITS",
     "t:2:40: error ZRG1501: FIND requires INTO <variable> or COUNT TO <variable>\n"},
    // ITERATE.
    {"iterate_without_as", "ITERATE FROM TEXT s WHERE CONTAINS 'a'\n ? 1",
     "t:2:39: error ZRG1501: ITERATE requires AS <match-variable> [WITH INDEX "
     "<index-variable>]\n"},
    {"iterate_as_without_name", "ITERATE FROM TEXT s WHERE CONTAINS 'a' AS 1\n ? 1",
     "t:2:43: error OV1101: expected match variable after AS; found NUMBER\n"},
    {"iterate_index_without_name",
     "ITERATE FROM TEXT s WHERE CONTAINS 'a' AS m INDEX 1\nENDITERATE",
     "t:2:51: error OV1101: expected index variable after INDEX; found NUMBER\n"
     "t:2:51: error OV1101: expected end of line after ITERATE header\n"},
    {"iterate_with_without_index", "ITERATE FROM TEXT s WHERE CONTAINS 'a' AS m WITH i\nENDITERATE",
     "t:2:50: error ZRG1001: expected INDEX after WITH; found IDENTIFIER\n"},
    {"iterate_with_index_without_name",
     "ITERATE FROM TEXT s WHERE CONTAINS 'a' AS m WITH INDEX 1\nENDITERATE",
     "t:2:56: error OV1101: expected index variable after WITH INDEX; found NUMBER\n"
     "t:2:56: error OV1101: expected end of line after ITERATE header\n"},
    {"iterate_header_junk", "ITERATE FROM TEXT s WHERE CONTAINS 'a' AS m 5\nENDITERATE",
     "t:2:45: error OV1101: expected end of line after ITERATE header\n"},
    {"enditerate_other_name", "ITERATE FROM TEXT s WHERE CONTAINS 'a' AS m\nENDITERATE n",
     "t:3:12: error ZRG1009: ENDITERATE variable 'n' does not match 'm'\n"},
    {"enditerate_junk", "ITERATE FROM TEXT s WHERE CONTAINS 'a' AS m\nEND ITERATE m 5",
     "t:3:15: error OV1101: expected end of line after ENDITERATE\n"},
    {"iterate_closed_by_endproc", "ITERATE FROM TEXT s WHERE CONTAINS 'a' AS m\n ? m",
     "t:4:1: error ZRG1001: expected ENDITERATE to close ITERATE block\n"},
    {"iterate_reaches_eof", "PROCEDURE q\nITERATE FROM TEXT s WHERE CONTAINS 'a' AS m",
     "t:2:44: error ZRG1001: expected ENDITERATE to close ITERATE block\n"
     "t:2:44: error OV1101: expected ENDPROC to close PROCEDURE; found EOF\n",
     true},
};

// Separate from the golden and argument fixtures because its parameter is a broken_case. It has no
// state, so the cases do not depend on one another or on their order.
class NaturalBroken : public testing::TestWithParam<broken_case> {};

// Compares the whole diagnostics text, so an extra follow-on message fails a case just as a lost
// one does.
TEST_P(NaturalBroken, ReportsExactly) {
    const broken_case &c = GetParam();
    EXPECT_EQ(parse_text(c.whole ? c.body : in_routine(c.body)).diagnostics, c.diagnostics);
}

// The generator puts the row's name in the test name in place of its index, so a failure names the
// broken form and rows can be inserted without renaming others.
INSTANTIATE_TEST_SUITE_P(Statements, NaturalBroken, testing::ValuesIn(kBrokenCases),
                         [](const testing::TestParamInfo<broken_case> &info) {
                             return std::string(info.param.name);
                         });

// A broken statement still has its whole shape: the Assign keeps a target and
// an eleven-argument call, and ITERATE without AS is a loop over "<error>"
// with an empty body, after which the next line is an ordinary statement.
TEST(NaturalBroken, ShapesStayComplete) {
    // With neither INTO nor COUNT the mode argument falls back to "INTO" and the target to the
    // <error> placeholder. Later code can still count on two children of the Assign and eleven of
    // the call.
    parsed_source find(in_routine("FIND FROM TEXT s ALL LINES WHERE CONTAINS 'a'"));
    EXPECT_EQ(tree_text(find.statement(0)),
              "Assign(<error>, ZARNOFIND(s, \"TEXT\", \"ALL\", 0, 1, \"LINES\", {op: "
              "\"CONTAINS\", value: 'a'}, \"u\", -1, .F., \"INTO\"))");

    // The body has a second line so that the test can tell whose statement it becomes. Without AS
    // the loop does not take a body, so no ENDITERATE is needed here.
    parsed_source iterate(in_routine("ITERATE FROM TEXT s WHERE CONTAINS 'a'\n ? 1"));
    EXPECT_EQ(tree_text(iterate.statement(0)),
              "ForEach(<error>, ZARNOFIND(s, \"TEXT\", \"ALL\", 0, 1, \"MATCHES\", {op: "
              "\"CONTAINS\", value: 'a'}, \"u\", -1, .T., \"ITERATE\"), Block())");
    // Print(1) as a statement of its own shows that the loop left the following line alone. Had
    // the line been taken into the Block, index 1 would not hold it.
    EXPECT_EQ(tree_text(iterate.statement(1)), "Print(1)");

    // The opposite case: the header is sound and just the name after ENDITERATE is wrong. The line
    // still closes the loop, so Print(m) stays in the Block and the target remains m, not the
    // placeholder.
    parsed_source mismatch(
        in_routine("ITERATE FROM TEXT s WHERE CONTAINS 'a' AS m\n ? m\nENDITERATE x"));
    EXPECT_EQ(tree_text(mismatch.statement(0)),
              "ForEach(m, ZARNOFIND(s, \"TEXT\", \"ALL\", 0, 1, \"MATCHES\", {op: \"CONTAINS\", "
              "value: 'a'}, \"u\", -1, .T., \"ITERATE\"), Block(Print(m)))");
}

// ITERATE bodies nest like any block: the parser's nesting guard bounds them,
// so a deep stack of ITERATE statements is reported once, never a crash. (The
// statement cut short at the limit goes on over the following lines, which
// brings diagnostics of its own.)
TEST(NaturalBroken, DeeplyNestedIterateIsBounded) {
    // Builds 400 openers followed by 400 closers, so the nesting is balanced and depth is what is
    // being tested. The count has to stay above the parser's nesting limit; if that limit were
    // raised beyond what 400 loops reach, no message would come and the ASSERT below would fail.
    std::string body;
    for (int i = 0; i < 400; ++i) {
        body += "ITERATE FROM TEXT s WHERE CONTAINS 'a' AS m\n";
    }
    for (int i = 0; i < 400; ++i) {
        body += "ENDITERATE\n";
    }
    parsed_source parsed(in_routine(body));
    std::string diagnostics = parsed.diagnostics();
    // Searches for the phrase and does not compare the full text, because the other diagnostics
    // depend on where the limit cuts in.
    size_t first = diagnostics.find("nesting too deep");
    // Must stop the test when nothing is found: npos + 1 wraps round to 0, so the next search
    // would start at the beginning, find nothing again and pass.
    ASSERT_NE(first, std::string::npos);
    // Starting one character after the first hit leaves that hit out, so any result other than
    // npos would be a second report of the same limit.
    EXPECT_EQ(diagnostics.find("nesting too deep", first + 1), std::string::npos);
}

}  // namespace
