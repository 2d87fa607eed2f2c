// Private to the database subsystem.
#pragma once

#include "database/core/database.h"

// Empties a record for a new call: an initialised record's message is freed first, anything
// else is taken as uninitialised. NULL is ignored.
void zdb_error_reset(zarno_database_error *error);
