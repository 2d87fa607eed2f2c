// Diagnostics of the declaration passes: module, imports, exports, classes,
// routines, parameters, annotations and storage declarations. Each case is a
// program and every diagnostic it must produce, in order, with its exact code,
// position and text.
#include <gtest/gtest.h>

#include <string>

#include "compiler/semantic.h"
#include "compiler/semantic_internal.h"
#include "compiler/support/semantic_run.h"
#include "runtime/ast.h"
#include "runtime/diag.h"
#include "vm/builtins.h"

namespace {

TEST(SemanticDeclarations, ModuleImportsAndExports) {
    // A late MODULE is reported but still takes effect, so no OV2049 follows it. Without any
    // MODULE there is a single OV2049 at 1:1, however many imports and exports there are. Import
    // names share one space across kinds and modules: PROCEDURE H from lib.y collides with
    // FUNCTION H from lib.x. Len is refused but Trim is not, since only some built-ins may be
    // replaced. An export must match in kind as well as name: EXPORT CLASS Main fails although a
    // FUNCTION Main exists, and it still occupies the name, making the later PROCEDURE Main a
    // duplicate.
    const semantic_diagnostic_case cases[] = {
        {"second MODULE is refused and changes nothing", "MODULE a.b\nMODULE c.d\n",
         "t:2:1: error OV2040: a source file may contain only one MODULE declaration\n"},
        {"MODULE after IMPORT still names the module", "IMPORT FUNCTION F FROM lib.x\nMODULE a.b\n",
         "t:2:1: error OV2041: MODULE must appear before imports, exports, routines, and "
         "classes\n"},
        {"IMPORT and EXPORT without MODULE report once, at the program",
         "IMPORT FUNCTION F FROM lib.x\nEXPORT FUNCTION Main\nFUNCTION Main\n  RETURN 0\nENDFUNC\n",
         "t:1:1: error OV2049: IMPORT and EXPORT declarations require a preceding MODULE "
         "declaration\n"},
        {"module name and version", "MODULE '1bad..name' VERSION '1.2'\n",
         "t:1:1: error OV2047: invalid module name '1bad..name'; use dot-separated identifiers\n"
         "t:1:1: error OV2048: invalid module version '1.2'; expected MAJOR.MINOR.PATCH\n"},
        // A byte above 127 is no letter, whatever the locale says.
        {"module names are ASCII only", "MODULE 'caf\xc3\xa9.core'\n",
         "t:1:1: error OV2047: invalid module name 'caf\xc3\xa9.core'; use dot-separated "
         "identifiers\n"},
        {"dashes and underscores inside components", "MODULE '_a-1.b_2-x'\n", ""},
        {"import refusals",
         "MODULE a.b\n"
         "IMPORT FUNCTION F FROM 'lib.x.'\n"
         "IMPORT FUNCTION G FROM lib.x VERSION '>>1'\n"
         "IMPORT FUNCTION Len FROM lib.x\n"
         "IMPORT FUNCTION H FROM lib.x\n"
         "IMPORT PROCEDURE H FROM lib.y\n"
         "IMPORT FUNCTION Trim FROM lib.x\n",
         "t:2:1: error OV2042: IMPORT requires a valid module, symbol, local name, and symbol "
         "kind\n"
         "t:3:1: error OV2048: invalid version constraint '>>1' for module 'lib.x'\n"
         "t:4:1: error OV2043: import local name 'Len' conflicts with an existing symbol\n"
         "t:6:1: error OV2043: import local name 'H' conflicts with an existing symbol\n"},
        {"export refusals",
         "MODULE a.b\n"
         "EXPORT FUNCTION Foo\n"
         "EXPORT FUNCTION Bar AS Foo\n"
         "EXPORT NATIVE Baz\n"
         "EXPORT BUILTIN Qux\n"
         "EXPORT PUBLIC Nope\n"
         "EXPORT CLASS Main\n"
         "EXPORT PROCEDURE Main\n"
         "FUNCTION Main\n  RETURN 1\nENDFUNC\n",
         "t:3:1: error OV2045: duplicate exported name 'Foo'\n"
         "t:8:1: error OV2045: duplicate exported name 'Main'\n"
         "t:2:1: error OV2046: export 'Foo' does not resolve to local FUNCTION 'Foo'\n"
         "t:4:1: error OV2046: source modules cannot export NATIVE binding 'Baz'\n"
         "t:5:1: error OV2046: source modules cannot export BUILTIN binding 'Qux'\n"
         "t:6:1: error OV2046: export 'Nope' does not resolve to local PUBLIC value 'Nope'\n"
         "t:7:1: error OV2046: export 'Main' does not resolve to local CLASS 'Main'\n"},
        // An imported GLOBAL has no storage in this module to export.
        {"export of an imported GLOBAL",
         "MODULE a.b\nIMPORT PUBLIC Level FROM lib.g\nEXPORT PUBLIC Level\n",
         "t:3:1: error OV2046: export 'Level' does not resolve to local PUBLIC value 'Level'\n"},
    };
    // Programs with an empty expected text are checked here too; they show that valid forms, such
    // as dashes inside a module name, bring no diagnostic.
    expect_semantic_diagnostics(cases, sizeof cases / sizeof cases[0]);
}

// Analysis takes a built-in's id, and with it whether a routine may replace
// it, from the built-in's row: each name must lead back to its own row, and
// the rows on either side of the first replaceable one must say so.
TEST(SemanticDeclarations, BuiltinRowsAreFoundByTheirOwnNames) {
    // Walks the whole table, so a newly added built-in is covered without a change here.
    for (uint32_t row = 0; row < OV_BUILTIN_COUNT; ++row) {
        const char *name = ov_builtin_definitions[row].name;
        // Ids start at 1, so the built-in in row 0 has id 1. Two rows with the same name would
        // fail here, because one name can lead back to only one of them. The name is printed on
        // failure, as the row number alone says little.
        EXPECT_EQ(ov_builtin_id_for_name(name), row + 1) << name;
        // Rows are split by position: fixed built-ins first, replaceable ones after. If the first
        // replaceable id were k, row k - 2 must answer false and row k - 1 true. A built-in placed
        // on the wrong side of the boundary changes what user code may redefine.
        EXPECT_EQ(ov_builtin_allows_callable_shadowing(name),
                  row + 1 >= OV_BUILTIN_FIRST_SHADOWABLE_ID)
            << name;
    }
}

// Past the first few names a table finds them; a duplicate far down the list,
// in another letter case, is still caught against the first of its name.
TEST(SemanticDeclarations, ManyExportsKeepTheFirstOfEachName) {
    std::string source = "MODULE a.b\n";
    for (int i = 0; i < 20; ++i) {
        source += "EXPORT FUNCTION F" + std::to_string(i) + "\n";
    }
    // The first repeats F3 in lower case. The second exports an existing function under a name
    // already taken by F15, which shows that the exported name decides, not the local one.
    source += "EXPORT FUNCTION f3\nEXPORT FUNCTION F19 AS f15\n";
    // Unresolved ones among them are left out, the rest keep their order.
    source += "EXPORT PROCEDURE F5 AS P5\nEXPORT FUNCTION Gone\n";
    // The functions come after the exports, so an export has to be resolvable against a
    // declaration further down the text.
    for (int i = 0; i < 20; ++i) {
        source += "FUNCTION F" + std::to_string(i) + "\n  RETURN 0\nENDFUNC\n";
    }
    // This run gives the diagnostics as text. An empty parse_errors comes first, so that a slip in
    // the generated program shows up as such and not as a puzzling difference in the analysis.
    semantic_run_result result = analyze_text(source);
    EXPECT_EQ(result.parse_errors, "");
    EXPECT_EQ(result.diagnostics,
              "t:22:1: error OV2045: duplicate exported name 'f3'\n"
              "t:23:1: error OV2045: duplicate exported name 'f15'\n"
              "t:24:1: error OV2046: export 'P5' does not resolve to local PROCEDURE 'F5'\n"
              "t:25:1: error OV2046: export 'Gone' does not resolve to local FUNCTION 'Gone'\n");
    // The same text is analysed again to get at the model itself, whose export list is what the
    // rest of the test reads.
    analyzed_source analyzed(source.c_str());
    // Of 24 export declarations, 4 are refused and 20 remain. ASSERT stops the test here on a
    // mismatch, since the loop below relies on that count.
    ASSERT_EQ(ov_semantic_export_count(analyzed.model), 20u);
    for (size_t i = 0; i < 20; ++i) {
        ov_semantic_export exported{};
        ASSERT_TRUE(ov_semantic_export_at(analyzed.model, i, &exported));
        // Position i must hold F followed by i, in the spelling of the first declaration. Had f3
        // replaced F3, or a refused entry left a gap, the text at some index would differ.
        EXPECT_EQ(std::string(exported.exported_name), "F" + std::to_string(i));
    }
}

TEST(SemanticDeclarations, RoutinesAndClasses) {
    // Names are compared without regard to case, also between routines and classes: shape collides
    // with Shape. The name This is taken in a class from the start, so a METHOD This is a
    // duplicate though nothing else declares it. A cycle is reported once, not for each class in
    // it. In a derived class a METHOD may override a METHOD, but a change between property and
    // method is refused. PROPERTY Shared clashes with the imported value only in Derived; Plain,
    // which has no base, may use the name.
    const semantic_diagnostic_case cases[] = {
        {"routine conflicts",
         "FUNCTION Foo\n  RETURN 1\nENDFUNC\n"
         "FUNCTION FOO\n  RETURN 2\nENDFUNC\n"
         "FUNCTION Len(x)\n  RETURN x\nENDFUNC\n"
         "ASYNC FUNCTION Main\n  RETURN 0\nENDFUNC\n"
         "PROCEDURE P AS INTEGER\nENDPROC\n"
         "CLASS Shape\nENDCLASS\n"
         "FUNCTION shape\n  RETURN 1\nENDFUNC\n",
         "t:4:1: error OV2001: duplicate routine 'FOO'; names are case-insensitive (previous "
         "function at t:1:1)\n"
         "t:7:1: error OV2001: duplicate routine 'Len'; names are case-insensitive (previous "
         "builtin at <builtin>:0:0)\n"
         "t:10:7: error OV2032: application entry routine 'Main' cannot be ASYNC\n"
         "t:13:1: error OV2010: PROCEDURE 'P' cannot declare a return type\n"
         "t:17:1: error OV2021: routine 'shape' conflicts with class 'Shape'\n"},
        {"a routine replaces a shadowable built-in",
         "FUNCTION Trim(a, b)\n  RETURN a\nENDFUNC\nPROCEDURE Main\n  ? Trim(1, 2)\nENDPROC\n", ""},
        {"classes: duplicates, unknown base, members, cycle",
         "CLASS A AS B\nENDCLASS\n"
         "CLASS B AS A\nENDCLASS\n"
         "CLASS C AS Missing\n  PROPERTY x\n  PROPERTY X\n  METHOD This\n  ENDMETHOD\nENDCLASS\n"
         "CLASS c\nENDCLASS\n"
         "CLASS Len\nENDCLASS\n",
         "t:11:1: error OV2021: duplicate class 'c'; names are case-insensitive (previous "
         "declaration at t:5:1)\n"
         "t:13:1: error OV2043: class 'Len' conflicts with imported or callable symbol of the "
         "same name\n"
         "t:5:1: error OV2022: unknown base class 'Missing' for class 'C'\n"
         "t:7:3: error OV2023: duplicate member 'X' in class 'C'\n"
         "t:8:3: error OV2023: duplicate member 'This' in class 'C'\n"
         "t:1:1: error OV2024: cyclic class inheritance involving 'A'\n"},
        // C enters the cycle from outside: the cycle itself is broken (at A),
        // so nothing later walks around it forever.
        {"cycle entered from a class outside it",
         "CLASS C AS A\nENDCLASS\nCLASS A AS B\nENDCLASS\n"
         "CLASS B AS A\n  PROPERTY p = THIS\nENDCLASS\n"
         "PROCEDURE Main\n  LOCAL o\n  o = NEW C()\n  ? o.p\nENDPROC\n",
         "t:3:1: error OV2024: cyclic class inheritance involving 'A'\n"},
        {"inherited conflicts",
         "MODULE m.n\nIMPORT GLOBAL Shared FROM lib.g\n"
         "CLASS Base\n  PROPERTY Size\n  METHOD Draw\n  ENDMETHOD\nENDCLASS\n"
         "CLASS Derived AS Base\n  PROPERTY Shared\n  METHOD Draw\n  ENDMETHOD\n"
         "  PROPERTY Draw\n  METHOD Size\n  ENDMETHOD\nENDCLASS\n"
         "CLASS Plain\n  PROPERTY Shared\nENDCLASS\n",
         "t:12:3: error OV2023: duplicate member 'Draw' in class 'Derived'\n"
         "t:9:3: error OV2023: member 'Shared' in class 'Derived' conflicts with inherited "
         "public\n"
         "t:13:3: error OV2023: member 'Size' in class 'Derived' conflicts with inherited "
         "property\n"},
    };
    expect_semantic_diagnostics(cases, sizeof cases / sizeof cases[0]);
}

// A chain of classes, each derived from the one before, each overriding a
// method and reading a PUBLIC: names are found in a number of scope steps that
// grows with the chain, not with its square (each lookup once walked the whole
// chain of bases), and the answers stay those of a walk: the nearest base
// declaring a name is the one a conflict names.
TEST(SemanticDeclarations, ALongInheritanceChainIsWalkedInLinearSteps) {
    // Two sizes are run because the limit must hold as the chain grows. A walk over all bases for
    // each class would take about n * (n - 1) / 2 steps: 4950 for 100 classes and 79800 for 400,
    // both above the limits of 1600 and 6400.
    for (int n : {100, 400}) {
        std::string source = "PUBLIC shared\n";
        int line = 1;
        for (int i = 0; i < n; ++i) {
            // C0 has no base and each later class names the one before it. Every Draw reads
            // shared, which makes the analysis look up a name that no class in the chain declares.
            source += "CLASS C" + std::to_string(i) +
                      (i != 0 ? " AS C" + std::to_string(i - 1) : std::string()) +
                      "\n  PROPERTY p" + std::to_string(i) +
                      "\n  METHOD Draw()\n    RETURN shared\n  ENDMETHOD\nENDCLASS\n";
            // Must equal the number of lines in the class text above: CLASS, PROPERTY, METHOD,
            // RETURN, ENDMETHOD and ENDCLASS.
            line += 6;
        }
        // Deep in the chain: p1 is a property of C1, Draw a method everywhere.
        source += "CLASS Last AS C" + std::to_string(n - 1) +
                  "\n  METHOD p1()\n  ENDMETHOD\n  PROPERTY Draw\nENDCLASS\n";
        // Both forms are needed: this one keeps the model with its step counter, the next gives
        // the diagnostics as text.
        analyzed_source analyzed(source.c_str());
        semantic_run_result result = analyze_text(source);
        EXPECT_EQ(result.parse_errors, "");
        EXPECT_EQ(result.diagnostics,
                  "t:" + std::to_string(line + 2) +
                      ":3: error OV2023: member 'p1' in class 'Last' conflicts with inherited "
                      "property\n"
                      "t:" + std::to_string(line + 4) +
                      ":3: error OV2023: member 'Draw' in class 'Last' conflicts with inherited "
                      "method\n");
        // The counter is read through this pointer next, so a null model has to end the test here.
        ASSERT_NE(analyzed.model, nullptr);
        // The limit is linear in n with room to spare. It counts steps rather than time, so the
        // result does not depend on the speed of the machine.
        EXPECT_LE(analyzed.model->scope_steps, 16u * n) << n;
    }
}

TEST(SemanticDeclarations, ParametersAnnotationsAndStorage) {
    // A second PARAMETERS is reported twice at t:8:3, once when the routine's parameters are
    // collected and again when its body is walked. Names from a PARAMETERS statement count as
    // arguments, so H takes two and H(1) is refused. A class name is a valid type in any letter
    // case, as AS shape shows. An unknown type is not compared with returned values, so RETURN 1
    // in METHOD M adds nothing. IF opens no scope of its own, so a LOCAL x inside it repeats the
    // outer x, whereas hiding a PUBLIC is only a warning.
    const semantic_diagnostic_case cases[] = {
        {"parameter lists",
         "FUNCTION F(a, A)\n  PARAMETERS b\n  RETURN a\nENDFUNC\n"
         "PROCEDURE G\n  LOCAL x\n  PARAMETERS y\n  PARAMETERS z\n"
         "  IF x\n    PARAMETERS w\n  ENDIF\nENDPROC\n"
         "PROCEDURE H\n  PARAMETERS a, b\nENDPROC\n"
         "PROCEDURE Main\n  H(1, 2)\n  H(1)\nENDPROC\n",
         "t:2:3: error OV2014: routine 'F' cannot use both header parameters and a "
         "PARAMETERS/LPARAMETERS statement\n"
         "t:1:15: error OV2002: duplicate parameter 'A'; names are case-insensitive (previous "
         "declaration at t:1:12)\n"
         "t:8:3: error OV2013: a routine may contain only one PARAMETERS or LPARAMETERS "
         "statement\n"
         "t:7:3: error OV2013: PARAMETERS or LPARAMETERS must be the first statement in routine "
         "'G'\n"
         "t:8:3: error OV2013: PARAMETERS or LPARAMETERS is valid only once at the start of a "
         "routine\n"
         "t:10:5: error OV2013: PARAMETERS or LPARAMETERS is valid only once at the start of a "
         "routine\n"
         "t:18:3: error OV2005: routine 'H' expects 2 arguments but received 1\n"},
        // A METHOD's AS word is resolved for its member and for its routine.
        {"annotations",
         "PUBLIC pv AS VOID, pw AS Gizmo\n"
         "FUNCTION F AS VOID\n  LOCAL a AS Widget\n  RETURN 1\nENDFUNC\n"
         "CLASS K\n  PROPERTY p AS Thing\n  METHOD M AS Thing\n    RETURN 1\n  ENDMETHOD\n"
         "ENDCLASS\n"
         "CLASS Shape\n  METHOD Area AS NUMBER\n  ENDMETHOD\nENDCLASS\n"
         "PROCEDURE Main\n  LOCAL s AS shape, d AS Money\nENDPROC\n",
         "t:7:3: error OV2009: unknown type annotation 'Thing'\n"
         "t:8:3: error OV2009: unknown type annotation 'Thing'\n"
         "t:8:3: error OV2009: unknown type annotation 'Thing'\n"
         "t:2:1: error OV2009: VOID is not valid for FUNCTION result 'F'\n"
         "t:1:8: error OV2009: VOID is not valid for variable or parameter 'pv'\n"
         "t:1:20: error OV2009: unknown type annotation 'Gizmo'\n"
         "t:13:3: error OV2019: not all control-flow paths in METHOD 'Area' return a value\n"
         "t:3:9: error OV2009: unknown type annotation 'Widget'\n"},
        {"storage duplicates and shadowing",
         "PUBLIC Total\nPUBLIC Total\n"
         "PROCEDURE P(c)\n  LOCAL x, Total\n  IF c\n    LOCAL x\n  ENDIF\n  STATIC x\nENDPROC\n",
         "t:2:8: error OV2002: duplicate PUBLIC variable 'Total' (previous declaration at "
         "t:1:8)\n"
         "t:4:12: warning OVW2103: local variable 'Total' shadows a PUBLIC variable declared at "
         "t:1:8\n"
         "t:6:11: error OV2002: duplicate local variable 'x'; names are case-insensitive "
         "(previous local at t:4:9)\n"
         "t:8:10: error OV2002: duplicate static variable 'x'; names are case-insensitive "
         "(previous local at t:4:9)\n"},
    };
    expect_semantic_diagnostics(cases, sizeof cases / sizeof cases[0]);
}

}  // namespace

namespace {

// Shapes the parser never builds but another producer of trees might: the
// analysis reports them instead of reading past what is there.
TEST(SemanticDeclarations, MalformedTreesAreReported) {
    // One location serves all nodes, because this test compares codes and messages and not
    // positions.
    ov_source_location at = {"t", 0, 3, 1};
    ov_ast_node *program = ov_ast_new(OV_AST_PROGRAM, &at, nullptr);
    // The MODULE node keeps the OV2049 complaint about imports and exports without a module out of
    // the result.
    ov_ast_add_child(program, ov_ast_new(OV_AST_MODULE_DECL, &at, "m.n"));
    // The import has a name, a kind and a single literal child, which is less than the analysis
    // needs.
    ov_ast_node *import = ov_ast_new(OV_AST_IMPORT_DECL, &at, "Fetch");
    ov_ast_set_type_name(import, "FUNCTION");
    ov_ast_add_child(import, ov_ast_new(OV_AST_LITERAL, &at, "lib.net"));
    ov_ast_add_child(program, import);
    // The name matches the routine Run added below, so the refusal comes from the bare shape of
    // the node and not from a name that cannot be resolved.
    ov_ast_add_child(program, ov_ast_new(OV_AST_EXPORT_DECL, &at, "Run"));
    ov_ast_node *routine = ov_ast_new(OV_AST_PROCEDURE_DECL, &at, "Run");
    ov_ast_node *body = ov_ast_new(OV_AST_BLOCK, &at, nullptr);
    // The target of the assignment is a literal, which holds no storage to write to.
    ov_ast_node *assign = ov_ast_new(OV_AST_ASSIGN, &at, nullptr);
    ov_ast_add_child(assign, ov_ast_new(OV_AST_LITERAL, &at, "1"));
    ov_ast_add_child(assign, ov_ast_new(OV_AST_LITERAL, &at, "2"));
    ov_ast_add_child(body, assign);
    ov_ast_add_child(routine, body);
    ov_ast_add_child(program, routine);

    ov_diag diagnostics;
    ov_diag_init(&diagnostics);
    // The tree goes straight to the analysis with no source text or parser involved.
    ov_semantic_model *model = ov_semantic_analyze(program, &diagnostics);
    const char *expected[][2] = {
        {"OV2042", "malformed IMPORT declaration"},
        {"OV2044", "malformed EXPORT declaration"},
        {"OV2020", "expression is not an assignable target"},
    };
    // The loop indexes the three expected rows by i, so a longer list must stop the test before it
    // reads past them.
    ASSERT_EQ(diagnostics.count, 3u);
    for (uint64_t i = 0; i < diagnostics.count; ++i) {
        EXPECT_STREQ(diagnostics.entries[i].code, expected[i][0]);
        EXPECT_STREQ(diagnostics.entries[i].message, expected[i][1]);
    }
    // Malformed declarations are reported and then dropped; the model must not list them as if
    // they were usable.
    EXPECT_EQ(ov_semantic_import_count(model), 0u);
    EXPECT_EQ(ov_semantic_export_count(model), 0u);
    // The model is released before the tree it was built from. One call on the root is enough for
    // the tree, since the other nodes were all attached beneath it.
    ov_semantic_model_free(model);
    ov_diag_free(&diagnostics);
    ov_ast_free(program);
}

}  // namespace
