// The PostgreSQL provider's module record: nothing for the interpreter, the provider for the
// provider layer.
#include "database/postgres/postgres.h"

#include "database/core/connection.h"

namespace {

void install_provider(void) {
    zarno_database_install_server_provider(ZDB_PROVIDER_POSTGRESQL, &zarno_postgresql_provider);
}

}  // namespace

const ov_vm_module zarno_postgresql_module = {
    .name = "postgresql",
    .install = install_provider,
};
