// IR lowering: the records of a module, name resolution into call and load
// forms, literals, the diagnostics of trees that cannot be lowered, the write
// options taken from the semantic model, and trees as deep as the parser
// allows.
#include <gtest/gtest.h>
#include <pthread.h>

#include <initializer_list>
#include <string>

#include "compiler/compile.h"
#include "compiler/lexer.h"
#include "compiler/lower.h"
#include "compiler/parser.h"
#include "compiler/support/compiled_source.h"
#include "runtime/ast.h"
#include "runtime/diag.h"
#include "vm/ir.h"
#include "vm/types.h"

namespace {

// ---------------------------------------------------------------------------
// Helpers

bool contains(const std::string &text, const std::string &part) {
    return text.find(part) != std::string::npos;
}

// A hand-built node: trees that analysis would refuse or the parser never
// builds reach lowering only this way.
ov_ast_node *node(ov_ast_kind kind, const char *text = nullptr,
                  std::initializer_list<ov_ast_node *> children = {}) {
    // Hand-built nodes share the position 1:1, so tests using them can check the code and message
    // of a diagnostic but not where it points.
    const ov_source_location location = {"h", 0, 1, 1};
    ov_ast_node *made = ov_ast_new(kind, &location, text);
    for (ov_ast_node *child : children) {
        // Children are kept in list order, and lowering tells their roles by position, such as
        // target before value in an assignment. A child belongs to its parent from here on:
        // callers free just the root, so a node must not be added to two parents.
        ov_ast_add_child(made, child);
    }
    return made;
}

// PROCEDURE Main whose body holds `statements`.
ov_ast_node *program_with(std::initializer_list<ov_ast_node *> statements) {
    // Statements are added in the order given, which is also the order in which their diagnostics
    // come out.
    ov_ast_node *body = node(OV_AST_BLOCK);
    for (ov_ast_node *statement : statements) {
        ov_ast_add_child(body, statement);
    }
    // `Main` is the name that first_instruction is asked for later. The returned root owns the
    // statements passed in.
    return node(OV_AST_PROGRAM, nullptr, {node(OV_AST_PROCEDURE_DECL, "Main", {body})});
}

// What remains of a lowering once its tree and module are gone. `module` is already null when a
// caller receives this, so the strings are what can be examined.
struct lowered {
    ov_ir_module *module = nullptr;
    std::string codes;  // "CODE message" per diagnostic, one per line
    std::string listing;
};

// Lowers a hand-built tree without a semantic model, then frees the tree.
lowered lower_tree(ov_ast_node *program) {
    ov_diag diagnostics;
    ov_diag_init(&diagnostics);
    lowered out;
    // The null second argument is the missing semantic model; lowering must then resolve names
    // from the tree alone.
    out.module = ov_ir_lower_program(program, nullptr, &diagnostics);
    for (uint64_t i = 0; i < diagnostics.count; ++i) {
        // The text is copied because the list that holds the messages is freed before returning.
        out.codes +=
            std::string(diagnostics.entries[i].code) + " " + diagnostics.entries[i].message + "\n";
    }
    // Refused trees arrive here with a null module, so the free function has to accept null.
    ov_ir_module_free(out.module);
    // Cleared so that the returned struct does not carry a pointer to freed memory.
    out.module = nullptr;
    ov_diag_free(&diagnostics);
    ov_ast_free(program);
    return out;
}

// Lexes and parses `source`, then lowers it without analysis (so that names
// and declarations analysis would refuse reach lowering); returns the
// diagnostics, and calls `inspect` with the module when there is one.
template <typename Inspect>
std::string lower_unanalysed(const std::string &source, Inspect inspect) {
    ov_diag diagnostics;
    ov_diag_init(&diagnostics);
    ov_token_array tokens = ov_lex_source("t", source.c_str(), &diagnostics);
    ov_ast_node *program = ov_parse_program(&tokens, &diagnostics);
    // The source must parse without errors: an earlier error in the shared list would by itself
    // make lowering return null, and the returned text would mix parser messages with those of
    // lowering.
    EXPECT_FALSE(ov_diag_has_errors(&diagnostics)) << source;
    ov_ir_module *module = ov_ir_lower_program(program, nullptr, &diagnostics);
    std::string codes;
    for (uint64_t i = 0; i < diagnostics.count; ++i) {
        codes +=
            std::string(diagnostics.entries[i].code) + " " + diagnostics.entries[i].message + "\n";
    }
    // The contract checked for every source passed through here: a module comes back exactly when
    // no error was recorded.
    EXPECT_EQ(module == nullptr, ov_diag_has_errors(&diagnostics));
    // When lowering fails, `inspect` is skipped along with its checks. Callers that expect a
    // module therefore also compare the returned codes with an empty string.
    if (module != nullptr) {
        // The module is valid only during this call. An ASSERT inside the lambda leaves just the
        // lambda, so the cleanup below still runs.
        inspect(module);
    }
    ov_ir_module_free(module);
    ov_ast_free(program);
    ov_token_array_free(&tokens);
    ov_diag_free(&diagnostics);
    return codes;
}

// The function must exist and its entry block must not be empty. The result refers into the
// module, so it is usable until the module is freed.
const ov_ir_instruction &first_instruction(const ov_ir_module *module, const char *function) {
    const ov_ir_function *found = ov_ir_find_function(module, function);
    EXPECT_NE(found, nullptr);
    // The entry block is found through its index instead of being assumed to be block 0.
    return found->blocks[found->entry_block].instructions[0];
}

// ---------------------------------------------------------------------------
// Entry point

TEST(Lower, RefusesMissingOrWrongArgumentsWithoutDiagnostics) {
    // Wrong arguments are mistakes of the caller and not of the source program, so the list must
    // stay empty; a null result is the sole signal.
    ov_diag diagnostics;
    ov_diag_init(&diagnostics);
    ov_ast_node *block = node(OV_AST_BLOCK);
    ov_ast_node *program = node(OV_AST_PROGRAM);
    EXPECT_EQ(ov_ir_lower_program(nullptr, nullptr, &diagnostics), nullptr);
    EXPECT_EQ(ov_ir_lower_program(program, nullptr, nullptr), nullptr);
    // The root must be a program node; a bare block is refused even though it is a valid node
    // elsewhere.
    EXPECT_EQ(ov_ir_lower_program(block, nullptr, &diagnostics), nullptr);
    EXPECT_EQ(diagnostics.count, 0u);
    // A refused tree stays with the caller, so both are freed here.
    ov_ast_free(block);
    ov_ast_free(program);
    ov_diag_free(&diagnostics);
}

// An error already in the list (a parse error, say) makes the whole run give
// no module, although lowering itself finds nothing wrong.
TEST(Lower, EarlierErrorsYieldNoModule) {
    ov_diag diagnostics;
    ov_diag_init(&diagnostics);
    ov_diag_add_ex(&diagnostics, OV_DIAG_ERROR, "OV1101", nullptr, 1, "%s", "earlier");
    // A lone RETURN lowers without complaint, so the null result below can come only from the
    // error planted above.
    ov_ast_node *program = program_with({node(OV_AST_RETURN)});
    EXPECT_EQ(ov_ir_lower_program(program, nullptr, &diagnostics), nullptr);
    // Still one entry: lowering adds no message of its own to explain the missing module.
    EXPECT_EQ(diagnostics.count, 1u);
    ov_ast_free(program);
    ov_diag_free(&diagnostics);
}

// ---------------------------------------------------------------------------
// Module records

// Analysis refuses a PUBLIC declared twice; lowering keeps the first.
TEST(Lower, PublicDeclarationsBecomeGlobalsOnceWithTheFirstType) {
    // Names match without regard to case, so `rate` inside Main is the global `Rate` again.
    // Globals are numbered by first appearance: Rate, Name, then Inner from within the routine.
    // The final `Name AS INTEGER` adds nothing.
    std::string codes = lower_unanalysed(
        "PUBLIC Rate\n"
        "PUBLIC Name AS STRING\n"
        "PROCEDURE Main\n"
        "  PUBLIC rate AS INTEGER, Inner AS LOGICAL\n"
        "  Rate = 1\n"
        "ENDPROC\n"
        "PUBLIC Name AS INTEGER\n",
        [](const ov_ir_module *module) {
            ASSERT_EQ(module->global_count, 3u);
            EXPECT_STREQ(module->global_names[0], "Rate");
            // The first declaration had no type, and the later `AS INTEGER` does not refine it.
            EXPECT_STREQ(module->global_types[0], "ANY");
            EXPECT_STREQ(module->global_names[1], "Name");
            EXPECT_STREQ(module->global_types[1], "STRING");
            EXPECT_STREQ(module->global_names[2], "Inner");
            EXPECT_STREQ(module->global_types[2], "LOGICAL");
            // A PUBLIC declared in a routine is also storage of the routine.
            const ov_ir_function *main = ov_ir_find_function(module, "Main");
            ASSERT_NE(main, nullptr);
            // The slot keeps the spelling used in the routine, `rate`, while the global above
            // keeps `Rate`.
            EXPECT_STREQ(main->slots[0].name, "rate");
            EXPECT_EQ(main->slots[0].storage, OV_IR_STORAGE_PUBLIC);
        });
    // The repeated declarations are dropped silently, so no code is expected here.
    EXPECT_EQ(codes, "");
    std::string only_publics =
        lower_unanalysed("PUBLIC A, B AS INTEGER\nPUBLIC a AS STRING\n", [](const ov_ir_module *m) {
            // A module without routines is still a module; its globals must survive.
            EXPECT_EQ(m->function_count, 0u);
            ASSERT_EQ(m->global_count, 2u);
            // In `A, B AS INTEGER` the type belongs to B alone, so A is ANY, and the later `a AS
            // STRING` does not change it.
            EXPECT_STREQ(m->global_types[0], "ANY");
        });
    EXPECT_EQ(only_publics, "");
}

// Analysis refuses the nested redeclaration; lowering keeps the first slot.
TEST(Lower, SlotsOfParametersLocalsAndCatchVariables) {
    // One flat slot list serves the whole routine: parameters come first, then declarations in
    // source order, including those inside TRY. The nested `x AS STRING` gets no slot of its own,
    // which leaves five slots with x still ANY. The CATCH variable is typed OBJECT without being
    // declared.
    std::string codes = lower_unanalysed(
        "PROCEDURE Work\n"
        "  LPARAMETERS first, second AS INTEGER\n"
        "  LOCAL x\n"
        "  STATIC hits AS INTEGER\n"
        "  TRY\n"
        "    LOCAL x AS STRING\n"
        "    x = 1\n"
        "  CATCH problem\n"
        "    ? problem\n"
        "  ENDTRY\n"
        "ENDPROC\n",
        [](const ov_ir_module *module) {
            const ov_ir_function *work = ov_ir_find_function(module, "Work");
            ASSERT_NE(work, nullptr);
            struct expected_slot {
                const char *name;
                const char *type;
                uint32_t storage;
            } const expected[] = {
                {"first", "ANY", OV_IR_STORAGE_PARAMETER},
                {"second", "INTEGER", OV_IR_STORAGE_PARAMETER},
                {"x", "ANY", OV_IR_STORAGE_LOCAL},
                {"hits", "INTEGER", OV_IR_STORAGE_STATIC},
                {"problem", "OBJECT", OV_IR_STORAGE_CATCH},
            };
            // Guards the loop below, which indexes the slots by the length of the expected table.
            ASSERT_EQ(work->slot_count, std::size(expected));
            for (size_t i = 0; i < std::size(expected); ++i) {
                EXPECT_STREQ(work->slots[i].name, expected[i].name) << i;
                EXPECT_STREQ(work->slots[i].type_name, expected[i].type) << i;
                EXPECT_EQ(work->slots[i].storage, expected[i].storage) << i;
            }
            // The parameters are the first two slots, so the count also marks where they end.
            EXPECT_EQ(work->parameter_count, 2u);
        });
    EXPECT_EQ(codes, "");
}

// Closures become functions of the module, placed after the declared routines. With two routines
// here, `$closureN` is function N + 2, the index that `make.closure` refers to.
TEST(Lower, ClosuresAreNumberedAcrossTheModuleAndCaptureOnlyLocals) {
    compiled_source compiled(
        "PUBLIC g\n"
        "FUNCTION One()\n"
        "  LOCAL x, a, b\n"
        "  x = 1\n"
        "  a = {|| x + g}\n"
        "  b = {|y| {|| x + y}}\n"
        "  RETURN a\n"
        "ENDFUNC\n"
        "FUNCTION Two()\n"
        "  RETURN {|| 2}\n"
        "ENDFUNC\n");
    ASSERT_TRUE(compiled.ok()) << compiled.diagnostics();
    const ov_ir_module *module = compiled.unit().module;
    const char *const names[] = {"One", "Two", "$closure0", "$closure1", "$closure2", "$closure3"};
    ASSERT_EQ(module->function_count, std::size(names));
    for (size_t i = 0; i < std::size(names); ++i) {
        EXPECT_STREQ(module->functions[i].name, names[i]) << i;
    }
    // Closures are queued in the order their code blocks were met: both of
    // One's first, then Two's, then the one nested in $closure1.
    EXPECT_STREQ(module->functions[4].display_name, "Two.$closure2");
    // The display name lists the enclosing functions, so a nested closure can be traced back to
    // its routine although its plain name is a number.
    EXPECT_STREQ(module->functions[5].display_name, "One.$closure1.$closure3");
    // {|| x + g} captures x only; {|y| {|| x + y}} captures x for its inner block.
    EXPECT_EQ(module->functions[2].capture_count, 1u);
    // `g` is a global, reached by name at run time, so it needs no capture.
    EXPECT_STREQ(module->functions[2].slots[0].name, "x");
    EXPECT_EQ(module->functions[3].capture_count, 1u);
    EXPECT_EQ(module->functions[3].parameter_count, 1u);
    // Captured slots follow the parameters: `y` is slot 0 and `x` is slot 1.
    EXPECT_STREQ(module->functions[3].slots[1].name, "x");
    // The innermost block declares nothing itself, so both `x` and `y` are captured.
    EXPECT_EQ(module->functions[5].capture_count, 2u);
    std::string listing = compiled.listing();
    // The number after `@` is a function index, and the captures name slots of the function that
    // creates the closure; `$0` is `x` in One.
    EXPECT_TRUE(contains(listing, "make.closure @2 captures($0)")) << listing;
    EXPECT_TRUE(contains(listing, "make.closure @3 captures($0)")) << listing;
    // This closure is made inside `$closure1`, where `x` is slot 1 and `y` slot 0. The order is
    // that of first use in `x + y`, hence `$1` before `$0`.
    EXPECT_TRUE(contains(listing, "make.closure @5 captures($1, $0)")) << listing;
}

// A block using many names, some again in another letter case, captures each
// once, in order of first use.
TEST(Lower, ClosuresCaptureEachOfManyNamesOnce) {
    std::string source = "FUNCTION Main()\n  LOCAL b\n";
    std::string sum = "0";
    for (int i = 0; i < 20; ++i) {
        std::string name = "v" + std::to_string(i);
        source += "  LOCAL " + name + "\n  " + name + " = " + std::to_string(i) + "\n";
        // For i = 5 this appends ` + v5 + V2`. Since i / 2 is at most i, the upper-case name
        // repeats one already used, so it must neither add a capture nor alter the order.
        sum += " + " + name + " + V" + std::to_string(i / 2);
    }
    source += "  b = {|| " + sum + "}\n  RETURN b\nENDFUNC\n";
    compiled_source compiled(source.c_str());
    ASSERT_TRUE(compiled.ok()) << compiled.diagnostics();
    const ov_ir_module *module = compiled.unit().module;
    ASSERT_EQ(module->function_count, 2u);
    const ov_ir_function &closure = module->functions[1];
    // Twenty locals are used. If letter case made names distinct, V0 to V9 would add ten more and
    // the count would be 30.
    ASSERT_EQ(closure.capture_count, 20u);
    for (uint32_t i = 0; i < 20; ++i) {
        // The closure has no parameters, so its captures start at slot 0.
        EXPECT_EQ(std::string(closure.slots[i].name), "v" + std::to_string(i)) << i;
    }
}

// Falling off the end: NULL where the declaration promised no result.
TEST(Lower, EndOfBodyFollowsTheDeclaration) {
    // Plain and P reach their end and get a return. Typed and F end in an unreachable marker,
    // because their declaration calls for a result that the end of the body cannot supply. Their
    // endless loops leave no path that gets there.
    compiled_source compiled(
        "CLASS C\n"
        "  METHOD Plain()\n"
        "  ENDMETHOD\n"
        "  METHOD Typed() AS INTEGER\n"
        "    DO WHILE .T.\n"
        "    ENDDO\n"
        "  ENDMETHOD\n"
        "ENDCLASS\n"
        "PROCEDURE P\n"
        "ENDPROC\n"
        "FUNCTION F()\n"
        "  DO WHILE .T.\n"
        "  ENDDO\n"
        "ENDFUNC\n");
    ASSERT_TRUE(compiled.ok()) << compiled.diagnostics();
    const ov_ir_module *module = compiled.unit().module;
    // `return_type` does not settle the ending: Plain and F are both ANY, yet one ends in RETURN
    // and the other in UNREACHABLE.
    struct ending {
        const char *display;
        const char *return_type;
        uint32_t last_opcode;
    } const endings[] = {
        {"C.Plain", "ANY", OV_IR_RETURN},
        {"C.Typed", "INTEGER", OV_IR_UNREACHABLE},
        {"P", "VOID", OV_IR_RETURN},
        {"F", "ANY", OV_IR_UNREACHABLE},
    };
    // Methods count as functions of the module too, in source order with the routines.
    ASSERT_EQ(module->function_count, std::size(endings));
    for (size_t i = 0; i < std::size(endings); ++i) {
        const ov_ir_function &function = module->functions[i];
        EXPECT_STREQ(function.display_name, endings[i].display) << i;
        EXPECT_STREQ(function.return_type, endings[i].return_type) << i;
        // The last block in layout order is the one that holds the end of the body.
        const ov_ir_block &last = function.blocks[function.block_count - 1];
        EXPECT_EQ(last.instructions[last.instruction_count - 1].opcode, endings[i].last_opcode)
            << i;
    }
}

// ---------------------------------------------------------------------------
// Names

TEST(Lower, CallsResolveInTheOrderOfTheCompiledCode) {
    // A row gives a program and one fragment its listing must contain, which shows the form of
    // call chosen for a name. A call to a routine may precede its declaration, and a routine hides
    // a built-in of the same name.
    struct call_case {
        const char *name;
        const char *source;
        // Register numbers in the fragments pin the order of evaluation. In `%3 = call.method
        // %2.M(%0, %1)` the arguments took registers 0 and 1 before the receiver was loaded into
        // 2; code blocks are likewise loaded after their argument. `@1` is a function index,
        // `import@0` an import index.
        const char *expected;
    } const cases[] = {
        {"routine declared later",
         "FUNCTION Main()\n  RETURN Later(1)\nENDFUNC\n"
         "FUNCTION Later(x)\n  RETURN x\nENDFUNC\n",
         "call.direct @1(%0)"},
        {"async routine",
         "FUNCTION Main()\n  RETURN AWAIT Later()\nENDFUNC\n"
         "ASYNC FUNCTION Later()\n  RETURN 1\nENDFUNC\n",
         "call.async.direct @1()"},
        {"local code block", "FUNCTION Main()\n  LOCAL f\n  f = {|a| a}\n  RETURN f(2)\nENDFUNC\n",
         "%3 = call.dynamic %2(%1)"},
        {"global code block", "PUBLIC f\nFUNCTION Main()\n  RETURN f(2)\nENDFUNC\n",
         "%1 = load.global \"f\""},
        {"built-in as written", "FUNCTION Main()\n  RETURN len('ab')\nENDFUNC\n",
         "call.builtin \"len\"(%0)"},
        {"routine replaces a built-in",
         "FUNCTION Main()\n  RETURN Trim(1)\nENDFUNC\n"
         "FUNCTION Trim(x)\n  RETURN x\nENDFUNC\n",
         "call.direct @1(%0)"},
        {"import",
         "MODULE app\n"
         "IMPORT FUNCTION Tax AS T FROM shop.pricing\n"
         "FUNCTION Main()\n  RETURN T(3)\nENDFUNC\n",
         "call.import import@0 \"T\"(%0)"},
        {"method arguments before the receiver", "FUNCTION Main(o)\n  RETURN o.M(1, 2)\nENDFUNC\n",
         "%3 = call.method %2.M(%0, %1)"},
        {"object of an imported class",
         "MODULE app\n"
         "IMPORT CLASS Price FROM shop.pricing\n"
         "FUNCTION Main()\n  RETURN NEW Price(1)\nENDFUNC\n",
         "new.import.object import@0 \"Price\"(%0)"},
    };
    for (const call_case &c : cases) {
        compiled_source compiled(c.source);
        ASSERT_TRUE(compiled.ok()) << c.name << "\n" << compiled.diagnostics();
        std::string listing = compiled.listing();
        // A substring test keeps a row independent of the rest of the listing.
        EXPECT_TRUE(contains(listing, c.expected)) << c.name << "\n" << listing;
    }
    // Checked on the instruction record instead of the listing, since the kind of import is kept
    // in a field of its own, `text2`.
    compiled_source imported(
        "MODULE app\n"
        "IMPORT NATIVE Hash FROM os.crypto\n"
        "FUNCTION Main()\n  RETURN Hash(1)\nENDFUNC\n");
    ASSERT_TRUE(imported.ok()) << imported.diagnostics();
    // Instruction 0 loads the argument 1, so the call is instruction 1.
    const ov_ir_instruction &call =
        ov_ir_find_function(imported.unit().module, "Main")->blocks[0].instructions[1];
    EXPECT_EQ(call.opcode, OV_IR_CALL_IMPORT);
    EXPECT_STREQ(call.text2, "NATIVE");
}

// Names analysis would refuse: lowering reports what it cannot bind.
TEST(Lower, UnboundNamesAreReported) {
    // `expected` is the complete text of the diagnostics, so a surplus or repeated report fails
    // too. The row with `Other` shows that a routine's name is bound as a call target but not as a
    // plain value. In the FOR EACH row both variables are reported, not just the first.
    struct name_case {
        const char *source;
        const char *expected;
    } const cases[] = {
        {"FUNCTION Main()\n  RETURN Nowhere(1)\nENDFUNC\n",
         "OVI4005 cannot resolve call target 'Nowhere'\n"},
        {"FUNCTION Main()\n  RETURN Other\nENDFUNC\nFUNCTION Other()\n  RETURN 1\nENDFUNC\n",
         "OVI4004 identifier 'Other' has no IR slot or global binding\n"},
        {"PROCEDURE Main\n  missing = 1\nENDPROC\n",
         "OVI4004 assignment target 'missing' has no IR binding\n"},
        {"PROCEDURE Main\n  FOR i = 1 TO 2\n  NEXT\nENDPROC\n",
         "OVI4004 FOR variable 'i' has no IR slot\n"},
        {"PROCEDURE Main\n  FOR EACH k, v IN [1]\n  NEXT\nENDPROC\n",
         "OVI4004 FOR EACH variable 'k' has no IR slot\n"
         "OVI4004 FOR EACH variable 'v' has no IR slot\n"},
        {"PROCEDURE Main\n  EXIT\nENDPROC\n", "OVI4013 EXIT/BREAK appears outside a loop\n"},
        {"PROCEDURE Main\n  LOOP\nENDPROC\n", "OVI4013 LOOP appears outside a loop\n"},
    };
    for (const name_case &c : cases) {
        // Each of these sources produces an error and so no module, which is why the inspector is
        // empty.
        EXPECT_EQ(lower_unanalysed(c.source, [](const ov_ir_module *) {}), c.expected) << c.source;
    }
    // Names are quoted whole, however long.
    std::string long_name(700, 'q');
    // The 700-character name must appear untruncated in the message.
    EXPECT_EQ(lower_unanalysed("FUNCTION Main()\n  RETURN " + long_name + "\nENDFUNC\n",
                               [](const ov_ir_module *) {}),
              "OVI4004 identifier '" + long_name + "' has no IR slot or global binding\n");
}

// The natural-language statements arrive as assignments of a ZARNOFIND call
// and as a FOR EACH over one; with an index the loop takes two variables.
TEST(Lower, NaturalStatementsCompileToFindCallsAndLoops) {
    // The two statements have no IR form of their own, so their checks look for the built-in call
    // and for ordinary iteration.
    compiled_source compiled(
        "PROCEDURE Main\n"
        "  LOCAL body, result, match, i\n"
        "  body = 'abc'\n"
        "  FIND FROM TEXT body ALL LINES WHERE CONTAINS 'a' INTO result\n"
        "  ITERATE FROM TEXT body WHERE CONTAINS 'a' AS match WITH INDEX i\n"
        "    ? i, match\n"
        "  ENDITERATE\n"
        "ENDPROC\n");
    ASSERT_TRUE(compiled.ok()) << compiled.diagnostics();
    std::string listing = compiled.listing();
    EXPECT_TRUE(contains(listing, "call.builtin \"ZARNOFIND\"(")) << listing;
    EXPECT_TRUE(contains(listing, ", pairs    ; t:5:3")) << listing;
    // Slots are numbered body 0, result 1, match 2 and i 3, so the index goes to `$3` first and
    // the matched value to `$2`.
    EXPECT_TRUE(contains(listing, "iter.next iter0, $3, $2")) << listing;
}

// ---------------------------------------------------------------------------
// Literals

TEST(Lower, LiteralsBecomeConstants) {
    // Literals are placed in the tree by hand, so spellings the lexer would split or refuse reach
    // the decoder as well: `1.5.2` is one literal here. The integer rows sit on the limit of a
    // signed 64-bit value, where 9223372036854775807 is accepted and one more is refused.
    struct literal_case {
        // The text as a token carries it, with quotes, dots and the `m` suffix still in place.
        const char *text;
        uint32_t opcode;  // OV_IR_NOP: refused
        // The value written as text, so that constants of different types can share one
        // comparison.
        const char *payload;
        // Empty for an accepted literal; otherwise the complete list of diagnostics.
        const char *error;
    } const cases[] = {
        {"'a\\tb'", OV_IR_CONST_STRING, "a\tb", ""},
        {"\"q\\\"\\\\\\n\\z\"", OV_IR_CONST_STRING, "q\"\\\nz", ""},
        {"''", OV_IR_CONST_STRING, "", ""},
        {"'\\0'", OV_IR_NOP, "", "OVI4003 cannot decode string literal while lowering IR\n"},
        {"'ab\\'", OV_IR_NOP, "", "OVI4003 cannot decode string literal while lowering IR\n"},
        {".t.", OV_IR_CONST_LOGICAL, "1", ""},
        {"False", OV_IR_CONST_LOGICAL, "0", ""},
        {".NIL.", OV_IR_CONST_NULL, "", ""},
        {"1.5m", OV_IR_CONST_DECIMAL, "1.5", ""},
        {"2.25", OV_IR_CONST_NUMBER, "2.25", ""},
        {"1e3", OV_IR_CONST_NUMBER, "1000", ""},
        {"1e400", OV_IR_NOP, "", "OVI4003 invalid NUMBER literal '1e400'\n"},
        {"1.5.2", OV_IR_NOP, "", "OVI4003 invalid NUMBER literal '1.5.2'\n"},
        {"9223372036854775807", OV_IR_CONST_INTEGER, "9223372036854775807", ""},
        {"9223372036854775808", OV_IR_NOP, "",
         "OVI4003 invalid INTEGER literal '9223372036854775808'\n"},
        {"12abc", OV_IR_NOP, "", "OVI4003 invalid INTEGER literal '12abc'\n"},
    };
    for (const literal_case &c : cases) {
        ov_diag diagnostics;
        ov_diag_init(&diagnostics);
        // Returning the literal makes its constant the first instruction of Main, which is where
        // the check below looks.
        ov_ast_node *program =
            program_with({node(OV_AST_RETURN, nullptr, {node(OV_AST_LITERAL, c.text)})});
        ov_ir_module *module = ov_ir_lower_program(program, nullptr, &diagnostics);
        std::string codes;
        for (uint64_t i = 0; i < diagnostics.count; ++i) {
            codes += std::string(diagnostics.entries[i].code) + " " +
                     diagnostics.entries[i].message + "\n";
        }
        EXPECT_EQ(codes, c.error) << c.text;
        // If a literal is refused unexpectedly, this skips the payload check and leaves the
        // failure to the comparison at the end of the loop instead of reading a null module.
        if (c.opcode != OV_IR_NOP && module != nullptr) {
            const ov_ir_instruction &constant = first_instruction(module, "Main");
            EXPECT_EQ(constant.opcode, c.opcode) << c.text;
            std::string payload;
            // The opcode tells which field of the instruction holds the value, so the others are
            // not looked at.
            switch (c.opcode) {
                case OV_IR_CONST_STRING:
                case OV_IR_CONST_DECIMAL:
                    payload = constant.text;
                    break;
                case OV_IR_CONST_LOGICAL:
                    // The flag is a number, so true reads "1" and false "0".
                    payload = std::to_string(constant.logical);
                    break;
                case OV_IR_CONST_NUMBER: {
                    char number[64];
                    // Seventeen significant digits identify a double exactly, so a rounding error
                    // in the conversion would show. Exact values still print short: 2.25 stays
                    // "2.25" and 1e3 becomes "1000".
                    snprintf(number, sizeof number, "%.17g", constant.number);
                    payload = number;
                    break;
                }
                case OV_IR_CONST_INTEGER:
                    payload = std::to_string(constant.integer);
                    break;
                // NULL has no value to show, so the payload stays empty, as its row expects.
                default:
                    break;
            }
            EXPECT_EQ(payload, c.payload) << c.text;
        }
        // Checks both directions: a refused literal must give no module, and an accepted one must
        // give a module.
        EXPECT_EQ(module == nullptr, c.opcode == OV_IR_NOP) << c.text;
        ov_ir_module_free(module);
        ov_ast_free(program);
        ov_diag_free(&diagnostics);
    }
}

// ---------------------------------------------------------------------------
// Trees lowering cannot express

TEST(Lower, MalformedTreesAreReportedAndLoweringGoesOn) {
    // The trees are built together with the table, and lower_tree frees the program that contains
    // them, so a row can be lowered only once.
    struct tree_case {
        const char *name;
        // Children are left out or given the wrong kind on purpose. In the first row `x` is
        // unbound too, yet just the malformed assignment is reported: the shape is checked before
        // names are resolved.
        ov_ast_node *statement;
        const char *expected;
    } cases[] = {
        {"assignment without value", node(OV_AST_ASSIGN, nullptr, {node(OV_AST_IDENTIFIER, "x")}),
         "OVI4007 malformed assignment statement\n"},
        {"literal target",
         node(OV_AST_ASSIGN, nullptr, {node(OV_AST_LITERAL, "1"), node(OV_AST_LITERAL, "2")}),
         "OVI4007 unsupported assignment target Literal\n"},
        {"branch without body",
         node(OV_AST_IF, nullptr, {node(OV_AST_IF_BRANCH, "IF", {node(OV_AST_LITERAL, ".T.")})}),
         "OVI4008 malformed conditional branch\n"},
        {"while without body", node(OV_AST_WHILE, "DO WHILE", {node(OV_AST_LITERAL, ".T.")}),
         "OVI4009 malformed DO WHILE statement\n"},
        {"FOR without variable",
         node(OV_AST_FOR, nullptr,
              {node(OV_AST_LITERAL, "1"), node(OV_AST_LITERAL, "2"), node(OV_AST_BLOCK)}),
         "OVI4010 malformed FOR statement\n"},
        {"FOR EACH without body",
         node(OV_AST_FOR_EACH, "FOR EACH", {node(OV_AST_IDENTIFIER, "x"), node(OV_AST_ARRAY)}),
         "OVI4011 malformed FOR EACH statement\n"},
        {"empty TRY", node(OV_AST_TRY), "OVI4012 malformed TRY statement\n"},
        {"map entry as statement", node(OV_AST_MAP_ENTRY),
         "OVI4014 AST node MapEntry is not a lowerable statement\n"},
        {"statement as expression", node(OV_AST_EXPR_STMT, nullptr, {node(OV_AST_PRINT, "?")}),
         "OVI4006 AST node Print is not a lowerable expression\n"},
        {"call without target", node(OV_AST_EXPR_STMT, nullptr, {node(OV_AST_CALL)}),
         "OVI4005 call expression has no target\n"},
        {"AWAIT without task", node(OV_AST_EXPR_STMT, nullptr, {node(OV_AST_AWAIT, "AWAIT")}),
         "OVI4018 malformed AWAIT expression\n"},
    };
    for (tree_case &c : cases) {
        // A second, sound statement after the faulty one is still lowered
        // (and then reported on: lowering does not stop at the first error).
        lowered out = lower_tree(program_with(
            {c.statement, node(OV_AST_ASSIGN, nullptr,
                               {node(OV_AST_IDENTIFIER, "later"), node(OV_AST_LITERAL, "1")})}));
        // The exact text proves that a faulty statement yields one report and that the statement
        // after it was still visited.
        EXPECT_EQ(out.codes,
                  std::string(c.expected) + "OVI4004 assignment target 'later' has no IR binding\n")
            << c.name;
    }
}

// A TRY with neither CATCH nor FINALLY lowers without complaint; the verifier
// is what refuses its try.enter.
TEST(Lower, TryWithoutHandlersIsLeftToTheVerifier) {
    // The only child is the protected body. A wholly empty TRY is a different case, refused as
    // malformed in the table above.
    lowered out = lower_tree(program_with({node(OV_AST_TRY, nullptr, {node(OV_AST_BLOCK)})}));
    EXPECT_EQ(out.codes, "");
}

// The interpreter and the verifier need a try.leave to unwind FINALLY blocks
// when EXIT or LOOP jump out of a TRY region opened inside the loop; a plain
// jump suffices when the loop itself is inside the TRY.
TEST(Lower, LoopTransfersLeaveTryRegionsOpenedInsideTheLoop) {
    // The FOR loop sits inside the outer TRY, so its EXIT crosses no region. The LOOP is written
    // inside a second TRY within the DO WHILE, so it must leave that region, and its FINALLY has
    // to run, before the condition is tested again.
    compiled_source compiled(
        "PROCEDURE Main\n"
        "  LOCAL i\n"
        "  TRY\n"
        "    FOR i = 1 TO 3\n"
        "      EXIT\n"
        "    NEXT\n"
        "    DO WHILE .T.\n"
        "      TRY\n"
        "        LOOP\n"
        "      FINALLY\n"
        "        ? i\n"
        "      ENDTRY\n"
        "    ENDDO\n"
        "  CATCH\n"
        "  ENDTRY\n"
        "ENDPROC\n");
    ASSERT_TRUE(compiled.ok()) << compiled.diagnostics();
    std::string listing = compiled.listing();
    // EXIT in the FOR (bb7 is for.after); LOOP to while.condition (bb8).
    EXPECT_TRUE(contains(listing, "    jump bb7    ; t:5:7")) << listing;
    EXPECT_TRUE(contains(listing, "    try.leave bb8, depth 1    ; t:9:9")) << listing;
    // The CATCH names no variable, so there is nothing to bind.
    EXPECT_FALSE(contains(listing, "catch.bind")) << listing;
}

// ---------------------------------------------------------------------------
// Write options and depth

TEST(Lower, WriteOptionsComeFromTheSemanticModel) {
    // Name, version, imports and exports of the module come from its declarations. They are
    // checked on the loaded bytecode module, so the values must get through writing and loading
    // and not just reach the options.
    compiled_source compiled(
        "MODULE shop.orders VERSION '2.1.0'\n"
        "IMPORT FUNCTION Tax FROM shop.pricing VERSION '^1.2'\n"
        "IMPORT OPTIONAL PROCEDURE Audit AS Record FROM shop.audit\n"
        "EXPORT FUNCTION Total AS GrandTotal\n"
        "FUNCTION Total(x)\n"
        "  Record(x)\n"
        "  RETURN Tax(x)\n"
        "ENDFUNC\n");
    ASSERT_TRUE(compiled.ok()) << compiled.diagnostics();
    EXPECT_EQ(compiled.unit().module->import_count, 2u);
    std::string error;
    ov_bytecode_module *module = compiled.load(&error);
    // On failure the message filled in by the load explains the null module.
    ASSERT_NE(module, nullptr) << error;
    EXPECT_STREQ(ov_bytecode_module_name(module), "shop.orders");
    EXPECT_STREQ(ov_bytecode_module_version(module), "2.1.0");
    ASSERT_EQ(ov_bytecode_module_import_count(module), 2u);
    ov_bytecode_import row{};
    ASSERT_TRUE(ov_bytecode_module_import_at(module, 0, &row));
    EXPECT_STREQ(row.local_name, "Tax");
    EXPECT_STREQ(row.constraint, "^1.2");
    ASSERT_TRUE(ov_bytecode_module_import_at(module, 1, &row));
    EXPECT_STREQ(row.local_name, "Record");
    // An import has two names: `Record` is what this module calls, and `Audit` is what the other
    // module provides.
    EXPECT_STREQ(row.symbol, "Audit");
    EXPECT_EQ(row.optional, 1);
    ASSERT_EQ(ov_bytecode_module_export_count(module), 1u);
    ov_bytecode_export exported{};
    ASSERT_TRUE(ov_bytecode_module_export_at(module, 0, &exported));
    // An export is published under its alias; the routine's own name, Total, is not what importers
    // see.
    EXPECT_STREQ(exported.symbol, "GrandTotal");
    // The loaded module belongs to the caller and is freed separately from `compiled`.
    ov_bytecode_module_free(module);

    // Without a model: the writer's defaults and no imports.
    ov_compile_write_plan plan;
    // A null model is valid input and still needs the matching free.
    ov_compile_write_plan_init(&plan, nullptr);
    EXPECT_EQ(plan.options.import_count, 0u);
    EXPECT_EQ(plan.options.module_name, nullptr);
    ov_compile_write_plan_free(&plan);
}

// Appends `text` the given number of times; a count of zero or less gives an empty string.
std::string repeat(const std::string &text, int count) {
    std::string out;
    for (int i = 0; i < count; ++i) {
        out += text;
    }
    return out;
}

// Carries the input to the thread and the outcome back. There is no lock: the thread writes the
// results, and the test reads them only after joining it.
struct compile_job {
    // Borrowed from the caller, so the string must live until the thread has ended.
    const std::string *source;
    bool ok;
    std::string diagnostics;
};

void *compile_on_thread(void *argument) {
    compile_job *job = static_cast<compile_job *>(argument);
    // Built and destroyed within this function, so releasing the compiled program runs on the
    // small stack as well as compiling it.
    compiled_source compiled(*job->source);
    job->ok = compiled.ok();
    // Copied out, because `compiled` and its messages end with this function.
    job->diagnostics = compiled.diagnostics();
    return nullptr;
}

// Trees as deep as the parser lets through, compiled on a thread whose own
// stack is far too small for recursion over them: lowering finds its own room.
TEST(Lower, DeepTreesLowerOnASmallCallerStack) {
    // The first source chains 5000 additions and the second 2500 short-circuit ANDs. A chain of
    // binary operators nests one level per operator, so a short source line gives a very deep
    // tree.
    const std::string sources[] = {
        "FUNCTION Main()\n  LOCAL a\n  a = 1\n  a = 1" + repeat(" + a", 5000) +
            "\n  RETURN a\nENDFUNC\n",
        "FUNCTION Main()\n  LOCAL a\n  a = .T.\n  RETURN a" + repeat(" .AND. a", 2500) +
            "\nENDFUNC\n",
    };
    for (const std::string &source : sources) {
        compile_job job{&source, false, ""};
        pthread_attr_t attributes;
        pthread_attr_init(&attributes);
        // 256 KiB shared over 5000 levels is about 52 bytes a level, less than a recursive call
        // would need, so plain recursion on this stack would overflow.
        pthread_attr_setstacksize(&attributes, 256 * 1024);
        pthread_t thread;
        // An ASSERT, because joining a thread that was not created is undefined.
        ASSERT_EQ(pthread_create(&thread, &attributes, compile_on_thread, &job), 0);
        // `job` is a local of this loop, so the thread must be finished before its results are
        // read and before it goes out of scope.
        pthread_join(thread, nullptr);
        pthread_attr_destroy(&attributes);
        EXPECT_TRUE(job.ok) << job.diagnostics;
    }
}

}  // namespace
