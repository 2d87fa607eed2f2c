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
        const size_t at = line.find(marker);
        if (at != std::string::npos) {
            expected += line.substr(at + marker.size()) + "\n";
        }
    }
    return expected;
}

script_run compile_and_run(const std::string &source, const std::string &arguments,
                           const std::string &environment) {
    const std::string build = ZARNO_BUILD_DIR;
    char directory[] = "/tmp/zarno-script-XXXXXX";
    script_run result;
    if (mkdtemp(directory) == nullptr) {
        return result;
    }
    const std::string module = std::string(directory) + "/program.zbc";
    result.compile_output = run_command(
        "'" + build + "/zarnoc' -o '" + module + "' '" + source + "' 2>&1", &result.compile_status);
    if (result.compile_status == 0) {
        result.output = run_command(environment + " '" + build + "/zarnovm' '" + module + "' " +
                                        arguments + " 2>&1",
                                    &result.status);
    }
    std::filesystem::remove_all(directory);
    return result;
}

}  // namespace zt
