// A bundle's declared databases, published into the session that runs it. Every command that
// runs a bundle (the console run, the web bundle runner, each backend worker and service
// thread) calls this right after it makes the session and before any routine of it runs.
#pragma once

#include "database/core/database.h"

struct ov_bundle;
struct ov_vm_session;

// Publishes the bundle's declared databases (its "resources/database/components.conf") as
// public DATABASE variables of the session. `config_path` NULL: ZARNO_DB_ENV (ORVEL_DB_ENV when
// unset), else "db_env.conf" beside the bundle. `config_path_used` (optional) receives the path
// read, as a heap text the caller frees. A bundle without the entry publishes nothing and needs
// no configuration. False with `error` filled at the first failure (with it untouched when
// memory ran out); what was published before it stays.
[[nodiscard]] bool zarno_database_initialize_bundle_session(const ov_bundle *bundle,
                                                            ov_vm_session *session,
                                                            const char *config_path,
                                                            char **config_path_used,
                                                            zarno_database_error *error);
