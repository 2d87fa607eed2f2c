// The database components of an application, as the build tools collect them from the
// non-visual database controls of its forms and write them to db_env.conf and components.conf.
#pragma once

#include <cstddef>
#include <cstdint>

#include "forms/form.h"

// One component. Its fields are those of a zarno_database_spec without the size field, in
// the same order; every text is owned (NULL where the provider does not use it).
struct zarno_database_component {
    char *id;
    char *provider;  // "sqlite", "ostradb" or "postgresql"
    char *module;    // the form's slots module
    char *file;
    char *open_mode;
    uint8_t auto_open;
    uint8_t create_parent_directory;
    uint32_t busy_timeout_ms;
    char *journal_mode;
    uint8_t foreign_keys;
    char *synchronous;
    char *initialization_script;
    char *endpoint;
    char *host;
    uint16_t port;
    char *database;
    char *username;
    char *password;  // wiped when the list is freed
    uint8_t tls;
    uint8_t verify_tls;
    char *ca_file;
    char *tls_server_name;
    char *client_certificate;
    char *client_key;
    uint32_t connect_timeout_ms;
    uint32_t query_timeout_ms;
    uint32_t max_message_bytes;
    char *schema;
    char *sslmode;
    char *sslrootcert;
    char *sslcert;
    char *sslkey;
    char *application_name;
    uint8_t read_only;
};

struct zarno_database_component_list {
    zarno_database_component *items;
    size_t count;
    size_t capacity;  // 0 when empty; 4 at the first addition, then doubling
};

void zarno_database_component_list_init(zarno_database_component_list *list);
// Frees every text of every item (the password's bytes zeroed first) and empties the record.
void zarno_database_component_list_free(zarno_database_component_list *list);

// Fills the list (emptied first) from the SQLite, OstraDB and PostgreSQL controls of the forms
// (NULL entries skipped), sorted by id ignoring ASCII case. False with the list empty and a
// heap error text in *error (the slot's old text freed first).
[[nodiscard]] bool zarno_database_collect_forms(const ov_form *const *forms, size_t form_count,
                                                zarno_database_component_list *list,
                                                char **error);

// Orders components by id ignoring ASCII case.
int zdb_component_compare(const zarno_database_component *left,
                          const zarno_database_component *right);

// Replaces the text in *slot with the formatted message ("database error" for a NULL format).
void zdb_set_text_error(char **slot, const char *format, ...) __attribute__((format(printf, 2, 3)));
