// The OstraDB provider as the provider layer reaches it; the registry installs it.
#pragma once

#include "database/core/server_provider.h"

extern const zdb_server_provider zarno_ostradb_provider;
