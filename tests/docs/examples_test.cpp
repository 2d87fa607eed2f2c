// Runs the examples of the user documentation and compares what they do with what the documents
// show: every Example and Fails line of docs/reference.md (the examples of one module in order,
// in one program, each in its own TRY so that one failure does not hide the rest), and every
// program of docs/language.md that is followed by an output block. The URL examples reach the
// service that docs/hosts.md shows, started here from the document's own text.
#include <gtest/gtest.h>
#include <regex.h>
#include <unistd.h>

#include <sys/stat.h>

#include <csignal>
#include <memory>
#include <string>
#include <vector>

#include "backend/support/serve_fixture.h"
#include "docs/support/doc_reader.h"
#include "host/support/process_run.h"

using namespace docs_test;

namespace {

const char kExampleMark[] = "<<<example>>>";
const char kErrorMark[] = "<<<error>>> ";
const char kServiceAddress[] = "http://127.0.0.1:8080";

std::string zarnoc_path() {
    return std::string(ZARNO_BUILD_DIR) + "/zarnoc";
}

void write_text(const std::string &path, const std::string &text) {
    FILE *file = fopen(path.c_str(), "wb");
    ASSERT_NE(file, nullptr) << path;
    fwrite(text.data(), 1, text.size(), file);
    fclose(file);
}

// A fenced block of `document` whose fence line is exactly `fence`; "" when there is none.
std::string fenced_block(const std::string &document, const std::string &fence) {
    std::string block;
    bool inside = false;
    for (const std::string &line : lines_of(docs_file(document))) {
        if (inside && starts_with(line, "```"))
            return block;
        if (inside)
            block += line + "\n";
        inside = inside || line == fence;
    }
    return "";
}

// Runs programs in one folder, which holds the reference's example files; the process's working
// directory is the folder while a program runs, so relative paths land there.
class example_folder {
public:
    example_folder() {
        for (const auto &[name, text] : read_reference().example_files)
            write_text(folder_.at(name), text);
        mkdir(folder_.at("data").c_str(), 0700);
    }

    const std::string &path() const { return folder_.path(); }

    // Compiles `source` as NAME.zarno with zarnoc into NAME.zbc, or into the one-module bundle
    // NAME.zapp; the output's path, or "" with `diagnostics` set.
    std::string compile(const std::string &name, const std::string &source,
                        std::string *diagnostics, bool bundle = false) {
        const std::string input = folder_.at(name + ".zarno");
        const std::string output = folder_.at(name + (bundle ? ".zapp" : ".zbc"));
        write_text(input, source);
        std::vector<std::string> arguments = {"-o", output, input};
        if (bundle)
            arguments.insert(arguments.begin(), "bundle");
        host_test::process_output made = host_test::run_process(zarnoc_path(), arguments);
        *diagnostics = made.out + made.err;
        return made.status == 0 ? output : "";
    }

    // Runs a module or bundle with `environment` ("NAME=value") added to the documents' own.
    host_test::process_output run(const std::string &module,
                                  const std::vector<std::string> &environment = {}) {
        char previous[4096];
        EXPECT_NE(getcwd(previous, sizeof previous), nullptr);
        EXPECT_EQ(chdir(folder_.path().c_str()), 0);
        std::vector<std::string> settings = {"ZARNO_APP_DATA_HOME=" + folder_.at("data")};
        settings.insert(settings.end(), environment.begin(), environment.end());
        host_test::process_output result =
            host_test::run_process(host_test::zarnovm_path(), {module}, settings);
        EXPECT_EQ(chdir(previous), 0);
        return result;
    }

    // The service of hosts.md, started on first use; its URL, or "" when it did not start.
    std::string service_url() {
        if (service_ != nullptr)
            return service_->url();
        std::string diagnostics;
        const std::string module =
            compile("service", fenced_block("hosts.md", "```zarno service-example"), &diagnostics);
        EXPECT_FALSE(module.empty()) << "the service of hosts.md does not compile:\n" << diagnostics;
        std::string config = fenced_block("hosts.md", "```ini service-example");
        EXPECT_NE(config.find("port = 8080"), std::string::npos) << "hosts.md's server.conf example";
        config.replace(config.find("port = 8080"), 11, "port = 0");
        write_text(folder_.at("server.conf"), config);
        service_ = std::make_unique<backend_test::serve_process>(folder_.path());
        if (module.empty() || !service_->start(module, folder_.at("server.conf"))) {
            ADD_FAILURE() << "the service of hosts.md did not start:\n" << service_->log();
            return "";
        }
        return service_->url();
    }

    ~example_folder() {
        if (service_ != nullptr)
            service_->stop(SIGTERM);
    }

private:
    host_test::scratch_dir folder_;
    std::unique_ptr<backend_test::serve_process> service_;
};

// What one example did: its output lines, or the code of the ERROR it raised.
struct outcome {
    std::vector<std::string> lines;
    std::string code;
};

// Splits a module program's output at its marks.
std::vector<outcome> outcomes_of(const std::string &output) {
    std::vector<outcome> found;
    for (const std::string &line : lines_of(output)) {
        if (line == kExampleMark) {
            found.emplace_back();
        } else if (!found.empty() && starts_with(line, kErrorMark)) {
            const std::string text = line.substr(sizeof kErrorMark - 1);
            found.back().code = text.substr(0, text.find(':'));
        } else if (!found.empty()) {
            found.back().lines.push_back(line);
        }
    }
    return found;
}

std::string shown(const outcome &got) {
    if (!got.code.empty())
        return "the error " + got.code;
    if (got.lines.empty())
        return "nothing";
    std::string text;
    for (const std::string &line : got.lines)
        text += (text.empty() ? "`" : "` / `") + line;
    return text + "`";
}

// Whether the whole of `line` matches the POSIX extended regular expression `pattern`.
bool matches_whole(const std::string &line, const std::string &pattern) {
    regex_t compiled;
    if (regcomp(&compiled, ("^(" + pattern + ")$").c_str(), REG_EXTENDED | REG_NOSUB) != 0)
        return false;
    const bool matched = regexec(&compiled, line.c_str(), 0, nullptr, 0) == 0;
    regfree(&compiled);
    return matched;
}

// Empty when `got` is what `expected` promises; else why not.
std::string mismatch(const expectation &expected, const outcome &got) {
    switch (expected.what) {
    case expectation::kind::missing:
        return "the document shows no outcome";
    case expectation::kind::code:
        return got.code == expected.text ? "" : "expected the error " + expected.text;
    case expectation::kind::nothing:
        return got.code.empty() && got.lines.empty() ? "" : "expected no output";
    case expectation::kind::output:
        return got.code.empty() && got.lines.size() == 1 && got.lines[0] == expected.text
                   ? ""
                   : "expected `" + expected.text + "`";
    case expectation::kind::pattern:
        return got.code.empty() && got.lines.size() == 1 &&
                       matches_whole(got.lines[0], expected.text)
                   ? ""
                   : "expected a line matching `" + expected.text + "`";
    }
    return "unknown expectation";
}

struct module_examples {
    std::string module;
    std::vector<const doc_example *> examples;
    std::vector<std::string> owners;  // the entry of each example
};

std::vector<module_examples> examples_by_module(const reference &ref) {
    std::vector<module_examples> modules;
    for (const std::string &name : ref.order) {
        const reference_entry &entry = ref.entries.at(name);
        if (modules.empty() || modules.back().module != entry.module)
            modules.push_back(module_examples{entry.module, {}, {}});
        for (const doc_example &example : entry.examples) {
            modules.back().examples.push_back(&example);
            modules.back().owners.push_back(name);
        }
    }
    return modules;
}

// The examples of one module as one program: each in a TRY after a mark, so that the output
// can be split per example and an ERROR is reported with its code.
std::string module_program(const reference &ref, const module_examples &module, const std::string &service) {
    std::string source = ref.example_context + "FUNCTION Main()\n" + example_locals(ref) +
                         "  LOCAL docsError\n";
    for (const doc_example *example : module.examples) {
        std::string code = example->code;
        for (size_t at = code.find(kServiceAddress); at != std::string::npos; at = code.find(kServiceAddress))
            code.replace(at, sizeof kServiceAddress - 1, service);
        source += std::string("  TRY\n    ? '") + kExampleMark + "'\n    " + code +
                  "\n  CATCH docsError\n    ? '" + kErrorMark + "' + STR(docsError)\n  ENDTRY\n";
    }
    return source + "  RETURN 0\nENDFUNC\n";
}

TEST(DocsExamplesTest, ReferenceExamplesPrintWhatTheyShow) {
    const reference ref = read_reference();
    ASSERT_FALSE(ref.order.empty());
    example_folder folder;
    size_t checked = 0;
    for (const module_examples &module : examples_by_module(ref)) {
        bool uses_service = false;
        for (const doc_example *example : module.examples)
            uses_service = uses_service || example->code.find(kServiceAddress) != std::string::npos;
        const std::string service = uses_service ? folder.service_url() : "";
        std::string diagnostics;
        const std::string program =
            folder.compile("examples_" + module.module, module_program(ref, module, service), &diagnostics);
        if (program.empty()) {
            ADD_FAILURE() << "the examples of module " << module.module << " do not compile:\n" << diagnostics;
            continue;
        }
        host_test::process_output run = folder.run(program);
        const std::vector<outcome> got = outcomes_of(run.out);
        for (size_t i = 0; i < module.examples.size(); ++i) {
            const doc_example &example = *module.examples[i];
            if (i >= got.size()) {
                ADD_FAILURE() << "reference.md line " << example.line << " (" << module.owners[i]
                              << "): the program ended before this example, status " << run.status
                              << "\n" << run.err;
                break;
            }
            const std::string why = mismatch(example.expected, got[i]);
            EXPECT_TRUE(why.empty()) << "reference.md line " << example.line << " (" << module.owners[i]
                                     << "): " << example.code << "\n  " << why << ", got " << shown(got[i]);
            ++checked;
        }
    }
    EXPECT_GE(checked, ref.entries.size());
}

// A program of the language guide prints its output block. A last line "error CODE" means the
// run ends with that uncaught ERROR (status 1); "compile error CODE" that zarnoc refuses it. The
// fence's words may make it a bundle or set environment variables for its run.
TEST(DocsExamplesTest, LanguageProgramsPrintTheirOutputBlocks) {
    const std::vector<language_program> programs = read_language_programs();
    ASSERT_FALSE(programs.empty()) << "language.md has no ```zarno block followed by an ```output block";
    example_folder folder;
    for (const language_program &program : programs) {
        EXPECT_TRUE(program.unknown_words.empty())
            << "language.md line " << program.line << ": unknown fence word "
            << program.unknown_words[0];
        std::vector<std::string> expected = program.output;
        std::string error;
        bool compile_error = false;
        if (!expected.empty() && starts_with(expected.back(), "compile error ")) {
            error = expected.back().substr(14);
            compile_error = true;
            expected.pop_back();
        } else if (!expected.empty() && starts_with(expected.back(), "error ")) {
            error = expected.back().substr(6);
            expected.pop_back();
        }
        std::string diagnostics;
        const std::string module = folder.compile("language_" + std::to_string(program.line),
                                                  program.source, &diagnostics, program.bundle);
        if (compile_error) {
            EXPECT_TRUE(module.empty()) << "language.md line " << program.line << " compiles";
            EXPECT_NE(diagnostics.find("error " + error + ":"), std::string::npos)
                << "language.md line " << program.line << ": zarnoc said\n" << diagnostics;
            continue;
        }
        if (module.empty()) {
            ADD_FAILURE() << "language.md line " << program.line << " does not compile:\n" << diagnostics;
            continue;
        }
        host_test::process_output run = folder.run(module, program.environment);
        EXPECT_EQ(lines_of(run.out), expected) << "language.md line " << program.line << "\n" << run.err;
        if (error.empty()) {
            EXPECT_EQ(run.status, 0) << "language.md line " << program.line << "\n" << run.err;
        } else {
            EXPECT_EQ(run.status, 1) << "language.md line " << program.line;
            EXPECT_NE(run.err.find("error " + error + ":"), std::string::npos)
                << "language.md line " << program.line << ": standard error was\n" << run.err;
        }
    }
}

}  // namespace
