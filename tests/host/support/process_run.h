// Running a program as a child process and collecting what it wrote, for tests of the zarnovm
// executable and of code that must run in a process of its own (locks, terminals).
#ifndef ZARNO_TESTS_HOST_PROCESS_RUN_H
#define ZARNO_TESTS_HOST_PROCESS_RUN_H

#include <string>
#include <vector>

namespace host_test {

struct process_output {
    int status = -1;  // the exit status; 128 + the signal number when a signal ended it
    std::string out;
    std::string err;
};

// Runs `program` with `arguments` (argv[0] is the program itself), standard input from
// /dev/null. The environment is the test's own without any ZARNO_ or ORVEL_ variable, so that
// the caller's shell cannot change what a case sees; then each entry of `environment` is
// applied: "NAME=value" sets, "NAME" alone removes.
process_output run_process(const std::string &program, const std::vector<std::string> &arguments,
                           const std::vector<std::string> &environment = {});

// The zarnovm executable of this build tree.
std::string zarnovm_path();

// A fresh directory (mode 0700) for one test, removed with its contents afterwards.
class scratch_dir {
public:
    scratch_dir();
    ~scratch_dir();
    scratch_dir(const scratch_dir &) = delete;
    scratch_dir &operator=(const scratch_dir &) = delete;

    const std::string &path() const { return path_; }
    std::string at(const std::string &name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

}  // namespace host_test

#endif  // ZARNO_TESTS_HOST_PROCESS_RUN_H
