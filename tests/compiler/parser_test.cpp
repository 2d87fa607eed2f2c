// Parser: golden trees for programs that together use every declaration,
// statement and expression form, and tables of broken inputs with their exact
// diagnostics (code, line:column and text).
#include <gtest/gtest.h>

#include <string>

#include "compiler/lexer.h"
#include "compiler/parser.h"
#include "compiler/parser_internal.h"
#include "compiler/support/front_end.h"
#include "runtime/ast.h"

namespace {

// ---------------------------------------------------------------------------
// Golden programs: tests/data/compiler/parser/<name>.zs parses to the tree and
// diagnostics in <name>.expected.

class ParserGolden : public testing::TestWithParam<const char *> {};

// The tree and the diagnostics are checked in one comparison, so a golden program may contain
// errors on purpose and its expected file then pins both the recovered tree and the messages.
TEST_P(ParserGolden, MatchesExpectedTreeAndDiagnostics) {
    std::string base = std::string("compiler/parser/") + GetParam();
    std::string source = read_test_data(base + ".zs");
    // An empty source would parse to a bare Program node and exercise no grammar, so the case
    // stops here and prints the path instead of going on to the comparison.
    ASSERT_FALSE(source.empty()) << base;
    front_end_result result = parse_text(source);
    // The expected file holds the printed tree with the diagnostics directly after it, with no
    // separator. The match is on the whole text, so indentation, positions and the final newline
    // all count.
    EXPECT_EQ(result.output + result.diagnostics, read_test_data(base + ".expected"));
}

// Nothing scans the data directory: a new golden program needs its two files and an entry in this
// list. No name generator is given, so gtest numbers the cases by position, and inserting an entry
// in the middle renumbers those after it.
INSTANTIATE_TEST_SUITE_P(Programs, ParserGolden,
                         testing::Values("declarations", "statements", "expressions", "database",
                                         "recovery"));

// ---------------------------------------------------------------------------
// Broken inputs.

struct diag_case {
    // Becomes the last part of the gtest case name, so it must be unique within its table and keep
    // to letters, digits and underscores. gtest aborts at registration on a duplicate or on other
    // characters.
    const char *name;
    // In kTopLevelCases this is the complete source with its own final newline. In kBodyCases it
    // is only the function body, without a final newline, because BodyDiagnostics adds the lines
    // around it.
    const char *source;
    const char *diagnostics;
};

// Holds just the parts of the message that differ between statements. StatementEnd builds the
// rest, so a row can expect exactly one diagnostic and no follow-up errors.
struct statement_end_case {
    // Placed between FUNCTION f and ENDFUNC by the test, so it has no final newline. Apart from
    // one surplus token it must be well formed, or further diagnostics would break the match.
    const char *body;
    // The words that follow "expected end of line after". The parser's wording varies by
    // statement, for example "LOCAL statement" but plain "PARAMETERS", so it has to be copied
    // exactly and cannot be derived from the keyword.
    const char *what;
    int line;
    // The 1-based column of the surplus token, not of the statement. In "LOCAL a b" the keyword
    // takes columns 1 to 5, a is at 7 and the surplus b at 9.
    int column;
};

// A missing token is reported where the next one stands. For "MODULE" that is the EOL at column 7,
// just past the six letters. An unexpected token that is not consumed can be reported twice at one
// position: in "MODULE a VERSION 1" the number at column 18 fails first as a version and then as
// the end of the line. When an error message is added or dropped, such follow-up lines in the rows
// change too.
const diag_case kTopLevelCases[] = {
    {"async_without_routine", "ASYNC x\n",
     "t:1:7: error OV1101: ASYNC at top level must be followed by FUNCTION or PROCEDURE\n"},
    {"statement_at_top_level", "LOCAL x\n",
     "t:1:1: error OV1101: expected MODULE, IMPORT, EXPORT, PUBLIC, ASYNC FUNCTION, ASYNC "
     "PROCEDURE, FUNCTION, PROCEDURE, or CLASS at top level; found LOCAL\n"},
    {"stray_endif_reported_once", "ENDIF\n",
     "t:1:1: error OV1101: expected MODULE, IMPORT, EXPORT, PUBLIC, ASYNC FUNCTION, ASYNC "
     "PROCEDURE, FUNCTION, PROCEDURE, or CLASS at top level; found ENDIF\n"},
    {"module_without_name", "MODULE\n", "t:1:7: error OV1101: expected module name; found EOL\n"},
    {"module_version_not_quoted", "MODULE a VERSION 1\n",
     "t:1:18: error OV1101: expected quoted semantic version after VERSION; found NUMBER\nt:1:18: "
     "error OV1101: expected end of line after MODULE declaration\n"},
    {"module_name_ends_in_dot", "MODULE a.\n",
     "t:1:10: error OV1101: expected name component after '.'; found EOL\n"},
    {"import_without_from", "IMPORT FUNCTION Foo\n",
     "t:1:20: error OV1101: expected FROM after imported symbol; found EOL\n"},
    {"import_unknown_kind", "IMPORT x Foo FROM m\n",
     "t:1:8: error OV1101: expected FUNCTION, PROCEDURE, CLASS, GLOBAL, NATIVE, or BUILTIN\n"},
    {"import_symbol_not_a_name", "IMPORT FUNCTION 1 FROM m\n",
     "t:1:17: error OV1101: expected imported symbol name; found NUMBER\n"},
    {"import_alias_not_a_name", "IMPORT FUNCTION Foo AS 1 FROM m\n",
     "t:1:24: error OV1101: expected local alias after AS; found NUMBER\nt:1:24: error OV1101: "
     "expected FROM after imported symbol; found NUMBER\n"},
    {"import_module_not_a_name", "IMPORT FUNCTION Foo FROM 1\n",
     "t:1:26: error OV1101: expected source module name after FROM; found NUMBER\nt:1:26: error "
     "OV1101: expected end of line after IMPORT declaration\n"},
    {"import_version_not_quoted", "IMPORT FUNCTION Foo FROM m VERSION x\n",
     "t:1:36: error OV1101: expected quoted version constraint after VERSION; found "
     "IDENTIFIER\nt:1:36: error OV1101: expected end of line after IMPORT declaration\n"},
    {"export_without_symbol", "EXPORT FUNCTION\n",
     "t:1:16: error OV1101: expected local symbol name; found EOL\n"},
    {"export_alias_missing", "EXPORT FUNCTION f AS\n",
     "t:1:21: error OV1101: expected exported name after AS; found EOL\n"},
    {"class_without_name", "CLASS\n", "t:1:6: error OV1101: expected class name; found EOL\n"},
    {"class_base_missing", "CLASS A AS\nENDCLASS\n",
     "t:1:11: error OV1101: expected base class name after AS; found EOL\n"},
    {"class_async_property", "CLASS A\n ASYNC PROPERTY x\nENDCLASS\n",
     "t:2:8: error OV1101: ASYNC inside CLASS must be followed by METHOD\n"},
    {"class_statement_member", "CLASS A\n x = 1\nENDCLASS\n",
     "t:2:2: error OV1101: expected PROPERTY, METHOD, ASYNC METHOD, or ENDCLASS in class 'A'; "
     "found IDENTIFIER\n"},
    {"class_without_endclass", "CLASS A\n",
     "t:2:1: error OV1101: expected ENDCLASS to close CLASS; found EOF\n"},
    {"property_without_name", "CLASS A\n PROPERTY\nENDCLASS\n",
     "t:2:10: error OV1101: expected property name; found EOL\n"},
    {"property_type_not_a_name", "CLASS A\n PROPERTY p AS 1\nENDCLASS\n",
     "t:2:16: error OV1101: expected type name after AS; found NUMBER\nt:2:16: error OV1101: "
     "expected end of line after PROPERTY declaration\n"},
    {"method_without_endmethod", "CLASS A\n METHOD m\nENDCLASS\n",
     "t:3:1: error OV1101: expected ENDMETHOD to close METHOD; found ENDCLASS\n"},
    {"text_after_endclass", "CLASS A\nENDCLASS x\n",
     "t:2:10: error OV1101: expected end of line after ENDCLASS\n"},
    {"routine_without_name", "FUNCTION\n",
     "t:1:9: error OV1101: expected routine name; found EOL\n"},
    {"parameter_missing_after_comma", "FUNCTION f(a,)\nENDFUNC\n",
     "t:1:14: error OV1101: expected parameter name; found RPAREN\n"},
    {"parameter_list_unclosed", "FUNCTION f(a\nENDFUNC\n",
     "t:1:13: error OV1101: expected ')' after parameter list; found EOL\n"},
    {"result_type_not_a_name", "FUNCTION f() AS 1\nENDFUNC\n",
     "t:1:17: error OV1101: expected type name after AS; found NUMBER\nt:1:17: error OV1101: "
     "expected end of line after FUNCTION declaration\n"},
    {"function_reaches_eof", "FUNCTION f\n",
     "t:2:1: error OV1101: expected ENDFUNC to close FUNCTION; found EOF\n"},
    {"procedure_closed_by_endfunc", "PROCEDURE p\nENDFUNC\n",
     "t:2:1: error OV1101: expected ENDPROC to close PROCEDURE; found ENDFUNC\nt:2:1: error "
     "OV1101: expected MODULE, IMPORT, EXPORT, PUBLIC, ASYNC FUNCTION, ASYNC PROCEDURE, FUNCTION, "
     "PROCEDURE, or CLASS at top level; found ENDFUNC\n"},
    {"text_after_endfunc", "FUNCTION f\nENDFUNC x\n",
     "t:2:9: error OV1101: expected end of line after ENDFUNC\n"},
    {"text_after_endproc", "PROCEDURE p\nENDPROC x\n",
     "t:2:9: error OV1101: expected end of line after ENDPROC\n"},
    {"module_public_without_name", "PUBLIC\n",
     "t:1:7: error OV1101: expected variable name; found EOL\n"},
    {"module_public_junk", "PUBLIC a b\n",
     "t:1:10: error OV1101: expected end of line after module PUBLIC declaration\n"},
    {"function_keyword_in_body", "FUNCTION f\n FUNCTION g\n",
     "t:2:2: error OV1101: expected expression; found FUNCTION\nt:2:11: error OV1101: expected end "
     "of line after expression statement\nt:3:1: error OV1101: expected ENDFUNC to close FUNCTION; "
     "found EOF\n"},
};

// Statement and expression errors inside FUNCTION f ... ENDFUNC (the body starts
// on line 2).
const diag_case kBodyCases[] = {
    {"parameters_without_name", "PARAMETERS",
     "t:2:11: error OV1101: expected parameter name; found EOL\n"},
    {"form_name_is_number", "SHOW 42", "t:2:6: error OV1034: expected a form name after SHOW\n"},
    {"form_name_missing", "DISPOSE", "t:2:8: error OV1034: expected a form name after DISPOSE\n"},
    {"if_without_endif", "IF a",
     "t:3:1: error OV1101: expected ENDIF to close IF; found ENDFUNC\n"},
    {"elseif_after_else", "IF a\nELSE\nELSEIF b\nENDIF",
     "t:4:1: error OV1101: expected ENDIF to close IF; found ELSEIF\nt:4:1: error OV1101: expected "
     "ENDFUNC to close FUNCTION; found ELSEIF\nt:4:1: error OV1101: expected MODULE, IMPORT, "
     "EXPORT, PUBLIC, ASYNC FUNCTION, ASYNC PROCEDURE, FUNCTION, PROCEDURE, or CLASS at top level; "
     "found ELSEIF\nt:4:8: error OV1101: expected MODULE, IMPORT, EXPORT, PUBLIC, ASYNC FUNCTION, "
     "ASYNC PROCEDURE, FUNCTION, PROCEDURE, or CLASS at top level; found IDENTIFIER\nt:5:1: error "
     "OV1101: expected MODULE, IMPORT, EXPORT, PUBLIC, ASYNC FUNCTION, ASYNC PROCEDURE, FUNCTION, "
     "PROCEDURE, or CLASS at top level; found ENDIF\nt:6:1: error OV1101: expected MODULE, IMPORT, "
     "EXPORT, PUBLIC, ASYNC FUNCTION, ASYNC PROCEDURE, FUNCTION, PROCEDURE, or CLASS at top level; "
     "found ENDFUNC\n"},
    {"do_without_while_or_case", "DO x", "t:2:4: error OV1101: expected WHILE or CASE after DO\n"},
    {"do_while_without_enddo", "DO WHILE a",
     "t:3:1: error OV1101: expected ENDDO to close DO WHILE; found ENDFUNC\n"},
    {"statement_between_cases", "DO CASE\n x = 1\nCASE a\nENDCASE",
     "t:3:2: error OV1101: expected CASE, OTHERWISE, or ENDCASE inside DO CASE\n"},
    {"case_after_otherwise", "DO CASE\nOTHERWISE\nCASE a\nENDCASE",
     "t:4:1: error OV1101: expected ENDCASE to close DO CASE; found CASE\nt:4:1: error OV1101: "
     "expected ENDFUNC to close FUNCTION; found CASE\nt:4:1: error OV1101: expected MODULE, "
     "IMPORT, EXPORT, PUBLIC, ASYNC FUNCTION, ASYNC PROCEDURE, FUNCTION, PROCEDURE, or CLASS at "
     "top level; found CASE\nt:4:6: error OV1101: expected MODULE, IMPORT, EXPORT, PUBLIC, ASYNC "
     "FUNCTION, ASYNC PROCEDURE, FUNCTION, PROCEDURE, or CLASS at top level; found "
     "IDENTIFIER\nt:5:1: error OV1101: expected MODULE, IMPORT, EXPORT, PUBLIC, ASYNC FUNCTION, "
     "ASYNC PROCEDURE, FUNCTION, PROCEDURE, or CLASS at top level; found ENDCASE\nt:6:1: error "
     "OV1101: expected MODULE, IMPORT, EXPORT, PUBLIC, ASYNC FUNCTION, ASYNC PROCEDURE, FUNCTION, "
     "PROCEDURE, or CLASS at top level; found ENDFUNC\n"},
    {"for_without_variable", "FOR = 1 TO 2",
     "t:2:5: error OV1101: expected loop variable after FOR; found EQUAL\n"},
    {"for_without_equal", "FOR i 1 TO 2\nNEXT",
     "t:2:7: error OV1101: expected '=' after FOR variable; found NUMBER\n"},
    {"for_without_to", "FOR i = 1 2\nNEXT",
     "t:2:11: error OV1101: expected TO in FOR statement; found NUMBER\n"},
    {"for_without_next", "FOR i = 1 TO 2",
     "t:3:1: error OV1101: expected NEXT to close FOR; found ENDFUNC\n"},
    {"next_names_other_variable", "FOR i = 1 TO 2\nNEXT j",
     "t:3:6: error OV1102: NEXT variable 'j' does not match FOR variable 'i'\n"},
    {"next_same_variable_other_case", "FOR i = 1 TO 2\nnext I", ""},
    {"for_each_without_variable", "FOR EACH IN x",
     "t:2:10: error OV1101: expected iteration variable after FOR EACH; found IN\n"},
    {"for_each_second_variable_missing", "FOR EACH a, IN x\nNEXT",
     "t:2:13: error OV1101: expected second iteration variable; found IN\n"},
    {"for_each_without_in", "FOR EACH a x\nNEXT",
     "t:2:12: error OV1101: expected IN in FOR EACH statement; found IDENTIFIER\n"},
    {"for_each_without_next", "FOR EACH a IN x",
     "t:3:1: error OV1101: expected NEXT to close FOR EACH; found ENDFUNC\n"},
    {"for_each_next_names_other_variable", "FOR EACH a IN x\nNEXT b",
     "t:3:6: error OV1102: NEXT variable 'b' does not match FOR EACH variable 'a'\n"},
    {"try_without_endtry", "TRY",
     "t:3:1: error OV1101: expected ENDTRY to close TRY; found ENDFUNC\n"},
    {"assignment_index_unclosed", "a[1 b] = 2",
     "t:2:5: error OV1101: expected ']' after assignment index; found IDENTIFIER\nt:2:5: error "
     "OV1101: expected '=' in assignment; found IDENTIFIER\nt:2:6: error OV1101: expected end of "
     "line after assignment\n"},
    {"assignment_member_missing", "a. = 1",
     "t:2:4: error OV1101: expected member name after '.'; found EQUAL\n"},
    {"operand_missing", "x =", "t:2:4: error OV1101: expected expression; found EOL\n"},
    {"operand_missing_before_paren", "x = (1 + )",
     "t:2:10: error OV1101: expected expression; found RPAREN\n"},
    {"operand_missing_before_block_keyword", "x = 1 + ENDFUNC",
     "t:2:9: error OV1101: expected expression; found ENDFUNC\nt:3:1: error OV1101: expected "
     "MODULE, IMPORT, EXPORT, PUBLIC, ASYNC FUNCTION, ASYNC PROCEDURE, FUNCTION, PROCEDURE, or "
     "CLASS at top level; found ENDFUNC\n"},
    {"call_unclosed", "f(1", "t:2:4: error OV1101: expected ')' after call arguments; found EOL\n"},
    {"array_unclosed", "x = [1",
     "t:2:7: error OV1101: expected ']' after array literal; found EOL\n"},
    {"grouping_unclosed", "x = (1",
     "t:2:7: error OV1101: expected ')' after expression; found EOL\n"},
    {"index_unclosed", "x = a[1", "t:2:8: error OV1101: expected ']' after index; found EOL\n"},
    {"new_without_class", "x = NEW",
     "t:2:8: error OV1101: expected class name after NEW; found EOL\n"},
    {"new_without_parentheses", "x = NEW Point",
     "t:2:14: error OV1101: expected '(' after class name in NEW expression; found EOL\nt:2:14: "
     "error OV1101: expected expression; found EOL\nt:2:14: error OV1101: expected ')' after "
     "constructor arguments; found EOL\n"},
    {"new_arguments_unclosed", "x = NEW P(1",
     "t:2:12: error OV1101: expected ')' after constructor arguments; found EOL\n"},
    {"code_block_parameter_after_comma", "x = {|a,| a}",
     "t:2:9: error OV1101: expected code-block parameter name; found PIPE\n"},
    {"code_block_parameter_not_a_name", "x = {|1| a}",
     "t:2:7: error OV1101: expected code-block parameter name; found NUMBER\nt:2:7: error OV1101: "
     "expected '|' after code-block parameters; found NUMBER\nt:2:8: error OV1101: expected '}' "
     "after code block; found PIPE\nt:2:8: error OV1101: expected end of line after assignment\n"},
    {"code_block_parameters_unclosed", "x = {|a a}",
     "t:2:9: error OV1101: expected '|' after code-block parameters; found IDENTIFIER\n"},
    {"code_block_unclosed", "x = {|| a",
     "t:2:10: error OV1101: expected '}' after code block; found EOL\n"},
    {"map_entry_without_colon", "x = {1 2}",
     "t:2:8: error OV1101: expected ':' between map key and value; found NUMBER\n"},
    {"map_unclosed", "x = {1: 2",
     "t:2:10: error OV1101: expected '}' after map literal; found EOL\n"},
    {"member_not_a_name", "x = a.1",
     "t:2:7: error OV1101: expected member name after '.'; found NUMBER\nt:2:7: error OV1101: "
     "expected end of line after assignment\n"},
    {"method_keyword_as_member", "x = obj.method()",
     "t:2:9: error OV1101: expected member name after '.'; found METHOD\nt:2:9: error OV1101: "
     "expected end of line after assignment\n"},
    {"zconnect_written_as_call", "ZCONNECT(path)",
     "t:2:9: error OV1101: expected USING after ZCONNECT; found LPAREN\n"},
    {"zconnect_without_path", "ZCONNECT USING",
     "t:2:15: error OV1036: expected a configuration path after ZCONNECT USING\n"},
    {"create_table_number_name", "CREATE TABLE 42 ON DATA db FROM j",
     "t:2:14: error OV1035: expected a table identifier or string literal after CREATE TABLE\n"},
    {"create_table_without_on", "CREATE TABLE t DATA db FROM j",
     "t:2:16: error OV1101: expected ON after CREATE TABLE name; found IDENTIFIER\n"},
    {"create_table_without_data", "CREATE TABLE t ON db FROM j",
     "t:2:19: error OV1101: expected DATA after ON; found IDENTIFIER\n"},
    {"create_table_without_from", "CREATE TABLE t ON DATA db j",
     "t:2:27: error OV1101: expected FROM after database expression; found IDENTIFIER\n"},
    {"create_table_schema_without_only", "CREATE TABLE t ON DATA db FROM j SCHEMA",
     "t:2:40: error OV1101: expected ONLY after SCHEMA; found EOL\n"},
    {"local_without_name", "LOCAL", "t:2:6: error OV1101: expected variable name; found EOL\n"},
    {"private_name_after_comma", "PRIVATE a,",
     "t:2:11: error OV1101: expected variable name; found EOL\n"},
    {"local_type_missing", "LOCAL a AS",
     "t:2:11: error OV1101: expected type name after AS; found EOL\n"},
};

// Each row is a valid statement with one token too many. Since one diagnostic is expected, the
// rows also show that parsing resumes on the next line: after "IF a b" is reported at 2:6, the
// ENDIF below must still close the IF and the ENDFUNC the function.
const statement_end_case kStatementEndCases[] = {
    {"LOCAL a b", "LOCAL statement", 2, 9},
    {"PRIVATE a b", "PRIVATE statement", 2, 11},
    {"PUBLIC a b", "PUBLIC statement", 2, 10},
    {"STATIC a b", "STATIC statement", 2, 10},
    {"PARAMETERS a b", "PARAMETERS", 2, 14},
    {"LPARAMETERS a b", "LPARAMETERS", 2, 15},
    {"RETURN 1 2", "RETURN statement", 2, 10},
    {"SHOW a b", "SHOW", 2, 8},
    {"HIDE a b", "HIDE", 2, 8},
    {"CLOSE a b", "CLOSE", 2, 9},
    {"DISPOSE a b", "DISPOSE", 2, 11},
    {"IF a b\nENDIF", "IF condition", 2, 6},
    {"IF a\nELSEIF b c\nENDIF", "ELSEIF condition", 3, 10},
    {"IF a\nELSE c\nENDIF", "ELSE", 3, 6},
    {"IF a\nENDIF c", "ENDIF", 3, 7},
    {"DO WHILE a b\nENDDO", "DO WHILE condition", 2, 12},
    {"DO WHILE a\nENDDO b", "ENDDO", 3, 7},
    {"DO CASE c\nENDCASE", "DO CASE", 2, 9},
    {"DO CASE\nCASE a b\nENDCASE", "CASE condition", 3, 8},
    {"DO CASE\nOTHERWISE b\nENDCASE", "OTHERWISE", 3, 11},
    {"DO CASE\nENDCASE b", "ENDCASE", 3, 9},
    {"FOR i = 1 TO 2 b\nNEXT", "FOR statement", 2, 16},
    {"FOR i = 1 TO 2\nNEXT i b", "NEXT", 3, 8},
    {"FOR EACH a IN b c\nNEXT", "FOR EACH statement", 2, 17},
    {"EXIT b", "EXIT", 2, 6},
    {"LOOP b", "LOOP", 2, 6},
    {"BREAK b", "BREAK", 2, 7},
    {"TRY b\nENDTRY", "TRY", 2, 5},
    {"TRY\nCATCH e f\nENDTRY", "CATCH", 3, 9},
    {"TRY\nFINALLY f\nENDTRY", "FINALLY", 3, 9},
    {"TRY\nENDTRY f", "ENDTRY", 3, 8},
    {"? 1 2", "print statement", 2, 5},
    {"x = 1 2", "assignment", 2, 7},
    {"f() 2", "expression statement", 2, 5},
    {"ZCONNECT USING 'a' b", "ZCONNECT USING statement", 2, 20},
    {"CREATE TABLE t ON DATA d FROM s x", "CREATE TABLE ON DATA FROM statement", 2, 33},
};

// Gives both diag_case suites the same naming rule. gtest needs a std::string from a name
// generator, and the return statement makes that conversion from the row's C string.
std::string case_name(const char *name) {
    return name;
}

// Empty, because it only ties the row type to a suite. It is kept apart from BodyDiagnostics,
// although both take diag_case, since gtest runs every TEST_P of a suite over every table
// instantiated for it. With one shared fixture, whole sources would also be wrapped in a function.
class TopLevelDiagnostics : public testing::TestWithParam<diag_case> {};

// The source is parsed as it stands and the tree is ignored. Because the whole diagnostic text is
// compared, one extra follow-up message fails the case as surely as a missing one.
TEST_P(TopLevelDiagnostics, ReportsExactly) {
    EXPECT_EQ(parse_text(GetParam().source).diagnostics, GetParam().diagnostics);
}

// ValuesIn copies the rows, but the strings they point to are literals and stay valid for the
// whole run. The prefix Parser is shared by three suites, which is allowed because the suite name
// after it differs.
INSTANTIATE_TEST_SUITE_P(Parser, TopLevelDiagnostics, testing::ValuesIn(kTopLevelCases),
                         [](const testing::TestParamInfo<diag_case> &info) {
                             // A failing row is listed under its own name, such as
                             // Parser/TopLevelDiagnostics.ReportsExactly/module_without_name, and
                             // can be selected with a gtest filter even after rows have moved.
                             return case_name(info.param.name);
                         });

class BodyDiagnostics : public testing::TestWithParam<diag_case> {};

TEST_P(BodyDiagnostics, ReportsExactly) {
    std::string source = std::string("FUNCTION f\n") + GetParam().source + "\nENDFUNC\n";
    EXPECT_EQ(parse_text(source).diagnostics, GetParam().diagnostics);
}

// The generator must be passed again here, because names belong to an instantiation and not to the
// row type.
INSTANTIATE_TEST_SUITE_P(Parser, BodyDiagnostics, testing::ValuesIn(kBodyCases),
                         [](const testing::TestParamInfo<diag_case> &info) {
                             return case_name(info.param.name);
                         });

// Needs its own fixture because its rows are statement_end_case, and a parameterized fixture
// accepts a single parameter type.
class StatementEnd : public testing::TestWithParam<statement_end_case> {};

TEST_P(StatementEnd, NamesTheStatement) {
    const statement_end_case &c = GetParam();
    std::string source = std::string("FUNCTION f\n") + c.body + "\nENDFUNC\n";
    // The row {"EXIT b", "EXIT", 2, 6} gives "t:2:6: error OV1101: expected end of line after
    // EXIT" and a newline. The "t" is the source name that the expected texts in the other tables
    // carry too.
    EXPECT_EQ(parse_text(source).diagnostics,
              "t:" + std::to_string(c.line) + ":" + std::to_string(c.column) +
                  ": error OV1101: expected end of line after " + c.what + "\n")
        << c.body;
}

// These rows have no name field, so the cases are numbered by table position. That is why the test
// streams the body text into its failure message.
INSTANTIATE_TEST_SUITE_P(Parser, StatementEnd, testing::ValuesIn(kStatementEndCases));

// ---------------------------------------------------------------------------
// Shapes the goldens do not show on their own.

TEST(Parser, EmptySourceGivesEmptyProgram) {
    // Covers three ways to have no input: an empty text that goes through the lexer, no token
    // array at all, and an array with no tokens. Each must still produce a Program node without
    // children.
    front_end_result result = parse_text("");
    // A node without a name prints as its kind, two spaces and its position, hence the double
    // space here.
    EXPECT_EQ(result.output, "Program  @1:1\n");
    EXPECT_EQ(result.diagnostics, "");

    // Both pointers may be null: the parser still returns a Program, which the caller owns and
    // must release with ov_ast_free. The check for null has to be an ASSERT, since the lines after
    // it read through the pointer.
    ov_ast_node *program = ov_parse_program(nullptr, nullptr);
    ASSERT_NE(program, nullptr);
    EXPECT_EQ(program->kind, OV_AST_PROGRAM);
    EXPECT_STREQ(program->location.source_name, "<source>");
    EXPECT_EQ(program->location.line, 1);
    EXPECT_EQ(program->child_count, 0u);
    ov_ast_free(program);

    // This array has no tokens, not even the EOF that ends a lexed source, so the parser has to
    // check the count before it looks at a first token. It did not come from the lexer, so there
    // is nothing to release with ov_token_array_free.
    ov_token_array empty{};
    program = ov_parse_program(&empty, nullptr);
    EXPECT_EQ(program->child_count, 0u);
    ov_ast_free(program);
}

// Pins header details by exact tree text: which optional parts leave a node, which defaults are
// filled in and which token each position comes from.
TEST(Parser, RoutineHeadersAndVersions) {
    struct row {
        const char *source;
        const char *tree;
    };
    // An empty Block takes the position of the closing keyword, 2:1. An ASYNC routine is placed at
    // PROCEDURE, column 7, not at ASYNC. Parentheses produce a Parameters node even when empty,
    // and without them there is none. A MODULE without VERSION gets 0.0.0, and an IMPORT without
    // one keeps an empty Literal at the declaration's own position. An EXPORT is named by its
    // alias, Length, while its child keeps the local name Len. Symbol kinds print in capitals
    // however they were typed.
    const row rows[] = {
        {"FUNCTION f\nENDFUNC\n", "Program  @1:1\n  FunctionDecl f  @1:1\n    Block  @2:1\n"},
        {"PROCEDURE p()\nENDPROC\n",
         "Program  @1:1\n  ProcedureDecl p  @1:1\n    Parameters HEADER  @1:11\n    Block  @2:1\n"},
        {"ASYNC PROCEDURE p AS NULL\nENDPROC\n",
         "Program  @1:1\n  ProcedureDecl [async] p AS NULL  @1:7\n    Block  @2:1\n"},
        {"MODULE 'quoted.name'\n", "Program  @1:1\n  ModuleDecl quoted.name AS 0.0.0  @1:1\n"},
        {"IMPORT NATIVE Open FROM 'io'\n",
         "Program  @1:1\n  ImportDecl Open AS NATIVE  @1:1\n    Literal io  @1:25\n    Literal  "
         "@1:1\n    Identifier Open  @1:15\n    Literal .F.  @1:1\n"},
        {"EXPORT builtin Len AS Length\n",
         "Program  @1:1\n  ExportDecl Length AS BUILTIN  @1:1\n    Identifier Len  @1:16\n"},
        {"EXPORT Global g\nEXPORT CLASS C\n",
         "Program  @1:1\n  ExportDecl g AS GLOBAL  @1:1\n    Identifier g  @1:15\n  ExportDecl C "
         "AS "
         "CLASS  @2:1\n    Identifier C  @2:14\n"},
    };
    for (const row &r : rows) {
        front_end_result result = parse_text(r.source);
        EXPECT_EQ(result.output, r.tree) << r.source;
        // Checked separately because the parser recovers from errors, so a matching tree alone
        // would not show that the source was accepted without complaint.
        EXPECT_EQ(result.diagnostics, "") << r.source;
    }
}

// The dispatch takes a leading REPLACE, SPLIT, VALIDATE, ITERATE or FIND as a
// natural-language statement only when the next token that is not an EOL is
// FROM; otherwise the word is an ordinary identifier.
TEST(Parser, NaturalStatementRecognition) {
    struct row {
        const char *source;
        // Given in capitals whatever the case in the source: "find" and "Replace" must match
        // "FIND" and "REPLACE".
        const char *word;
        bool natural;
    };
    // The rows that must fail each close off one shortcut: another token after the word, no token
    // after it, a longer word that merely starts with it (SPLITS), and a string literal with the
    // same letters. The row with two newlines shows that several EOL tokens are skipped before
    // FROM.
    const row rows[] = {
        {"FIND FROM x", "FIND", true},       {"find\n\nFROM x", "FIND", true},
        {"Replace FROM x", "REPLACE", true}, {"Replace(x)", "REPLACE", false},
        {"Replace = 1", "REPLACE", false},   {"ITERATE", "ITERATE", false},
        {"SPLITS FROM x", "SPLIT", false},   {"'VALIDATE' FROM x", "VALIDATE", false},
    };
    for (const row &r : rows) {
        ov_token_array tokens = ov_lex_source("t", r.source, nullptr);
        // EXPECT rather than ASSERT, so that a mismatch does not leave the loop before the token
        // array is released.
        EXPECT_EQ(ov_compiler::is_contextual_from_statement(&tokens, 0, r.word), r.natural)
            << r.source;
        ov_token_array_free(&tokens);
    }
    ov_token_array tokens = ov_lex_source("t", "FIND FROM", nullptr);
    EXPECT_TRUE(ov_compiler::is_find_statement(&tokens, 0));
    // Position 5 is past the two words of the source, so the check has to answer false there and
    // not assume that its index is valid.
    EXPECT_FALSE(ov_compiler::is_find_statement(&tokens, 5));
    ov_token_array_free(&tokens);

    // The same rule seen through the whole parser: the words become a plain call and a plain
    // assignment, with their spelling kept as typed. The leading space puts both statements at
    // column 2, and the Block takes the position of its first statement.
    front_end_result result = parse_text("FUNCTION f\n Replace(x)\n Split = 1\nENDFUNC\n");
    EXPECT_EQ(result.diagnostics, "");
    EXPECT_EQ(result.output,
              "Program  @1:1\n  FunctionDecl f  @1:1\n    Block  @2:2\n      ExprStmt  @2:2\n     "
              "   Call Replace  @2:2\n          Identifier x  @2:10\n      Assign  @3:2\n        "
              "Identifier Split  @3:2\n        Literal 1  @3:10\n");
}

TEST(Parser, ZconnectAndCreateTableRecognition) {
    // The indexes below count EOL tokens: zConnect is 0, x is 1, EOL is 2, Create is 3, Table is
    // 4, EOL is 5 and the lone CREATE is 6. Changing this text shifts them all.
    ov_token_array tokens = ov_lex_source("t", "zConnect x\nCreate Table\nCREATE\n", nullptr);
    // The word alone is enough, although x follows it and not USING. The missing USING is left to
    // the statement's own parsing, which can then report "expected USING after ZCONNECT", as
    // zconnect_written_as_call expects.
    EXPECT_TRUE(ov_compiler::is_zconnect_statement(&tokens, 0));
    EXPECT_FALSE(ov_compiler::is_zconnect_statement(&tokens, 1));
    EXPECT_TRUE(ov_compiler::is_create_table_statement(&tokens, 3));
    EXPECT_FALSE(ov_compiler::is_create_table_statement(&tokens, 6));  // CREATE, EOL
    // The last token has no successor, so a check that needs two words must compare with the count
    // before it looks ahead.
    EXPECT_FALSE(ov_compiler::is_create_table_statement(&tokens, tokens.count - 1));
    ov_token_array_free(&tokens);
}

TEST(Parser, LongMessagesAreCutAt1023Characters) {
    // The class name is quoted in the message for a bad class member, so 2000 characters are
    // enough to push that message far over the limit.
    std::string name(2000, 'n');
    // The number on the second line is not a valid member and triggers that message at 2:2.
    // ENDCLASS still closes the class, so no second diagnostic adds to the length measured below.
    front_end_result result = parse_text("CLASS " + name + "\n 1\nENDCLASS\n");
    std::string prefix = "t:2:2: error OV1101: ";
    // rfind with position 0 can match only at the very start, so this is a test for the prefix. It
    // is an ASSERT because the length below means nothing if the text begins differently.
    ASSERT_EQ(result.diagnostics.rfind(prefix, 0), 0u);
    // The limit applies to the message text alone, not to the position and code before it. The
    // prefix has 21 characters, so the total is 21 + 1023 + 1 for the newline, or 1045.
    EXPECT_EQ(result.diagnostics.size(), prefix.size() + 1023 + 1);
}

}  // namespace
