/*
 * Turns Markdown documents and source trees into plain structures that tests can compare with the
 * code. Reading is line by line: the file readers give one string, lines_of splits it, and the
 * parsers match exact line prefixes while carrying a little state from one line to the next. The
 * small name and code checks in the unnamed namespace decide what counts as a key, an entry
 * heading or an error code. Malformed text raises no error here; it yields an empty name, a
 * missing expectation or an entry in a list of oddities, which the caller has to check. Nothing is
 * cached, so each call reads its document again.
 */
#include "docs/support/doc_reader.h"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace docs_test {

namespace {

// Starts with the backtick that closes the code, so the position where it is found is also the end
// of the code.
const char kArrow[] = "` \xE2\x86\x92 ";  // "` → "
const char kValueKinds[] = "value kinds";

// Compares ASCII ranges directly, so the locale has no influence and a byte of a UTF-8 sequence is
// never part of a name. Digits and the underscore pass even with upper_only.
bool is_name_char(char c, bool upper_only) {
    if (c == '_' || (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z'))
        return true;
    return !upper_only && c >= 'a' && c <= 'z';
}

// The text from `from` to the next `close`, when it is a name; "" otherwise.
std::string name_between(const std::string &text, size_t from, char close, bool upper_only) {
    // The first `close` decides: if it is absent, directly at `from`, or preceded by any character
    // that is not a name character, the result is empty. Callers use the empty string as their "no
    // name here" test.
    size_t end = text.find(close, from);
    if (end == std::string::npos || end == from)
        return "";
    for (size_t i = from; i < end; ++i) {
        if (!is_name_char(text[i], upper_only))
            return "";
    }
    return text.substr(from, end - from);
}

// Two to nine capitals, then exactly four digits. For "AB1234" the loop stops at 2 letters and the
// size 6 equals 2 + 4; "AB123" and "AB12345" fail on the size.
bool is_code(const std::string &word) {
    size_t letters = 0;
    while (letters < word.size() && word[letters] >= 'A' && word[letters] <= 'Z')
        ++letters;
    if (letters < 2 || letters > 9 || word.size() != letters + 4)
        return false;
    return std::all_of(word.begin() + (long)letters, word.end(),
                       [](char c) { return c >= '0' && c <= '9'; });
}

// "- Example: `code` → ..." (or "- Fails: "); false when the line is not one.
bool parse_example(const std::string &line, const char *prefix, doc_example *out) {
    if (!starts_with(line, prefix))
        return false;
    const size_t from = std::strlen(prefix);
    const size_t arrow = line.find(kArrow, from);
    if (arrow == std::string::npos) {
        // The form without an output: the code alone, which the test reports as missing one.
        out->code = line.back() == '`' ? line.substr(from, line.size() - from - 1) : line.substr(from);
        out->expected = expectation{};
        return true;
    }
    out->code = line.substr(from, arrow - from);
    // The sizeof counts the terminating zero of the array, hence the minus one to land on the
    // first byte after the arrow's space.
    out->expected = parse_expectation(line.substr(arrow + sizeof kArrow - 1));
    return true;
}

}  // namespace

// Binary mode keeps the bytes as they are. A file that cannot be opened gives an empty string, the
// same as an empty file.
std::string read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::string docs_file(const std::string &name) {
    return read_file(std::string(ZARNO_DOCS_DIR) + "/" + name);
}

std::string source_file(const std::string &relative) {
    return read_file(std::string(ZARNO_SOURCE_DIR) + "/" + relative);
}

// A newline at the end of the text adds no empty last line, and empty text gives an empty vector.
// Index i is line i + 1 of the document.
std::vector<std::string> lines_of(const std::string &text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

bool starts_with(const std::string &text, const char *prefix) {
    // With position 0 rfind can match only at the start, so the rest of a long text is not
    // searched.
    return text.rfind(prefix, 0) == 0;
}

expectation parse_expectation(const std::string &text) {
    expectation out;
    if (text == "nothing" || starts_with(text, "nothing ")) {
        out.what = expectation::kind::nothing;
    } else if (starts_with(text, "`")) {
        // The first closing backtick ends the output, and whatever follows it is ignored. Without
        // one the kind stays missing.
        const size_t end = text.find('`', 1);
        if (end != std::string::npos) {
            out.what = expectation::kind::output;
            out.text = text.substr(1, end - 1);
        }
    } else if (starts_with(text, "matching `")) {
        // Searching from the end lets the pattern itself contain backticks. The prefix is 10
        // characters with its backtick at index 9, so a result of 9 means no closing one and 10 an
        // empty pattern; both stay missing.
        const size_t end = text.rfind('`');
        if (end > 10) {
            out.what = expectation::kind::pattern;
            out.text = text.substr(10, end - 10);
        }
    } else {
        // Only the first word counts, so an explanation may follow the code after a space.
        const std::string word = text.substr(0, text.find(' '));
        if (is_code(word)) {
            out.what = expectation::kind::code;
            out.text = word;
        }
    }
    return out;
}

size_t reference_entry::example_count() const {
    return (size_t)std::count_if(examples.begin(), examples.end(),
                                 [](const doc_example &e) { return !e.failing; });
}

size_t reference_entry::failing_count() const {
    return examples.size() - example_count();
}

// One pass with the innermost state tested first: an open fenced block takes every line, then
// headings select the module and entry, then the remaining lines fill the current entry. `block`
// and `current` point into `out`; they stay valid while entries are added because a std::map does
// not move its elements.
reference read_reference() {
    reference out;
    std::string module;
    reference_entry *current = nullptr;
    std::string *block = nullptr;  // the fenced block being read
    bool in_errors = false;        // the Errors line may go on, indented, on the next lines
    const std::vector<std::string> lines = lines_of(docs_file("reference.md"));
    for (size_t i = 0; i < lines.size(); ++i) {
        const std::string &line = lines[i];
        const bool continues_errors = in_errors;
        // Cleared for each line and set again only by the Errors branches, so any other line ends
        // the continuation.
        in_errors = false;
        if (block != nullptr) {
            if (starts_with(line, "```"))
                block = nullptr;
            else
                *block += line + "\n";
            continue;
        }
        doc_example example;
        if (line == "```zarno example-context") {
            block = &out.example_context;
        } else if (starts_with(line, "```text example-file ")) {
            // 21 is the length of the prefix, so the key is the rest of the fence line.
            block = &out.example_files[line.substr(21)];
        } else if (starts_with(line, "## ")) {
            // Any other second-level heading empties the module, which keeps the "### " headings
            // below it from becoming entries.
            module = starts_with(line, "## Module `") ? name_between(line, 11, '`', false)
                     : line == "## Value kinds"       ? kValueKinds
                                                      : "";
            // Without this, lines under the new heading would still be added to the last entry of
            // the section before.
            current = nullptr;
        } else if (starts_with(line, "### ") && !module.empty() &&
                   !name_between(line + "\n", 4, '\n', true).empty()) {
            // A kind of value may share its name with the built-in that makes it (MUTEX).
            const std::string name = line.substr(4) + (module == kValueKinds ? " value" : "");
            // A repeated name is listed once per repetition and does not enter the order again.
            // Its lines go on filling the first entry, whose module and line are overwritten.
            if (out.entries.count(name) != 0)
                out.duplicates.push_back(name);
            else
                out.order.push_back(name);
            current = &out.entries[name];
            current->module = module;
            current->value_kind = module == kValueKinds;
            current->line = i + 1;
        } else if (current == nullptr) {
            continue;
        } else if (current->value_kind && !starts_with(line, "- ")) {
            // A kind of value names its codes in its text rather than on an Errors line.
            current->errors += line + " ";
        } else if (starts_with(line, "- Arity: ")) {
            current->arity = line.substr(9);
        } else if (starts_with(line, "- Errors: ")) {
            current->errors = line.substr(10);
            in_errors = true;
            continue;
        } else if (continues_errors && starts_with(line, "  ")) {
            // The two spaces of indentation become one, so a wrapped Errors text reads as a single
            // line.
            current->errors += " " + line.substr(2);
            in_errors = true;
            continue;
        } else if (parse_example(line, "- Example: `", &example) ||
                   parse_example(line, "- Fails: `", &example)) {
            // Both prefixes give the same kind of result, so the line is looked at again to tell
            // them apart.
            example.failing = starts_with(line, "- Fails: ");
            example.line = i + 1;
            current->examples.push_back(example);
        } else if (line == "- Internal: yes") {
            current->internal = true;
        }
    }
    return out;
}

std::set<std::string> example_variables(const reference &ref) {
    std::set<std::string> names;
    for (const auto &entry : ref.entries) {
        for (const doc_example &example : entry.second.examples) {
            size_t end = 0;
            while (end < example.code.size() && is_name_char(example.code[end], false))
                ++end;
            // The spaces matter: "x = 1" gives x, while "x == 1" does not match after the name.
            if (end > 0 && example.code.compare(end, 3, " = ") == 0)
                names.insert(example.code.substr(0, end));
        }
    }
    return names;
}

// The names come from a sorted set, so the text is the same for any order of the examples: b and a
// give "  LOCAL found, a, b\n".
std::string example_locals(const reference &ref) {
    std::string locals = "  LOCAL found";
    for (const std::string &name : example_variables(ref))
        locals += ", " + name;
    return locals + "\n";
}

std::vector<language_program> read_language_programs() {
    std::vector<language_program> programs;
    const std::vector<std::string> lines = lines_of(docs_file("language.md"));
    for (size_t i = 0; i < lines.size(); ++i) {
        if (lines[i] != "```zarno" && !starts_with(lines[i], "```zarno "))
            continue;
        language_program program;
        program.line = i + 1;
        // Skips the 8 characters of the fence itself; a bare fence leaves an empty stream and no
        // words.
        std::istringstream words(lines[i].substr(8));
        for (std::string word; words >> word;) {
            if (word == "bundle")
                program.bundle = true;
            else if (word.find('=') != std::string::npos)
                program.environment.push_back(word);
            else
                program.unknown_words.push_back(word);
        }
        size_t at = i + 1;
        for (; at < lines.size() && !starts_with(lines[at], "```"); ++at)
            program.source += lines[at] + "\n";
        // Only empty lines may stand between the program and its output fence.
        size_t next = at + 1;
        while (next < lines.size() && lines[next].empty())
            ++next;
        // Moves to the closing fence before the check below, so a program without an output block
        // is dropped and the scan resumes right after it.
        i = at;
        if (next >= lines.size() || lines[next] != "```output")
            continue;
        for (at = next + 1; at < lines.size() && !starts_with(lines[at], "```"); ++at)
            program.output.push_back(lines[at]);
        i = at;
        programs.push_back(program);
    }
    return programs;
}

// Rows are collected from the line after the marker, which must match a whole line. A key that
// appears again keeps the later row.
std::map<std::string, std::string> documented_rows(const std::string &document, const std::string &table) {
    std::map<std::string, std::string> rows;
    const std::string marker = "<!-- keys: " + table + " -->";
    bool inside = false;
    for (const std::string &line : lines_of(docs_file(document))) {
        if (line == marker) {
            inside = true;
            continue;
        }
        if (!inside)
            continue;
        // Every backticked name of the first cell is a key of the row.
        bool keyed = false;
        const size_t cell_end = starts_with(line, "| `") ? line.find(" |", 2) : std::string::npos;
        // Each step jumps from an opening backtick past its closing one to the next opening one.
        // In "| `A`, `B` | text |" the cell ends at 10, so the keys at 2 and 7 are taken and
        // backticks in later cells are not.
        for (size_t at = line.find('`', 2); at != std::string::npos && at < cell_end;
             at = line.find('`', line.find('`', at + 1) + 1)) {
            const std::string key = name_between(line, at + 1, '`', false);
            if (key.empty())
                break;
            rows[key] = line;
            keyed = true;
        }
        // The test for collected rows lets blank lines between the marker and the table pass.
        if (!keyed && !rows.empty() && !starts_with(line, "|"))
            break;
    }
    return rows;
}

std::set<std::string> documented_keys(const std::string &document, const std::string &table) {
    std::set<std::string> keys;
    for (const auto &row : documented_rows(document, table))
        keys.insert(row.first);
    return keys;
}

std::set<std::string> names_between(const std::string &text, const std::string &prefix,
                                    const std::string &suffix) {
    std::set<std::string> names;
    for (size_t at = text.find(prefix); at != std::string::npos; at = text.find(prefix, at + 1)) {
        const size_t from = at + prefix.size();
        // The name runs to the first character of `suffix`, and the whole suffix is compared
        // afterwards. That first character must therefore be one that cannot occur in a name, or
        // the name would be cut short.
        std::string name = name_between(text, from, suffix[0], false);
        if (!name.empty() && text.compare(from + name.size(), suffix.size(), suffix) == 0)
            names.insert(name);
    }
    return names;
}

std::vector<std::string> source_files(const std::string &folder, const std::vector<std::string> &suffixes) {
    std::vector<std::string> files;
    const std::filesystem::path root = std::filesystem::path(ZARNO_SOURCE_DIR) / "src" / folder;
    // Throws std::filesystem::filesystem_error when the folder does not exist.
    for (const auto &item : std::filesystem::recursive_directory_iterator(root)) {
        if (!item.is_regular_file())
            continue;
        const std::string path = item.path().string();
        for (const std::string &suffix : suffixes) {
            // The size test comes first because the subtraction would wrap around for a path
            // shorter than the suffix.
            if (path.size() >= suffix.size() && path.compare(path.size() - suffix.size(), suffix.size(), suffix) == 0) {
                files.push_back(path);
                // A path that ends in two of the suffixes is listed once.
                break;
            }
        }
    }
    // Directory iteration has no specified order; sorting makes the result repeatable.
    std::sort(files.begin(), files.end());
    return files;
}

}  // namespace docs_test
