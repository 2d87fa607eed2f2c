// The databases a bundle declares, as the database layer reads them for the runner's bundle
// set-up (runner/bundle_databases.h), the tooling's tests and the fuzz target.
//
// resources/database/components.conf, UTF-8 text split at line feeds:
//   [database:<id>]        opens a component; other bracketed lines are ignored
//   provider = <name>      the component's provider (a repeated key replaces the earlier one)
//   module = <name>        the module whose PUBLIC variable receives the value
// '#' starts a comment; other keys, lines without '=' and lines before the first component
// are ignored. Nothing in it is checked here: the set-up matches it against db_env.conf.
#pragma once

#include <cstddef>

struct zdb_required_component {
    char *id;
    char *provider;  // NULL when the key never appeared
    char *module;    // NULL when the key never appeared
};

// The components of `length` bytes; false only when memory runs out (nothing is kept then).
[[nodiscard]] bool zdb_required_parse(const char *text, size_t length,
                                      zdb_required_component **components, size_t *count);
void zdb_required_free(zdb_required_component *components, size_t count);
