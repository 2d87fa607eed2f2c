// The OstraDB provider as the provider layer reaches it, and the module record through which
// the registry installs it.
#pragma once

#include "database/core/server_provider.h"
#include "vm/module_api.h"

extern const zdb_server_provider zarno_ostradb_provider;

// Claims nothing; its install hook enters zarno_ostradb_provider for ZDB_PROVIDER_OSTRADB.
extern const ov_vm_module zarno_ostradb_module;
