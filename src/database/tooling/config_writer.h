// Writing a component list as the bundle's db_env.conf and components.conf. Both files have no
// quoting, so a value that the loader would read back differently is refused, never written.
#pragma once

#include <cstddef>
#include <cstdint>

#include "database/tooling/component_list.h"

// db_env.conf with mode 0600, or 0644 in example mode (passwords become environment references
// and SQLite paths holding "${ENV:" become "CHANGE_ME"). False with a heap text in *error.
[[nodiscard]] bool zarno_database_write_environment(const char *path,
                                                    const zarno_database_component *components,
                                                    size_t count, bool example, char **error);
// components.conf with mode 0644. False with a heap text in *error.
[[nodiscard]] bool zarno_database_write_components(const char *path,
                                                   const zarno_database_component *components,
                                                   size_t count, char **error);
// "${ENV:ZARNO_<ID>_PASSWORD}" with the id's letters and digits upper-cased and every other byte
// "_" ("${ENV:ZARNO_DATABASE_PASSWORD}" for an empty id); a new heap text, NULL without memory.
char *zdb_example_password_reference(const char *id);
// Replaces the file whole: a private exclusive temporary beside it, given `mode` once written,
// then renamed over the target durably. The folder and its parents are made when missing.
[[nodiscard]] bool zdb_atomic_write(const char *path, const void *data, size_t length,
                                    uint32_t mode, char **error);
