// Versions and constraints arrive in bytecode imports, bundle metadata and
// package indexes written by others. The input is split at its first NUL into
// a version text and a constraint text; the answers must agree with each other.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "runtime/semver.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::string input(reinterpret_cast<const char *>(data), size);
    size_t split = input.find('\0');
    std::string version = input.substr(0, split);
    std::string constraint = split == std::string::npos ? "" : input.substr(split + 1);
    constraint = constraint.c_str();  // up to a second NUL

    ov_semver parsed{0, 0, 0};
    bool valid = ov_semver_parse(version.c_str(), &parsed);
    if (valid != ov_semver_is_valid(version.c_str())) {
        abort();
    }
    if (valid && ov_semver_compare(parsed, parsed) != 0) {
        abort();
    }
    bool grammar = ov_semver_constraint_is_valid(constraint.c_str());
    bool satisfied = ov_semver_satisfies(version.c_str(), constraint.c_str());
    if (satisfied && (!valid || !grammar)) {
        abort();
    }
    return 0;
}
