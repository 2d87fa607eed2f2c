// Holds the user documentation to the code it describes: the library reference to the built-in
// table and the module registry, the host documents to the keys the configuration readers
// accept, and the code list to the message codes the sources raise. Each test reads the
// Markdown from the source tree, so a change on either side that the other misses fails here.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "compiler/support/compiled_source.h"
#include "modules/registry.h"
#include "vm/builtins.h"
#include "vm/module_api.h"

namespace {

std::string read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::string source_file(const char *relative) {
    return read_file(std::string(ZARNO_SOURCE_DIR) + "/" + relative);
}

std::vector<std::string> lines_of(const std::string &text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// One "### NAME" entry of docs/reference.md.
struct reference_entry {
    std::string module;  // of the "## Module `name`" heading above it
    std::string arity;   // the text after "- Arity: "
    std::vector<std::string> examples;
    bool internal = false;
    size_t line = 0;
};

struct reference {
    std::map<std::string, reference_entry> entries;  // by upper-case name
    std::vector<std::string> duplicates;
    std::string example_context;  // the ```zarno example-context block
};

bool starts_with(const std::string &text, const char *prefix) {
    return text.rfind(prefix, 0) == 0;
}

bool is_name_char(char c, bool upper_only) {
    if (c == '_' || (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z'))
        return true;
    return !upper_only && c >= 'a' && c <= 'z';
}

// The text between `open` and the next `close` after it, when it is a name; "" otherwise.
std::string name_between(const std::string &text, size_t from, char close, bool upper_only) {
    size_t end = text.find(close, from);
    if (end == std::string::npos || end == from)
        return "";
    for (size_t i = from; i < end; ++i) {
        if (!is_name_char(text[i], upper_only))
            return "";
    }
    return text.substr(from, end - from);
}

// Every name that stands between `prefix` and `suffix` in `text`.
std::set<std::string> names_between(const std::string &text, const std::string &prefix,
                                    const std::string &suffix) {
    std::set<std::string> names;
    for (size_t at = text.find(prefix); at != std::string::npos; at = text.find(prefix, at + 1)) {
        const size_t from = at + prefix.size();
        std::string name = name_between(text, from, suffix[0], false);
        if (!name.empty() && text.compare(from + name.size(), suffix.size(), suffix) == 0)
            names.insert(name);
    }
    return names;
}

reference read_reference() {
    reference out;
    std::string module;
    reference_entry *current = nullptr;
    bool in_context = false;
    std::vector<std::string> lines = lines_of(read_file(std::string(ZARNO_DOCS_DIR) + "/reference.md"));
    for (size_t i = 0; i < lines.size(); ++i) {
        const std::string &line = lines[i];
        if (in_context) {
            if (line.rfind("```", 0) == 0)
                in_context = false;
            else
                out.example_context += line + "\n";
            continue;
        }
        if (line == "```zarno example-context") {
            in_context = true;
        } else if (starts_with(line, "## ")) {
            module = starts_with(line, "## Module `") ? name_between(line, 11, '`', false) : "";
            current = nullptr;
        } else if (starts_with(line, "### ") && !module.empty() &&
                   !name_between(line + "\n", 4, '\n', true).empty()) {
            const std::string name = line.substr(4);
            if (out.entries.count(name) != 0)
                out.duplicates.push_back(name);
            current = &out.entries[name];
            current->module = module;
            current->line = i + 1;
        } else if (current != nullptr && line.rfind("- Arity: ", 0) == 0) {
            current->arity = line.substr(9);
        } else if (current != nullptr && starts_with(line, "- Example: `") && line.back() == '`') {
            current->examples.push_back(line.substr(12, line.size() - 13));
        } else if (current != nullptr && line == "- Internal: yes") {
            current->internal = true;
        }
    }
    return out;
}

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
        EXPECT_EQ(entry.examples.size(), 1u)
            << definition.name << " needs exactly one '- Example: `...`' line";
    }
}

TEST(ReferenceTest, EveryEntryNamesABuiltin) {
    for (const auto &[name, entry] : read_reference().entries) {
        EXPECT_NE(ov_builtin_id_for_name(name.c_str()), 0u)
            << "reference.md line " << entry.line << ": '" << name << "' is no built-in";
    }
}

TEST(ReferenceTest, OnlyTheFindEngineEntryIsInternal) {
    for (const auto &[name, entry] : read_reference().entries)
        EXPECT_EQ(entry.internal, name == "ZARNOFIND") << name;
}

// Each example is one statement of a routine body, after the example context's declarations.
TEST(ReferenceTest, EveryExampleCompiles) {
    const reference ref = read_reference();
    ASSERT_FALSE(ref.example_context.empty()) << "reference.md lost its example-context block";
    size_t compiled = 0;
    for (const auto &[name, entry] : ref.entries) {
        for (const std::string &example : entry.examples) {
            const std::string program = ref.example_context +
                                        "FUNCTION ReferenceExample()\n"
                                        "  LOCAL found\n  " +
                                        example + "\n  RETURN 0\nENDFUNC\n";
            compiled_source source(program, name.c_str());
            EXPECT_TRUE(source.ok()) << name << " (reference.md line " << entry.line << "): " << example
                                     << "\n" << source.diagnostics();
            ++compiled;
        }
    }
    EXPECT_GE(compiled, (size_t)OV_BUILTIN_COUNT);
}

// The rows of the table that follows "<!-- keys: NAME -->" in `document`: the first cell's
// backticked key of each row.
std::set<std::string> documented_keys(const std::string &document, const std::string &table) {
    std::set<std::string> keys;
    const std::vector<std::string> lines = lines_of(read_file(std::string(ZARNO_DOCS_DIR) + "/" + document));
    const std::string marker = "<!-- keys: " + table + " -->";
    bool inside = false;
    for (const std::string &line : lines) {
        if (line == marker) {
            inside = true;
            continue;
        }
        if (!inside)
            continue;
        const std::string key = starts_with(line, "| `") ? name_between(line, 3, '`', false) : "";
        if (!key.empty())
            keys.insert(key);
        else if (!keys.empty() && !starts_with(line, "|"))
            break;
    }
    return keys;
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
        EXPECT_TRUE(code.count(key)) << what << " documents '" << key << "', which the reader refuses";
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

// Every family of message codes that the sources raise has a row in docs/codes.md.
TEST(CodesDocumentTest, EveryCodePrefixIsDocumented) {
    const std::set<std::string> documented = documented_keys("codes.md", "prefixes");
    ASSERT_FALSE(documented.empty());
    std::set<std::string> used;
    const char *const kFolders[] = {"backend", "compiler", "database", "forms", "host", "modules",
                                    "network", "runtime", "vm", "web"};
    for (const char *folder : kFolders) {
        const std::string listing = std::string(ZARNO_SOURCE_DIR) + "/src/" + folder;
        std::string command = "find '" + listing + "' -name '*.cpp' -o -name '*.h' -o -name '*.def'";
        FILE *pipe = popen(command.c_str(), "r");
        ASSERT_NE(pipe, nullptr);
        char path[4096];
        while (fgets(path, sizeof path, pipe) != nullptr) {
            path[strcspn(path, "\n")] = '\0';
            for (const std::string &prefix : code_prefixes(read_file(path)))
                used.insert(prefix);
        }
        pclose(pipe);
    }
    ASSERT_FALSE(used.empty());
    for (const std::string &prefix : used)
        EXPECT_TRUE(documented.count(prefix)) << "code prefix " << prefix << " is not in docs/codes.md";
}

}  // namespace
