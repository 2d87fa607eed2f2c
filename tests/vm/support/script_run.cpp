/*
 * Drives the two built tools through the shell, so that a test can compare what a program prints
 * with what its source promises. compile_and_run makes a temporary directory, has compile_module
 * write the bytecode into it, goes on to run_module only when that status is 0, and then removes
 * the directory. Both steps end in run_command, and the 2>&1 in their command lines folds error
 * output into the captured text.
 */
#include "vm/support/script_run.h"

#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace zt {

std::string run_command(const std::string &command, int *status) {
    std::string output;
    FILE *pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) {
        *status = -1;
        return output;
    }
    char buffer[4096];
    size_t got = 0;
    while ((got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) {
        output.append(buffer, got);
    }
    // pclose gives a wait status, not an exit code: a command that exits with 3 is decoded to 3,
    // while one ended by a signal gives -1.
    const int raw = pclose(pipe);
    *status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    return output;
}

std::string expected_output_of(const std::string &source) {
    std::ifstream in(source, std::ios::binary);
    std::string line;
    std::string expected;
    const std::string marker = "// expect: ";
    while (std::getline(in, line)) {
        // The marker may stand anywhere in a line, so code followed by "// expect: 42" adds "42"
        // and a line feed. Lines without it add nothing.
        const size_t at = line.find(marker);
        if (at != std::string::npos) {
            expected += line.substr(at + marker.size()) + "\n";
        }
    }
    return expected;
}

int compile_module(const std::string &source, const std::string &module, std::string *output) {
    int status = -1;
    *output = run_command("'" + std::string(ZARNO_BUILD_DIR) + "/zarnoc' -o '" + module + "' '" +
                              source + "' 2>&1",
                          &status);
    return status;
}

script_run run_module(const std::string &module, const std::string &arguments,
                      const std::string &environment) {
    script_run result;
    result.output = run_command(environment + " '" + std::string(ZARNO_BUILD_DIR) +
                                    "/zarnovm' '" + module + "' " + arguments + " 2>&1",
                                &result.status);
    return result;
}

script_run compile_and_run(const std::string &source, const std::string &arguments,
                           const std::string &environment) {
    char directory[] = "/tmp/zarno-script-XXXXXX";
    script_run result;
    // With no directory nothing is started, and both statuses keep their default of -1.
    if (mkdtemp(directory) == nullptr) {
        return result;
    }
    const std::string module = std::string(directory) + "/program.zbc";
    result.compile_status = compile_module(source, module, &result.compile_output);
    if (result.compile_status == 0) {
        const script_run run = run_module(module, arguments, environment);
        result.status = run.status;
        result.output = run.output;
    }
    std::filesystem::remove_all(directory);
    return result;
}

}  // namespace zt
