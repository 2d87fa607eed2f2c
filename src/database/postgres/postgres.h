// The PostgreSQL provider as the provider layer reaches it, and the module record through
// which the registry installs it.
#pragma once

#include "database/core/server_provider.h"
#include "vm/module_api.h"

extern const zdb_server_provider zarno_postgresql_provider;

// Claims nothing; its install hook enters zarno_postgresql_provider for
// ZDB_PROVIDER_POSTGRESQL.
extern const ov_vm_module zarno_postgresql_module;
