// Holds the user documentation to the code it describes: the library reference to the built-in
// table and the module registry, the language guide's replaceable built-ins to the compiler's
// rule and its reserved words to the lexer's keywords, the host documents to the keys and
// environment variables the code reads, and the code list to the message codes the sources
// raise, each both ways. Each test reads the Markdown from the source tree, so a change on either
// side that the other misses fails here.
// docs_examples_test runs the examples.
#include <gtest/gtest.h>

#include <string>

#include "compiler/lexer.h"
#include "compiler/support/compiled_source.h"
#include "docs/support/doc_reader.h"
#include "modules/registry.h"
#include "vm/builtins.h"
#include "vm/module_api.h"

using namespace docs_test;

namespace {

// The arity as the reference writes it: "2", "1..3" or "1.." for no upper bound.
std::string arity_text(const ov_builtin_definition &definition) {
    if (definition.max_args == OV_BUILTIN_UNBOUNDED)
        return std::to_string(definition.min_args) + "..";
    if (definition.min_args == definition.max_args)
        return std::to_string(definition.min_args);
    return std::to_string(definition.min_args) + ".." + std::to_string(definition.max_args);
}

// The registry module whose entries serve built-in `id`; "core" for the virtual machine's own.
std::string serving_module(uint32_t id) {
    size_t count = 0;
    const ov_vm_module *const *modules = zarno_registry_modules(&count);
    for (size_t i = 0; i < count; ++i) {
        for (const ov_vm_builtin_entry *entry = modules[i]->builtins;
             entry != nullptr && entry->id != 0; ++entry) {
            if (entry->id == id)
                return modules[i]->name;
        }
    }
    return "core";
}

TEST(ReferenceTest, EveryBuiltinHasAnEntryUnderItsModuleWithItsArity) {
    const reference ref = read_reference();
    EXPECT_TRUE(ref.duplicates.empty()) << "entries written twice, first: " << ref.duplicates[0];
    for (uint32_t id = 1; id <= OV_BUILTIN_COUNT; ++id) {
        const ov_builtin_definition &definition = *ov_builtin_definition_for_id(id);
        auto found = ref.entries.find(definition.name);
        if (found == ref.entries.end()) {
            ADD_FAILURE() << "docs/reference.md has no entry '### " << definition.name << "'";
            continue;
        }
        const reference_entry &entry = found->second;
        EXPECT_EQ(entry.module, serving_module(id))
            << definition.name << " (reference.md line " << entry.line << ") is served by another module";
        EXPECT_EQ(entry.arity, arity_text(definition))
            << definition.name << " (reference.md line " << entry.line << ")";
        EXPECT_GE(entry.example_count(), 1u)
            << definition.name << " (reference.md line " << entry.line << ") needs an '- Example: `...` → ...' line";
    }
}

// An entry shows what its examples print and, when it names error codes, a call that raises one
// of them; docs_examples_test then runs both.
TEST(ReferenceTest, EveryExampleShowsItsOutcome) {
    for (const auto &[name, entry] : read_reference().entries) {
        const bool raises = !entry.value_kind && !entry.errors.empty() && !starts_with(entry.errors, "none");
        if (raises) {
            EXPECT_GE(entry.failing_count(), 1u)
                << name << " (reference.md line " << entry.line << ") lists errors but no '- Fails: `...` → CODE' line";
        }
        for (const doc_example &example : entry.examples) {
            if (example.failing) {
                EXPECT_TRUE(example.expected.what == expectation::kind::code)
                    << "reference.md line " << example.line << ": a Fails line ends in '→ CODE'";
                EXPECT_NE(entry.errors.find(example.expected.text), std::string::npos)
                    << "reference.md line " << example.line << ": " << example.expected.text
                    << " is not among the codes " << name << " lists";
            } else {
                EXPECT_TRUE(example.expected.what != expectation::kind::missing)
                    << "reference.md line " << example.line << ": the example does not show what it prints";
            }
        }
    }
}

TEST(ReferenceTest, EveryEntryNamesABuiltin) {
    for (const auto &[name, entry] : read_reference().entries) {
        if (entry.value_kind)
            continue;
        EXPECT_NE(ov_builtin_id_for_name(name.c_str()), 0u)
            << "reference.md line " << entry.line << ": '" << name << "' is no built-in";
    }
}

TEST(ReferenceTest, OnlyTheFindEngineEntryIsInternal) {
    for (const auto &[name, entry] : read_reference().entries)
        EXPECT_EQ(entry.internal, name == "ZARNOFIND") << name;
}

// Each example is one statement of a routine body, after the example context's declarations;
// docs_examples_test runs them.
TEST(ReferenceTest, EveryExampleCompiles) {
    const reference ref = read_reference();
    ASSERT_FALSE(ref.example_context.empty()) << "reference.md lost its example-context block";
    size_t compiled = 0;
    for (const auto &[name, entry] : ref.entries) {
        for (const doc_example &example : entry.examples) {
            const std::string program = ref.example_context + "FUNCTION ReferenceExample()\n" +
                                        example_locals(ref) + "  " + example.code +
                                        "\n  RETURN 0\nENDFUNC\n";
            compiled_source source(program, name.c_str());
            EXPECT_TRUE(source.ok()) << name << " (reference.md line " << example.line << "): " << example.code
                                     << "\n" << source.diagnostics();
            ++compiled;
        }
    }
    EXPECT_GE(compiled, (size_t)OV_BUILTIN_COUNT);
}

// language.md's table of the built-ins a routine of the program may replace is the set the
// compiler lets a routine shadow, both ways.
TEST(LanguageDocumentTest, ReplaceableBuiltinsAreTheCompilers) {
    const std::set<std::string> documented = documented_keys("language.md", "replaceable");
    ASSERT_FALSE(documented.empty()) << "language.md lost its table of replaceable built-ins";
    for (uint32_t id = 1; id <= OV_BUILTIN_COUNT; ++id) {
        const char *name = ov_builtin_definition_for_id(id)->name;
        EXPECT_EQ(documented.count(name) != 0, ov_builtin_allows_callable_shadowing(name))
            << name << (documented.count(name) ? ": language.md says a routine may replace it"
                                               : ": a routine may replace it, which language.md does not list");
    }
    for (const std::string &name : documented)
        EXPECT_NE(ov_builtin_id_for_name(name.c_str()), 0u) << "language.md: '" << name << "' is no built-in";
}

// language.md's table of reserved words holds every keyword the lexer knows, and each word it
// lists lexes as something other than a name (a keyword or a literal such as NULL).
TEST(LanguageDocumentTest, ReservedWordsAreTheLexers) {
    const std::set<std::string> documented = documented_keys("language.md", "reserved");
    ASSERT_FALSE(documented.empty()) << "language.md lost its table of reserved words";
    for (int32_t kind = OV_TOKEN_FIRST_KEYWORD; kind <= OV_TOKEN_LAST_KEYWORD; ++kind)
        EXPECT_TRUE(documented.count(ov_token_type_name(kind)))
            << ov_token_type_name(kind) << " is a keyword that language.md does not list";
    for (const std::string &word : documented) {
        ov_token_array tokens = ov_lex_source("reserved", word.c_str(), nullptr);
        ASSERT_GE(tokens.count, 1u);
        EXPECT_NE(tokens.items[0].kind, OV_TOKEN_IDENTIFIER)
            << "language.md: '" << word << "' is a name";
        ov_token_array_free(&tokens);
    }
}

// The keys a reader's source names between `prefix` and `suffix`.
std::set<std::string> keys_in_source(const char *relative, const char *prefix, const char *suffix) {
    return names_between(source_file(relative), prefix, suffix);
}

void expect_same_keys(const std::set<std::string> &code, const std::set<std::string> &docs,
                      const std::string &what) {
    ASSERT_FALSE(code.empty()) << what << ": the key table was not found in the source";
    for (const std::string &key : code)
        EXPECT_TRUE(docs.count(key)) << what << " key '" << key << "' is undocumented";
    for (const std::string &key : docs)
        EXPECT_TRUE(code.count(key)) << what << " documents '" << key << "', which the code does not read";
}

// The readers keep their keys as data (a table of rows, or one comparison per key); the source
// text is that data, so it is read rather than copied here.
TEST(HostsDocumentTest, ServerConfKeysAreDocumented) {
    expect_same_keys(keys_in_source("src/backend/backend_config.cpp", "{\"", "\", key_kind::"),
                     documented_keys("hosts.md", "server"), "server.conf [server]");
    expect_same_keys(keys_in_source("src/backend/backend_config.cpp",
                                    "backend_ascii_equal(key, \"", "\")"),
                     documented_keys("hosts.md", "route"), "server.conf [route]");
}

TEST(HostsDocumentTest, DatabaseConfigurationKeysAreDocumented) {
    expect_same_keys(keys_in_source("src/database/core/config_file.cpp", "{\"", "\", key_kind::"),
                     documented_keys("hosts.md", "db_env"), "db_env.conf");
    expect_same_keys(keys_in_source("src/database/vorndb/vorndb_config.cpp",
                                    "ov_ascii_iequal(name.c_str(), \"", "\")"),
                     documented_keys("hosts.md", "vorndb"), "VornDB connection file");
}

// Every ZARNO_ variable the sources read is a row of hosts.md's table, and the row names its
// ORVEL_ twin exactly when the sources read that twin too. The sources name each variable as one
// string literal where it is read.
TEST(HostsDocumentTest, EnvironmentVariablesAndTheirTwinsAreDocumented) {
    std::set<std::string> variables;
    std::set<std::string> twins;
    for (const std::string &path : source_files("", {".cpp", ".h"})) {
        const std::string text = read_file(path);
        for (const std::string &name : names_between(text, "\"ZARNO_", "\""))
            variables.insert("ZARNO_" + name);
        for (const std::string &name : names_between(text, "\"ORVEL_", "\""))
            twins.insert("ZARNO_" + name);
    }
    const std::map<std::string, std::string> rows = documented_rows("hosts.md", "environment");
    std::set<std::string> documented;
    for (const auto &[name, row] : rows) {
        documented.insert(name);
        const bool twin_shown = row.find("`ORVEL_" + name.substr(6) + "`") != std::string::npos;
        EXPECT_EQ(twin_shown, twins.count(name) != 0)
            << name << (twins.count(name) ? " has an ORVEL_ twin that hosts.md does not name"
                                          : ": hosts.md names an ORVEL_ twin the code does not read");
    }
    expect_same_keys(variables, documented, "environment variable");
    for (const std::string &twin : twins)
        EXPECT_TRUE(variables.count(twin)) << "ORVEL_" << twin.substr(6) << " is read without its ZARNO_ name";
}

// The control types and events of hosts.md's form tables are the rows of the GUI schema.
TEST(HostsDocumentTest, FormControlTypesAndEventsAreTheSchemas) {
    const std::string schema = source_file("src/forms/gui_schema.cpp");
    std::set<std::string> controls;
    for (const std::string &line : lines_of(schema)) {
        if (line.find("{{kControlInfoSize, OV_GUI_CONTROL_") == std::string::npos)
            continue;
        const size_t open = line.find('"');
        controls.insert(line.substr(open + 1, line.find('"', open + 1) - open - 1));
    }
    expect_same_keys(controls, documented_keys("hosts.md", "controls"), "form control type");
    expect_same_keys(names_between(schema, "{{kEventInfoSize, \"", "\""),
                     documented_keys("hosts.md", "events"), "form event");
}

// The letters of every quoted message code in `text`: 2 to 9 capitals and 4 digits.
std::set<std::string> code_prefixes(const std::string &text) {
    std::set<std::string> prefixes;
    for (size_t at = text.find('"'); at != std::string::npos; at = text.find('"', at + 1)) {
        size_t letters = 0;
        while (at + 1 + letters < text.size() && text[at + 1 + letters] >= 'A' && text[at + 1 + letters] <= 'Z')
            ++letters;
        size_t digits = 0;
        while (at + 1 + letters + digits < text.size() && isdigit((unsigned char)text[at + 1 + letters + digits]))
            ++digits;
        const size_t end = at + 1 + letters + digits;
        if (letters >= 2 && letters <= 9 && digits == 4 && end < text.size() && text[end] == '"')
            prefixes.insert(text.substr(at + 1, letters));
    }
    return prefixes;
}

// The families of message codes that the sources raise are the rows of docs/codes.md: a family
// without a row, and a row that no source raises, both fail.
TEST(CodesDocumentTest, CodeFamiliesMatchTheSources) {
    std::set<std::string> used;
    for (const char *folder : {"backend", "cli", "compiler", "database", "forms", "host", "modules", "net",
                               "network", "runner", "runtime", "vm", "web"}) {
        for (const std::string &path : source_files(folder, {".cpp", ".h", ".def"})) {
            for (const std::string &prefix : code_prefixes(read_file(path)))
                used.insert(prefix);
        }
    }
    expect_same_keys(used, documented_keys("codes.md", "prefixes"), "code family");
}

}  // namespace
