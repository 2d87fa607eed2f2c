// Compiles a Zarno source with the built zarnoc and runs it with the built zarnovm, for tests
// of modules as compiled programs reach them. The source annotates what it prints: the text
// after "// expect: " on each line, in order.
#ifndef ZARNO_TESTS_VM_SUPPORT_SCRIPT_RUN_H
#define ZARNO_TESTS_VM_SUPPORT_SCRIPT_RUN_H

#include <string>

namespace zt {

struct script_run {
    int compile_status = -1;
    std::string compile_output;
    int status = -1;      // zarnovm's exit status
    std::string output;   // standard output and error together
};

// `environment` is put before the zarnovm command line as written ("NAME='value' ...").
script_run compile_and_run(const std::string &source, const std::string &arguments = "",
                           const std::string &environment = "");

// The two steps of compile_and_run apart, for a test that runs one module many times: compiles
// `source` into `module` (zarnoc's status; its output in *output), and runs `module` (only
// `status` and `output` of the result are set).
int compile_module(const std::string &source, const std::string &module, std::string *output);
script_run run_module(const std::string &module, const std::string &arguments = "",
                      const std::string &environment = "");

// The lines a source says it prints, each ended by a line feed.
std::string expected_output_of(const std::string &source);

// Runs a shell command line; its standard output and exit status.
std::string run_command(const std::string &command, int *status);

}  // namespace zt

#endif  // ZARNO_TESTS_VM_SUPPORT_SCRIPT_RUN_H
