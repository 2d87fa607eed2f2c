// Semantic versions (MAJOR.MINOR.PATCH) and version constraints.
//
// The one definition of version and constraint syntax in the system: modules,
// bundles and packages carry strict versions; imports and dependencies carry
// constraints that the linker, the bundle and package code, the package cache
// and semantic analysis check.
//
// Strict version:  [blanks] NUMBER "." NUMBER "." NUMBER [blanks]
//   NUMBER is decimal, fits in 64 bits, and has no leading zero ("0" alone is
//   fine). No pre-release or build suffix.
//
// Constraint: empty, blank, or "*" alone: every version. Otherwise comparators
// separated by blanks, with at most one comma between two of them (a trailing
// comma is allowed); every comparator must hold.
//   comparator := [">=" | "<=" | ">" | "<" | "=" | "^" | "~"] loose
//   loose      := part ["." part ["." part]] ["."]
//   part       := NUMBER | "*" | "x" | "X"   (after a wildcard, only wildcards)
// A loose version with a wildcard, or with fewer than three parts and no
// operator or "=", matches by prefix: 1.x, 1 and =1 admit every 1.y.z, and
// the operator before a wildcard is not applied (<2.x admits only 2.y.z).
// "^" admits up to the next change of the first non-zero part; "~" up to the
// next minor (or major, when only the major was given).
#ifndef ZARNO_RUNTIME_SEMVER_H
#define ZARNO_RUNTIME_SEMVER_H

#include <stdint.h>

struct ov_semver {
    uint64_t major;
    uint64_t minor;
    uint64_t patch;
};

// Strict parse of `text`. *out (when given) is written only on success.
[[nodiscard]] bool ov_semver_parse(const char *text, ov_semver *out);

// True when `text` is a strict version.
bool ov_semver_is_valid(const char *text);

// -1, 0 or 1, ordering by major, then minor, then patch.
int32_t ov_semver_compare(ov_semver a, ov_semver b);

// True when `version` is a strict version that meets every comparator of
// `constraint`; false when either text is invalid.
bool ov_semver_satisfies(const char *version, const char *constraint);

// True when `constraint` follows the grammar above; comparators are checked for
// form only, never evaluated.
bool ov_semver_constraint_is_valid(const char *constraint);

#endif  // ZARNO_RUNTIME_SEMVER_H
