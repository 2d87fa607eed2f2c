// A fresh directory under the system temporary folder for one test, removed with
// everything in it when the test ends.
#ifndef ZARNO_TESTS_RUNTIME_SCRATCH_DIR_H
#define ZARNO_TESTS_RUNTIME_SCRATCH_DIR_H

#include <string>

class scratch_dir {
public:
    scratch_dir();
    ~scratch_dir();
    scratch_dir(const scratch_dir &) = delete;
    scratch_dir &operator=(const scratch_dir &) = delete;

    const std::string &path() const { return path_; }
    // path() + "/" + name
    std::string at(const std::string &name) const;

private:
    std::string path_;
};

// Writes bytes to a file, replacing it; false on any failure.
bool write_whole_file(const std::string &path, const std::string &bytes);
// The file's bytes, or "<unreadable>" when it cannot be read.
std::string read_whole_file(const std::string &path);

#endif  // ZARNO_TESTS_RUNTIME_SCRATCH_DIR_H
