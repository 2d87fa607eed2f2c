// Private helpers shared by the package files and the package cache: the
// error record's setters and the text rules both sides apply.
#ifndef ZARNO_HOST_PACKAGE_INTERNAL_H
#define ZARNO_HOST_PACKAGE_INTERNAL_H

#include <stdint.h>

#include "host/archive.h"
#include "host/package.h"

// Replaces the record's content: status, offset, the package's own code for `status`
// ("OVPKG8000" + status) and the message formatted whole; a null `format` gives "package
// error". Outside text belongs in the arguments. Null record ignored.
void ov_package_fail(ov_package_error *error, uint32_t status, uint64_t offset, const char *format,
                     ...) __attribute__((format(printf, 4, 5)));

// Carries an archive failure over: the status mapped to a package status,
// the offset, and the archive's code and message kept.
void package_error_from_archive(ov_package_error *error, const ov_archive_error *archive_error);

// "modules/" + the module name with every byte other than an ASCII letter,
// digit, "-" or "_" replaced by "_" + ".zbc": where packages and bundles keep
// a module. A new heap text (free()).
char *ov_module_entry_path(const char *name);

// Exactly 64 hexadecimal digits, either case.
bool hex_id_valid(const char *text);

#endif  // ZARNO_HOST_PACKAGE_INTERNAL_H
