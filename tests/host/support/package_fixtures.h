// Fixtures for package and package-cache tests: bytecode files made with the
// bytecode writer, packages built from them, and error records that free
// themselves.
#ifndef ZARNO_TESTS_HOST_PACKAGE_FIXTURES_H
#define ZARNO_TESTS_HOST_PACKAGE_FIXTURES_H

#include <stdint.h>

#include <string>
#include <vector>

#include "host/package.h"

namespace package_test {

// An ov_package_error that frees itself.
struct package_error {
    ov_package_error record;
    package_error() { ov_package_error_init(&record); }
    ~package_error() { ov_package_error_free(&record); }
    package_error(const package_error &) = delete;
    package_error &operator=(const package_error &) = delete;
    ov_package_error *operator&() { return &record; }
    uint32_t status() const { return record.status; }
    std::string code() const { return record.code; }
    std::string message() const { return record.message != nullptr ? record.message : ""; }
};

// The image of a module without functions, named `name` at `version`,
// requiring `capabilities`.
std::vector<uint8_t> module_image(const std::string &name, const std::string &version,
                                  uint64_t capabilities = 0);

// Writes `module_image(...)` to `path`.
void write_module(const std::string &path, const std::string &name, const std::string &version,
                  uint64_t capabilities = 0);

void write_text(const std::string &path, const std::string &text);

// Builds `dir`/<file> from a module (name, version, capabilities) with
// `options` (null: none); fails the test when the build fails.
std::string make_package(const std::string &dir, const std::string &file, const std::string &name,
                         const std::string &version, uint64_t capabilities = 0,
                         const ov_package_create_options *options = nullptr);

// The lowercase hex SHA-256 of `bytes`.
std::string sha256_hex(const std::vector<uint8_t> &bytes);

}  // namespace package_test

#endif  // ZARNO_TESTS_HOST_PACKAGE_FIXTURES_H
