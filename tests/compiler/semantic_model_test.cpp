// The semantic model: golden dumps of whole programs, and the accessors that
// lowering and slot binding read.
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "compiler/lexer.h"
#include "compiler/parser.h"
#include "compiler/semantic.h"
#include "compiler/support/front_end.h"
#include "compiler/support/semantic_run.h"
#include "runtime/ast.h"
#include "runtime/diag.h"
#include "vm/builtins.h"
#include "vm/types.h"

namespace {

// The Callables line of a built-in row that a program neither calls nor replaces.
std::string untouched_builtin_line(const ov_builtin_definition &row) {
    char arity[48];
    if (row.min_args == row.max_args) {
        std::snprintf(arity, sizeof arity, "%llu", static_cast<unsigned long long>(row.min_args));
    } else if (row.max_args == OV_BUILTIN_UNBOUNDED) {
        std::snprintf(arity, sizeof arity, "%llu..*",
                      static_cast<unsigned long long>(row.min_args));
    } else {
        std::snprintf(arity, sizeof arity, "%llu..%llu",
                      static_cast<unsigned long long>(row.min_args),
                      static_cast<unsigned long long>(row.max_args));
    }
    char line[160];
    std::snprintf(line, sizeof line, "  %-9s %-20s (%s) -> %-10s used=no async=no", "builtin",
                  row.name, arity, ov_type_name(row.result));
    return line;
}

// The dump without the lines of untouched built-ins, which the golden files leave out so that
// a module's new rows change none of them; `untouched` counts how often each row's line stood.
std::string without_untouched_builtins(const std::string &dump, std::vector<int> *untouched) {
    std::map<std::string, uint32_t> ids;
    for (uint32_t i = 0; i < OV_BUILTIN_COUNT; ++i) {
        ids.emplace(untouched_builtin_line(ov_builtin_definitions[i]), i);
    }
    untouched->assign(OV_BUILTIN_COUNT, 0);
    std::istringstream lines(dump);
    std::string kept;
    for (std::string line; std::getline(lines, line);) {
        const auto found = ids.find(line);
        if (found != ids.end()) {
            ++(*untouched)[found->second];
        } else {
            kept += line + "\n";
        }
    }
    return kept;
}

// Each program under tests/data/compiler/semantic analyses without a
// diagnostic and dumps exactly as its .expected file says, the built-ins it leaves alone aside.
TEST(SemanticModel, DumpsMatchGoldenFiles) {
    const char *const programs[] = {
        "implicit",  // only FUNCTION Main: no module, every built-in listed
        "modules",   // MODULE, every IMPORT kind, EXPORTs, a replaced built-in
        "classes",   // base classes, properties, typed and ASYNC methods, THIS
        "routines",  // every routine kind, PARAMETERS, storage, CATCH and code blocks
    };
    for (const char *name : programs) {
        std::string source = read_test_data(std::string("compiler/semantic/") + name + ".zs");
        std::string expected =
            read_test_data(std::string("compiler/semantic/") + name + ".expected");
        ASSERT_FALSE(source.empty()) << name;
        semantic_run_result result = analyze_text(source);
        EXPECT_EQ(result.parse_errors, "") << name;
        EXPECT_EQ(result.diagnostics, "") << name;
        std::vector<int> untouched;
        EXPECT_EQ(without_untouched_builtins(result.dump, &untouched), expected) << name;
        if (std::string(name) == "implicit") {
            // A program that calls nothing lists every row once, as the row gives it.
            for (uint32_t i = 0; i < OV_BUILTIN_COUNT; ++i) {
                EXPECT_EQ(untouched[i], 1) << ov_builtin_definitions[i].name;
            }
        }
    }
}

TEST(SemanticAccessors, ImportAndExportRecordsAreCopiedOut) {
    analyzed_source source(
        "MODULE app.main VERSION '1.0.0'\n"
        "IMPORT OPTIONAL FUNCTION Fetch AS Get FROM lib.net VERSION '~1.2'\n"
        "IMPORT CLASS Widget FROM lib.ui\n"
        "EXPORT PROCEDURE Run AS Start\n"
        "PROCEDURE Run\n"
        "ENDPROC\n");
    ASSERT_FALSE(ov_diag_has_errors(&source.diagnostics));
    EXPECT_STREQ(ov_semantic_module_name(source.model), "app.main");
    EXPECT_STREQ(ov_semantic_module_version(source.model), "1.0.0");
    ASSERT_EQ(ov_semantic_import_count(source.model), 2u);
    ASSERT_EQ(ov_semantic_export_count(source.model), 1u);

    ov_semantic_import import{};
    ASSERT_TRUE(ov_semantic_import_at(source.model, 0, &import));
    EXPECT_STREQ(import.module_name, "lib.net");
    EXPECT_STREQ(import.version_constraint, "~1.2");
    EXPECT_STREQ(import.symbol_name, "Fetch");
    EXPECT_STREQ(import.local_name, "Get");
    EXPECT_EQ(import.kind, static_cast<int32_t>(OV_MODULE_SYMBOL_FUNCTION));
    EXPECT_EQ(import.optional, 1);
    EXPECT_EQ(import.location.line, 2);

    ov_semantic_export exported{};
    ASSERT_TRUE(ov_semantic_export_at(source.model, 0, &exported));
    EXPECT_STREQ(exported.exported_name, "Start");
    EXPECT_STREQ(exported.local_name, "Run");
    EXPECT_EQ(exported.kind, static_cast<int32_t>(OV_MODULE_SYMBOL_PROCEDURE));

    // Found by local name in any letter case, with its index.
    size_t index = 99;
    ASSERT_TRUE(ov_semantic_find_import(source.model, "WIDGET", &import, &index));
    EXPECT_EQ(index, 1u);
    EXPECT_STREQ(import.version_constraint, "");
    EXPECT_EQ(import.optional, 0);
    EXPECT_TRUE(ov_semantic_find_import(source.model, "get", nullptr, nullptr));
    EXPECT_FALSE(
        ov_semantic_find_import(source.model, "Fetch", &import, &index));  // symbol, not local

    // Out of range and null arguments.
    EXPECT_FALSE(ov_semantic_import_at(source.model, 2, &import));
    EXPECT_FALSE(ov_semantic_export_at(source.model, 1, &exported));
    EXPECT_FALSE(ov_semantic_import_at(source.model, 0, nullptr));
    EXPECT_FALSE(ov_semantic_find_import(source.model, nullptr, &import, &index));
}

TEST(SemanticAccessors, ImplicitModuleHasNoNameOrVersion) {
    analyzed_source source("FUNCTION Main\n  RETURN 0\nENDFUNC\n");
    EXPECT_EQ(ov_semantic_module_name(source.model), nullptr);
    EXPECT_EQ(ov_semantic_module_version(source.model), nullptr);
    EXPECT_EQ(ov_semantic_import_count(source.model), 0u);
    EXPECT_EQ(ov_semantic_export_count(source.model), 0u);
}

// An export that does not resolve is left out, so slot binding never offers it.
TEST(SemanticAccessors, UnresolvedExportsAreLeftOut) {
    analyzed_source source(
        "MODULE app.main\n"
        "IMPORT PUBLIC Level FROM lib.state\n"
        "EXPORT FUNCTION Missing\n"
        "EXPORT PUBLIC Level\n"
        "EXPORT PUBLIC Count\n"
        "PUBLIC Count\n");
    ASSERT_EQ(ov_semantic_export_count(source.model), 1u);
    ov_semantic_export exported{};
    ASSERT_TRUE(ov_semantic_export_at(source.model, 0, &exported));
    EXPECT_STREQ(exported.exported_name, "Count");
    EXPECT_EQ(source.diagnostics.error_count, 2u);
}

TEST(SemanticModelInput, NullAndNonProgramTreesReportOV2000) {
    ov_diag diagnostics;
    ov_diag_init(&diagnostics);
    ov_ast_node *block = ov_ast_new(OV_AST_BLOCK, nullptr, nullptr);
    const ov_ast_node *inputs[] = {nullptr, block};
    for (const ov_ast_node *input : inputs) {
        ov_semantic_model *model = ov_semantic_analyze(input, &diagnostics);
        ASSERT_NE(model, nullptr);
        EXPECT_EQ(ov_semantic_import_count(model), 0u);
        ov_semantic_model_free(model);
    }
    ASSERT_EQ(diagnostics.count, 2u);
    for (uint64_t i = 0; i < diagnostics.count; ++i) {
        EXPECT_STREQ(diagnostics.entries[i].code, "OV2000");
        EXPECT_STREQ(diagnostics.entries[i].message, "semantic analyzer expected a Program AST");
        EXPECT_STREQ(diagnostics.entries[i].location.source_name, "<source>");
        EXPECT_EQ(diagnostics.entries[i].location.line, 1);
        EXPECT_EQ(diagnostics.entries[i].location.column, 1);
    }
    ov_ast_free(block);
    ov_diag_free(&diagnostics);

    // Null models and streams are ignored everywhere.
    ov_semantic_model_free(nullptr);
    ov_semantic_model_print(nullptr, stdout);
    EXPECT_EQ(ov_semantic_module_name(nullptr), nullptr);
    EXPECT_EQ(ov_semantic_export_count(nullptr), 0u);
    ov_semantic_import import{};
    EXPECT_FALSE(ov_semantic_import_at(nullptr, 0, &import));
    EXPECT_FALSE(ov_semantic_find_import(nullptr, "x", &import, nullptr));
}

}  // namespace
