// Reading the small files the database code takes whole (configurations, initialisation
// scripts), bounded before anything is allocated.
#pragma once

#include <cstddef>
#include <cstdint>

#include "database/core/database.h"

// The file's bytes with a NUL after them, or NULL with ZDB4002 recorded: "cannot read <what>
// '<path>'" for a path that is not a regular file of at most `limit` bytes or a failed read,
// "cannot open <what> '<path>': <reason>" when it cannot be opened. The caller frees the bytes
// (wiping them first when they may hold secrets).
char *zdb_read_file(const char *path, uint64_t limit, const char *what, size_t *length,
                    zarno_database_error *error);
