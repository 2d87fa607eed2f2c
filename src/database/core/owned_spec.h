// A zarno_database_spec that owns its texts: the sections of a loaded configuration, the
// settings of a connection and the snapshot that carries a connection to another task all
// keep one. `spec` is always complete: every text points into `texts` (an unset text is an
// empty copy), so it can be handed to any factory as it stands. The public transfer snapshot
// is this record.
#pragma once

#include <cstddef>

#include "database/core/database.h"

// Where one text of a zarno_database_spec lives: a field of the record, or of its TLS settings.
struct zdb_spec_text_field {
    const char *zarno_database_spec::*field;
    const char *ov_net_tls_client_settings::*tls;
};

// The 23 texts of a zarno_database_spec, in record order.
inline constexpr zdb_spec_text_field ZDB_SPEC_TEXTS[] = {
    {&zarno_database_spec::id, nullptr},
    {&zarno_database_spec::provider, nullptr},
    {&zarno_database_spec::module, nullptr},
    {&zarno_database_spec::file, nullptr},
    {&zarno_database_spec::open_mode, nullptr},
    {&zarno_database_spec::journal_mode, nullptr},
    {&zarno_database_spec::synchronous, nullptr},
    {&zarno_database_spec::initialization_script, nullptr},
    {&zarno_database_spec::endpoint, nullptr},
    {&zarno_database_spec::host, nullptr},
    {&zarno_database_spec::database, nullptr},
    {&zarno_database_spec::username, nullptr},
    {&zarno_database_spec::password, nullptr},
    {nullptr, &ov_net_tls_client_settings::ca_file},
    {nullptr, &ov_net_tls_client_settings::tls_server_name},
    {nullptr, &ov_net_tls_client_settings::client_certificate},
    {nullptr, &ov_net_tls_client_settings::client_key},
    {&zarno_database_spec::schema, nullptr},
    {&zarno_database_spec::sslmode, nullptr},
    {&zarno_database_spec::sslrootcert, nullptr},
    {&zarno_database_spec::sslcert, nullptr},
    {&zarno_database_spec::sslkey, nullptr},
    {&zarno_database_spec::application_name, nullptr},
};

// Text `index` (into ZDB_SPEC_TEXTS) of a zarno_database_spec.
inline const char *&zdb_spec_text(zarno_database_spec &spec, size_t index) {
    const zdb_spec_text_field &at = ZDB_SPEC_TEXTS[index];
    return at.field != nullptr ? spec.*at.field : spec.tls_client.*at.tls;
}
inline const char *zdb_spec_text(const zarno_database_spec &spec, size_t index) {
    const zdb_spec_text_field &at = ZDB_SPEC_TEXTS[index];
    return at.field != nullptr ? spec.*at.field : spec.tls_client.*at.tls;
}
inline constexpr size_t ZDB_SPEC_TEXT_COUNT = sizeof(ZDB_SPEC_TEXTS) / sizeof(ZDB_SPEC_TEXTS[0]);

using zdb_owned_spec = zarno_database_transfer;
static_assert(sizeof(zdb_owned_spec::texts) / sizeof(char *) == ZDB_SPEC_TEXT_COUNT);

// Copies every field of `from` (NULL texts become empty texts); fatal when memory runs out.
void zdb_owned_spec_copy(zdb_owned_spec *to, const zarno_database_spec *from);
// Replaces one text (index into ZDB_SPEC_TEXTS) with a copy of `text` and points the
// connection record at the copy.
void zdb_owned_spec_set_text(zdb_owned_spec *spec, size_t index, const char *text);
// Frees every text, the password's bytes wiped first; leaves the record zeroed.
void zdb_owned_spec_free(zdb_owned_spec *spec);

// Overwrites a secret's bytes in a way the compiler may not drop; NULL is ignored.
void zdb_wipe(void *bytes, size_t length);
void zdb_wipe_text(char *text);

// True when `value` equals one of the NULL-terminated `modes` ignoring ASCII case.
bool zdb_mode_is_one_of(const char *value, const char *const *modes);
extern const char *const ZDB_OPEN_MODES[];
extern const char *const ZDB_JOURNAL_MODES[];
extern const char *const ZDB_SYNCHRONOUS_MODES[];
