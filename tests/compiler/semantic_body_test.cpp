// Diagnostics of routine bodies: names and calls, assignments and RETURN,
// conditions and control flow, loops, operators and types, and class code.
// Each case is a program and every diagnostic it must produce, in order.
#include <gtest/gtest.h>

#include <string>

#include "compiler/support/semantic_run.h"

namespace {

TEST(SemanticBodies, NamesCallsAndReturns) {
    // Suggestions ignore letter case and need a near name: Totl is one letter from total and Foo
    // two from FLOOR, but Cnt is four short of Counter and gets none. A LOCAL inside an IF stays
    // visible after ENDIF, which is why x = 1 passes there while the earlier read fails. An ASYNC
    // PROCEDURE does produce a value when called, so t = Fire() passes where v = P() does not. A
    // call reports its first problem only: P(1) gives the argument count, not also the absent
    // value, and f(1)(2) gives just the unknown f.
    const semantic_diagnostic_case cases[] = {
        {"undefined names with and without suggestions",
         "FUNCTION Main\n  LOCAL Counter, total AS INTEGER\n  ? Countr, Cnt, Counter\n"
         "  Totl = 1\n  Foo(1)\n  Lenn(1)\n  total = 'x'\n  RETURN total\nENDFUNC\n",
         "t:3:5: error OV2003: undefined variable 'Countr'; did you mean 'Counter'?\n"
         "t:3:13: error OV2003: undefined variable 'Cnt'\n"
         "t:4:3: error OV2003: assignment to undefined variable 'Totl'; did you mean 'total'?\n"
         "t:5:3: error OV2004: undefined routine 'Foo'; did you mean 'FLOOR'?\n"
         "t:6:3: error OV2004: undefined routine 'Lenn'; did you mean 'LEN'?\n"
         "t:7:3: error OV2007: cannot assign STRING to INTEGER variable 'total'\n"},
        {"a variable is visible only after its declaration",
         "PROCEDURE Main(count)\n  ? x\n  IF count\n    LOCAL x\n  ENDIF\n  x = 1\nENDPROC\n",
         "t:2:5: error OV2003: undefined variable 'x'\n"},
        {"RETURN against the routine kind",
         "PROCEDURE P\n  RETURN 1\nENDPROC\n"
         "FUNCTION F AS INTEGER\n  RETURN 'a'\nENDFUNC\n"
         "FUNCTION G AS INTEGER\n  RETURN\nENDFUNC\n"
         "CLASS K\n  METHOD M AS STRING\n    RETURN\n  ENDMETHOD\n"
         "  METHOD N\n    RETURN 5\n  ENDMETHOD\nENDCLASS\n",
         "t:12:5: error OV2011: typed METHOD RETURN must provide a value\n"
         "t:2:3: error OV2012: PROCEDURE 'P' cannot RETURN a value\n"
         "t:5:3: error OV2011: FUNCTION 'F' returns STRING but is declared AS INTEGER\n"
         "t:8:3: error OV2011: FUNCTION RETURN must provide a value\n"},
        {"argument counts and PROCEDURE values",
         "PROCEDURE P\nENDPROC\n"
         "PROCEDURE Main\n  LOCAL v\n  P()\n  v = P()\n  ? len()\n  ? STR(1, 2, 3, 4)\n"
         "  ? EVAL()\n  ? P(1)\nENDPROC\n",
         "t:6:7: error OV2006: PROCEDURE 'P' does not produce a value\n"
         "t:7:5: error OV2005: routine 'LEN' expects 1 argument but received 0\n"
         "t:8:5: error OV2005: routine 'STR' expects 1 to 3 arguments but received 4\n"
         "t:9:5: error OV2005: routine 'EVAL' expects at least 1 arguments but received 0\n"
         "t:10:5: error OV2005: routine 'P' expects 0 arguments but received 1\n"},
        {"ASYNC, AWAIT, callable values and NEW",
         "ASYNC FUNCTION Later AS INTEGER\n  RETURN 1\nENDFUNC\n"
         "ASYNC PROCEDURE Fire\nENDPROC\n"
         "FUNCTION Main\n"
         "  LOCAL t, n AS INTEGER, x, y AS NUMBER, s AS STRING\n"
         "  t = Later()\n  n = AWAIT Later()\n  n = AWAIT t\n  t = Fire()\n"
         "  n = AWAIT 5\n  x(1)\n  y(1)\n  s = NEW Missing()\n"
         "  t = {|a, A| a}\n  t = 5(1)\n  t = f(1)(2)\n  RETURN n\nENDFUNC\n",
         "t:12:7: error OV2033: AWAIT requires a TASK, not INTEGER\n"
         "t:14:3: error OV2025: value 'y' has type NUMBER and is not callable\n"
         "t:15:7: error OV2022: unknown class 'Missing'\n"
         "t:16:12: error OV2029: duplicate code-block parameter 'A'\n"
         "t:17:8: error OV2025: value of type INTEGER is not callable\n"
         "t:18:7: error OV2004: undefined routine 'f'\n"},
        // The compiled code calls the module routine, so that is what is checked.
        {"a routine wins over a variable of its name",
         "FUNCTION Area(w, h)\n  RETURN w * h\nENDFUNC\n"
         "PROCEDURE Main\n  LOCAL Area AS NUMBER\n  ? Area(1)\nENDPROC\n",
         "t:6:5: error OV2005: routine 'Area' expects 2 arguments but received 1\n"},
        {"a variable wins over a built-in of its name",
         "PROCEDURE Main\n  LOCAL len AS NUMBER\n  ? len()\nENDPROC\n",
         "t:3:5: error OV2025: value 'len' has type NUMBER and is not callable\n"},
        // Classes and routines are not values.
        {"class names as values",
         "MODULE m.n\nIMPORT CLASS Widget FROM lib.ui\nCLASS Shape\nENDCLASS\n"
         "PROCEDURE Main\n  LOCAL v\n  v = Shape\n  v = Widget\n  Widget = 1\n  ? Widget()\n"
         "ENDPROC\n",
         "t:7:7: error OV2003: undefined variable 'Shape'\n"
         "t:8:7: error OV2003: undefined variable 'Widget'\n"
         "t:9:3: error OV2003: assignment to undefined variable 'Widget'\n"
         "t:10:5: error OV2004: undefined routine 'Widget'\n"},
        {"statement forms compiled to calls",
         "PROCEDURE Main\n  LOCAL db, i\n  ZCONNECT USING 'conf/db.conf'\n"
         "  CREATE TABLE users ON DATA db FROM '[]' SCHEMA ONLY\n  SHOW MainForm\n"
         "  DISPOSE 'Main'\n  i + 1\nENDPROC\n",
         "t:7:5: warning OVW2104: expression result is unused\n"},
    };
    // The count comes from the array itself, so a case can be added or removed without touching
    // this call. The sizeof division works only while cases is a real array in this scope; through
    // a pointer it would give a wrong count.
    expect_semantic_diagnostics(cases, sizeof cases / sizeof cases[0]);
}

// Each did-you-mean search scans every name in reach; after as many as a
// listing prints, unknown names are still reported, without a suggestion.
TEST(SemanticBodies, SuggestionsStopAfterTheFirstHundredSearches) {
    std::string source = "PROCEDURE Main\n  LOCAL Counter\n  Counter = 1\n";
    // With 150 unknown names there are 100 that may get a suggestion and 50 that must do without,
    // so both sides of the limit are seen in one run. One name per line lets a line number tell
    // which name a diagnostic is about.
    for (int i = 0; i < 150; ++i) {
        source += "  ? Countr\n";
    }
    source += "ENDPROC\n";
    // The entries are read one by one here instead of being compared as a single text, since only
    // two totals and one position matter among 150 near-identical messages.
    analyzed_source analyzed(source.c_str());
    uint64_t unknown = 0;
    uint64_t suggested = 0;
    // Holds the line of the last entry that carried a suggestion, in list order. It stays 0 if
    // there was none, which no real line matches.
    int32_t last_suggested_line = 0;
    for (uint64_t i = 0; i < analyzed.diagnostics.count; ++i) {
        // A message may be null, and building a std::string from a null pointer is undefined, so
        // null becomes an empty text that matches neither search below.
        const char *text = analyzed.diagnostics.entries[i].message;
        std::string message = text != nullptr ? text : "";
        // rfind with position 0 can match only at the start, so this is a prefix test. It counts
        // the diagnostic whether or not a suggestion follows the name, which keeps this total
        // independent of the one below.
        unknown += message.rfind("undefined variable 'Countr'", 0) == 0 ? 1 : 0;
        if (message.find("; did you mean 'Counter'?") != std::string::npos) {
            ++suggested;
            last_suggested_line = analyzed.diagnostics.entries[i].location.line;
        }
    }
    // The limit silences suggestions, not errors: all 150 names must still be reported.
    EXPECT_EQ(unknown, 150u);
    EXPECT_EQ(suggested, 100u);
    EXPECT_EQ(last_suggested_line, 103);  // the 100th unknown name
}

TEST(SemanticBodies, ControlFlow) {
    // A path counts as ended only if every branch ends it. IF needs an ELSE and DO CASE an
    // OTHERWISE; without them the routine may fall through. DO WHILE .T. ends the path unless
    // something leaves that loop, as BREAK does in Leaves, and it draws no always-true warning
    // although IF .T. does. A misplaced EXIT still ends the path, so the LOOP after it gets two
    // diagnostics. A RETURN in FINALLY ends everything after ENDTRY, and a CATCH variable is gone
    // after ENDTRY. A condition built from constants is folded: 1 = 1 .AND. 2 > 3 is always false.
    const semantic_diagnostic_case cases[] = {
        {"IF with ELSE returning on both paths",
         "FUNCTION H\n  IF .T.\n    RETURN 1\n  ELSE\n    RETURN 2\n  ENDIF\n  ? 'after'\n"
         "  ? 'again'\nENDFUNC\n"
         "FUNCTION H2(x)\n  IF x\n    RETURN 1\n  ENDIF\nENDFUNC\n",
         "t:2:6: warning OVW2101: IF condition is always true\n"
         "t:7:3: warning OVW2102: unreachable statement\n"
         "t:8:3: warning OVW2102: unreachable statement\n"
         "t:10:1: error OV2019: not all control-flow paths in FUNCTION 'H2' return a value\n"},
        {"DO CASE with OTHERWISE, and without",
         "FUNCTION A(x)\n  DO CASE\n  CASE x = 1\n    RETURN 1\n  OTHERWISE\n    RETURN 2\n"
         "  ENDCASE\nENDFUNC\n"
         "FUNCTION B(x)\n  DO CASE\n  CASE x = 1\n    RETURN 1\n  CASE .F.\n    RETURN 2\n"
         "  ENDCASE\nENDFUNC\n",
         "t:13:8: warning OVW2101: CASE condition is always false\n"
         "t:9:1: error OV2019: not all control-flow paths in FUNCTION 'B' return a value\n"},
        // An EXIT of a nested FOR leaves that FOR, not the DO WHILE.
        {"DO WHILE .T. and its exits",
         "FUNCTION Forever\n  LOCAL i\n  DO WHILE .T.\n    FOR i = 1 TO 3\n      EXIT\n"
         "    NEXT\n  ENDDO\n  ? 'never'\nENDFUNC\n"
         "FUNCTION Leaves\n  DO WHILE .T.\n    IF Forever()\n      BREAK\n    ENDIF\n  ENDDO\n"
         "ENDFUNC\n"
         "PROCEDURE Stray\n  DO WHILE .F.\n  ENDDO\n  EXIT\n  LOOP\nENDPROC\n",
         "t:8:3: warning OVW2102: unreachable statement\n"
         "t:10:1: error OV2019: not all control-flow paths in FUNCTION 'Leaves' return a "
         "value\n"
         "t:18:12: warning OVW2101: DO WHILE condition is always false\n"
         "t:20:3: error OV2015: EXIT is valid only inside FOR or DO WHILE\n"
         "t:21:3: warning OVW2102: unreachable statement\n"
         "t:21:3: error OV2015: LOOP is valid only inside FOR or DO WHILE\n"},
        {"TRY, CATCH and FINALLY",
         "FUNCTION OnlyFinally(x)\n  TRY\n    x = 1\n  FINALLY\n    RETURN 2\n  ENDTRY\n"
         "  ? 'dead'\nENDFUNC\n"
         "FUNCTION Bare(x)\n  TRY\n    RETURN 1\n  ENDTRY\nENDFUNC\n"
         "FUNCTION Both(x)\n  TRY\n    RETURN 1\n  CATCH e\n    RETURN 2\n  ENDTRY\nENDFUNC\n"
         "FUNCTION CatchFalls(x)\n  TRY\n    RETURN 1\n  CATCH e\n    ? e\n  ENDTRY\nENDFUNC\n"
         "FUNCTION CatchOutside(x)\n  TRY\n    x = 1\n  CATCH e\n  ENDTRY\n  RETURN e\nENDFUNC\n",
         "t:7:3: warning OVW2102: unreachable statement\n"
         "t:10:3: error OV2016: TRY must contain CATCH, FINALLY, or both\n"
         "t:21:1: error OV2019: not all control-flow paths in FUNCTION 'CatchFalls' return a "
         "value\n"
         "t:33:10: error OV2003: undefined variable 'e'; did you mean 'x'?\n"},
        {"conditions must be LOGICAL",
         "FUNCTION F(x)\n  IF 1\n    RETURN 1\n  ELSEIF 'x'\n  ENDIF\n  DO WHILE 2\n  ENDDO\n"
         "  IF 1 = 1 .AND. 2 > 3\n  ENDIF\n  RETURN 3\nENDFUNC\n",
         "t:2:6: error OV2018: IF condition must be LOGICAL, not INTEGER\n"
         "t:4:10: error OV2018: ELSEIF condition must be LOGICAL, not STRING\n"
         "t:6:12: error OV2018: DO WHILE condition must be LOGICAL, not INTEGER\n"
         "t:8:12: warning OVW2101: IF condition is always false\n"},
    };
    // A condition of the wrong type gets the type error alone: IF 1 and DO WHILE 2 are constant as
    // well, yet no always-true warning is expected for them.
    expect_semantic_diagnostics(cases, sizeof cases / sizeof cases[0]);
}

// Loop variables must be declared beforehand; a FOR does not create one. The unknown names missing
// and undefind are reported without a suggestion, unlike names in ordinary expressions.
TEST(SemanticBodies, LoopVariables) {
    const semantic_diagnostic_case cases[] = {
        // A loop writes its variable through the routine's own storage: a
        // PUBLIC declared elsewhere has none there, one declared here has.
        {"FOR and FOR EACH variables",
         "PUBLIC g\n"
         "FUNCTION Walk(list AS ARRAY)\n  LOCAL item, key, n AS STRING, i\n  PUBLIC mine\n"
         "  FOR EACH item, ITEM IN list\n  NEXT\n"
         "  FOR EACH missing IN list\n  NEXT\n"
         "  FOR EACH item IN 5\n  NEXT\n"
         "  FOR g = 1 TO 2\n  NEXT\n"
         "  FOR EACH key, g IN list\n  NEXT\n"
         "  FOR mine = 1 TO 2\n  NEXT\n"
         "  FOR n = 1 TO 2\n  NEXT\n"
         "  FOR i = 'a' TO 2 STEP 0\n  NEXT\n"
         "  FOR i = 1 TO 2 STEP -0.0\n  NEXT\n"
         "  FOR undefind = 1 TO 2\n  NEXT\n"
         "  TRY\n    i = 1\n  CATCH err\n    FOR EACH err IN list\n    NEXT\n  ENDTRY\n"
         "  RETURN 1\nENDFUNC\n",
         "t:5:18: error OV2030: FOR EACH key/index and value variables must be different\n"
         "t:7:12: error OV2003: FOR EACH variable 'missing' is not declared\n"
         "t:9:20: error OV2027: FOR EACH requires ARRAY or MAP, not INTEGER\n"
         "t:11:3: error OV2035: FOR variable 'g' is a PUBLIC declared outside the routine; "
         "declare a LOCAL loop variable\n"
         "t:13:17: error OV2035: FOR EACH variable 'g' is a PUBLIC declared outside the "
         "routine; declare a LOCAL loop variable\n"
         "t:17:3: error OV2007: FOR variable 'n' must be numeric, not STRING\n"
         "t:19:11: error OV2008: FOR bounds and STEP must be numeric, not STRING\n"
         "t:19:25: error OV2017: FOR STEP cannot be zero\n"
         "t:21:23: error OV2017: FOR STEP cannot be zero\n"
         "t:23:3: error OV2003: FOR variable 'undefind' is not declared\n"},
        {"an imported GLOBAL is readable but no loop variable",
         "MODULE m.n\nIMPORT PUBLIC Level FROM lib.g\n"
         "PROCEDURE Main\n  LOCAL i\n  FOR i = 1 TO Level\n  NEXT\n  FOR Level = 1 TO 2\n"
         "  NEXT\nENDPROC\n",
         "t:7:3: error OV2035: FOR variable 'Level' is a PUBLIC declared outside the routine; "
         "declare a LOCAL loop variable\n"},
    };
    expect_semantic_diagnostics(cases, sizeof cases / sizeof cases[0]);
}

// The result types matter as much as the refusals. Dividing two INTEGER values gives NUMBER, so i
// = 1 / 2 cannot be stored in an INTEGER variable, while i = 7 % 2 stays INTEGER and passes.
TEST(SemanticBodies, OperatorsAndTypes) {
    // Divisors are folded before the zero check: 5 - 5 is caught like a written 0. DECIMAL mixes
    // with INTEGER (1.5m + 2) but not with NUMBER (1.5m + 2.5). In 'a' + 'b' - 1 the join is valid
    // and yields STRING, so the fault is placed at the minus, column 17. A MAP takes a STRING key
    // where an array refuses one. In the second program two unknown names in one expression are
    // two mistakes and both are reported, whereas nope4.Size[3]() has one and stops there.
    const semantic_diagnostic_case cases[] = {
        {"operators",
         "FUNCTION Calc\n"
         "  LOCAL a, n AS NUMBER, d AS DECIMAL, s AS STRING, i AS INTEGER\n"
         "  a = 10 / (5 - 5)\n  a = 7 % 0\n  i = 7 % 2\n  i = 1 / 2\n"
         "  a = 1.5m + 2.5\n  d = 1.5m + 2\n  a = 'a' + 1\n  s = 'a' + 'b'\n"
         "  a = 'a' + 'b' - 1\n  a = .T. AND 1\n  a = 'a' < 1\n  a = 'a' < 'b'\n  a = -'a'\n"
         "  a = .NOT. 1\n  a = s[1]\n  a = [1, 2]['x']\n  a = d.Value\n  a = {'k': 1}['k']\n"
         "  RETURN a\nENDFUNC\n",
         "t:3:10: error OV2017: division by constant zero\n"
         "t:4:9: error OV2017: modulo by constant zero\n"
         "t:6:3: error OV2007: cannot assign NUMBER to INTEGER variable 'i'\n"
         "t:7:12: error OV2026: exact DECIMAL values cannot be mixed with binary NUMBER "
         "values; convert explicitly\n"
         "t:9:11: error OV2008: operator + requires numeric operands (or two STRING values for "
         "+) but received STRING and INTEGER\n"
         "t:11:17: error OV2008: operator - requires numeric operands but received STRING and "
         "INTEGER\n"
         "t:12:11: error OV2008: operator AND requires LOGICAL operands but received LOGICAL "
         "and INTEGER\n"
         "t:13:11: error OV2008: operator < cannot compare STRING with INTEGER\n"
         "t:15:7: error OV2008: unary - requires a numeric value but received STRING\n"
         "t:16:7: error OV2008: operator .NOT. requires LOGICAL but received INTEGER\n"
         "t:17:8: error OV2027: cannot index a value of type STRING\n"
         "t:18:14: error OV2027: array index must be INTEGER, not STRING\n"
         "t:19:8: error OV2028: cannot access member 'Value' on value of type DECIMAL\n"},
        // One mistake, one diagnostic: the error type passes every later check.
        {"errors do not cascade",
         "FUNCTION F AS INTEGER\n  LOCAL n AS INTEGER\n"
         "  n = (nope + 1) * 2 - nope2\n  IF nope3 AND n > 1\n  ENDIF\n  n = nope4.Size[3]()\n"
         "  RETURN nope5\nENDFUNC\n",
         "t:3:8: error OV2003: undefined variable 'nope'\n"
         "t:3:24: error OV2003: undefined variable 'nope2'\n"
         "t:4:6: error OV2003: undefined variable 'nope3'\n"
         "t:6:7: error OV2003: undefined variable 'nope4'\n"
         "t:7:10: error OV2003: undefined variable 'nope5'\n"},
    };
    expect_semantic_diagnostics(cases, sizeof cases / sizeof cases[0]);
}

// The right side of an assignment is checked before its target, so Count = Count + n reports
// column 13 ahead of column 5. Both are needed in the expected text, because each bare use is an
// error of its own.
TEST(SemanticBodies, ClassCode) {
    // The rule reaches into code blocks and FOR variables as well as plain expressions. An
    // initializer cannot see the PUBLIC Shared declared below the class, though an imported value
    // such as Level is visible to one. In the second program a LOCAL Depth hides the inherited
    // property, and Size() finds the module's function, but Size without a call means the
    // property. The message names Leaf, the class whose code is being checked, not Base, which
    // declares the property.
    const semantic_diagnostic_case cases[] = {
        // A member is reached only through THIS; a bare name would compile to
        // a failing lookup or to a built-in of the same name (TRIM here).
        {"bare members in methods and initializers",
         "CLASS Counter\n  PROPERTY Count AS INTEGER = 0\n  PROPERTY Double = Count * 2\n"
         "  PROPERTY Label AS STRING = 5\n  PROPERTY Reads = Shared\n"
         "  METHOD Add(n)\n    Count = Count + n\n    THIS.Count = THIS.Count + n\n"
         "    Trim(n)\n    Reset()\n    RETURN {|| Count}\n  ENDMETHOD\n"
         "  METHOD Reset\n    FOR Count = 1 TO 2\n    NEXT\n    ? UPPER('x'), THIS\n"
         "  ENDMETHOD\n  METHOD Trim(x)\n  ENDMETHOD\nENDCLASS\nPUBLIC Shared\n",
         "t:3:21: error OV2034: 'Count' is a property of class 'Counter'; write THIS.Count\n"
         "t:4:3: error OV2031: initializer for property 'Counter.Label' has type INTEGER, "
         "expected STRING\n"
         "t:5:20: error OV2003: undefined variable 'Shared'\n"
         "t:7:13: error OV2034: 'Count' is a property of class 'Counter'; write THIS.Count\n"
         "t:7:5: error OV2034: 'Count' is a property of class 'Counter'; write THIS.Count\n"
         "t:9:5: error OV2034: 'Trim' is a method of class 'Counter'; write THIS.Trim\n"
         "t:10:5: error OV2034: 'Reset' is a method of class 'Counter'; write THIS.Reset\n"
         "t:11:16: error OV2034: 'Count' is a property of class 'Counter'; write THIS.Count\n"
         "t:14:5: error OV2034: 'Count' is a property of class 'Counter'; write THIS.Count\n"},
        {"inherited members, and names the code can reach",
         "MODULE m.n\nIMPORT PUBLIC Level FROM lib.g\nPUBLIC Total\n"
         "FUNCTION Size\n  RETURN 0\nENDFUNC\n"
         "CLASS Base\n  PROPERTY Size\n  PROPERTY Depth = Level\nENDCLASS\n"
         "CLASS Leaf AS Base\n  METHOD Grow(by)\n    LOCAL Depth\n"
         "    ? Size(), Total, Depth, Level, by\n    RETURN Size\n  ENDMETHOD\nENDCLASS\n",
         "t:15:12: error OV2034: 'Size' is a property of class 'Leaf'; write THIS.Size\n"},
    };
    // Names that must be accepted sit beside the failing ones, so a check that became too strict
    // would add a diagnostic and fail the comparison just as a lost one would.
    expect_semantic_diagnostics(cases, sizeof cases / sizeof cases[0]);
}

}  // namespace
