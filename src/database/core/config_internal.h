// The configuration parser apart from the file, for the loader and the fuzz target.
#pragma once

#include <cstddef>

#include "database/core/database.h"

// Parses `length` bytes of a db_env.conf; `path` only names the file in messages. NULL with
// the error record filled on failure.
zarno_database_config *zdb_config_parse(const char *path, const char *bytes, size_t length,
                                        const char *application_folder,
                                        const char *project_folder, zarno_database_error *error);
