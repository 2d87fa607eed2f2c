// The server providers are not built yet: their factories fail with a message that names what
// is missing.
#include "database/core/database.h"
#include "database/core/error_internal.h"

ov_value zarno_database_create_ostradb(ov_execution_context *, const zarno_database_spec *,
                                       zarno_database_error *error) {
    zdb_error_reset(error);
    zarno_database_error_set_internal(error, ZARNO_DATABASE_PROVIDER_ERROR, 0, "ZDB4004",
                                      "the OstraDB provider is not available in this build");
    return ov_value_null();
}

ov_value zarno_database_create_postgresql(ov_execution_context *, const zarno_database_spec *,
                                          zarno_database_error *error) {
    zdb_error_reset(error);
    zarno_database_error_set_internal(error, ZARNO_DATABASE_PROVIDER_ERROR, 0, "ZDB4004",
                                      "the PostgreSQL provider is not available in this build");
    return ov_value_null();
}
