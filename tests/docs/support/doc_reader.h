// Reading the user documentation in docs/ for the tests that hold it to the code: the entries of
// the library reference with their examples and the outputs those examples show, the fenced
// programs of the language guide with the output that follows them, and the tables of keys.
#ifndef ZARNO_TESTS_DOCS_DOC_READER_H
#define ZARNO_TESTS_DOCS_DOC_READER_H

#include <map>
#include <set>
#include <string>
#include <vector>

namespace docs_test {

std::string read_file(const std::string &path);
std::string docs_file(const std::string &name);      // docs/<name>
std::string source_file(const std::string &relative);  // <source tree>/<relative>
std::vector<std::string> lines_of(const std::string &text);
bool starts_with(const std::string &text, const char *prefix);

// What an example line promises after its arrow:
//   → `text`           exactly that output line
//   → nothing          no output
//   → matching `re`    one output line matching the POSIX extended regular expression (time, chance, machine)
//   → CODE             an ERROR with that code (a word of capitals and four digits)
struct expectation {
    enum class kind { missing, output, nothing, pattern, code };
    kind what = kind::missing;
    std::string text;  // the output, the pattern or the code
};

// Parses what follows the arrow; kind::missing when it is none of the forms above.
expectation parse_expectation(const std::string &text);

// One "- Example: `code` → ..." or "- Fails: `code` → CODE" line.
struct doc_example {
    std::string code;
    expectation expected;
    bool failing = false;  // a Fails line
    size_t line = 0;
};

// One "### NAME" entry of docs/reference.md: a built-in under a "## Module `name`" heading, or
// a kind of value under "## Value kinds" (whose examples run as one more module).
struct reference_entry {
    std::string module;  // of the "## Module `name`" heading above it, or "value kinds"
    bool value_kind = false;
    std::string arity;   // the text after "- Arity: "
    std::string errors;  // the text after "- Errors: "; a kind of value: its whole text
    std::vector<doc_example> examples;  // Example and Fails lines in document order
    bool internal = false;
    size_t line = 0;
    size_t example_count() const;
    size_t failing_count() const;
};

struct reference {
    std::map<std::string, reference_entry> entries;  // by upper-case name; "NAME value" for a kind
    std::vector<std::string> order;                  // names in document order
    std::vector<std::string> duplicates;
    std::string example_context;                    // the ```zarno example-context block
    std::map<std::string, std::string> example_files;  // ```text example-file NAME blocks
};

reference read_reference();

// The names that examples assign ("name = expression"): the program that runs the examples
// declares them LOCAL, so that a later example of the same module reads what an earlier made.
std::set<std::string> example_variables(const reference &ref);

// "  LOCAL found, name, ...\n": the locals of a routine that runs examples.
std::string example_locals(const reference &ref);

// A ```zarno block of docs/language.md followed by an ```output block. Words after "```zarno"
// say how it runs: "bundle" as a one-module bundle (`zarnoc bundle`), "NAME=value" with that
// environment variable set.
struct language_program {
    std::string source;
    std::vector<std::string> output;  // the output block's lines
    bool bundle = false;
    std::vector<std::string> environment;
    std::vector<std::string> unknown_words;  // of the fence, neither of the above
    size_t line = 0;                         // of the ```zarno fence
};

std::vector<language_program> read_language_programs();

// The first-cell backticked keys of the table after "<!-- keys: NAME -->" in `document` (a cell
// may name several), each with the text of its row.
std::map<std::string, std::string> documented_rows(const std::string &document, const std::string &table);
std::set<std::string> documented_keys(const std::string &document, const std::string &table);

// Every name that stands between `prefix` and `suffix` in `text`.
std::set<std::string> names_between(const std::string &text, const std::string &prefix,
                                    const std::string &suffix);

// The files under src/<folder> whose names end in one of `suffixes`.
std::vector<std::string> source_files(const std::string &folder, const std::vector<std::string> &suffixes);

}  // namespace docs_test

#endif  // ZARNO_TESTS_DOCS_DOC_READER_H
